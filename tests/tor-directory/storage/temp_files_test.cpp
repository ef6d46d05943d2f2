#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"
#include "vorn/tor_directory/hex.h"

namespace vorn::tor_directory {
namespace {

using std::chrono::hours;
using test::at;
using test::make_consensus;
using test::RawDb;
constexpr auto kMd = ConsensusFlavor::microdesc;

class TempFilesTest : public test::CacheDirTest {
 protected:
  std::vector<std::string> temp_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(blobs())) {
      const std::string name = entry.path().filename();
      if (name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
  }
  // Every registered blob exists and still hashes to the digest in its name.
  void expect_registered_blobs_whole() {
    RawDb db(db_path());
    const std::string names = db.query("SELECT filename FROM ExtDocs");
    ASSERT_FALSE(names.empty());
    std::size_t start = 0;
    while (start <= names.size()) {
      const std::size_t end = std::min(names.find('|', start), names.size());
      const std::string name = names.substr(start, end - start);
      const std::string contents = test::read_file(blobs() / name);
      EXPECT_TRUE(name.ends_with("sha3-256-" + hex_encode(sha3_256(contents)))) << name;
      start = end + 1;
    }
  }
};

// The temporary names a writer makes, and look-alikes it never makes.
TEST_F(TempFilesTest, TakingTheLockRemovesOnlyOurOwnStaleTempFiles) {
  const auto committed = make_consensus(at(2030, 1, 1), "committed");
  {
    auto store = open_store();
    ASSERT_TRUE(store->store_consensus(committed.meta, kMd, false, committed.text));
  }
  const std::string hex = hex_encode(sha3_256("stale"));
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    mode_t mode;
    bool removed;
  };
  const Case cases[] = {
      {"con_microdesc_sha3-256-" + hex + ".tmp", 0600, true},
      {"con_ns_sha3-256-" + hex + ".tmp", 0600, true},
      {"con_microdesc_sha3-256-" + upper + ".tmp", 0600, false},
      {"con_microdesc_sha3-256-" + hex.substr(1) + ".tmp", 0600, false},
      {"con_other_sha3-256-" + hex + ".tmp", 0600, false},
      {"notes.tmp", 0600, false},
      {"con_ns_sha3-256-" + hex + ".tmp.tmp", 0600, false},
      {"con_microdesc_sha3-256-" + hex, 0600, false},  // a blob name, left to the sweep
  };
  // Left while another process is the writer: a read-only store must not
  // touch them, they may be mid-write.
  auto writer = open_store();
  for (const Case& c : cases) {
    test::write_file(blobs() / c.name, "partial");
    ASSERT_EQ(::chmod((blobs() / c.name).c_str(), c.mode), 0);
  }
  // Named like ours but not ours: a link to a file elsewhere. (A file of
  // another user makes the permission check refuse the whole cache.)
  const std::string linked = "con_ns_sha3-256-" + hex_encode(sha3_256("link")) + ".tmp";
  const auto victim = root_ / "victim";
  test::write_file(victim, "keep me");
  std::filesystem::create_symlink(victim, blobs() / linked);

  auto store = open_store();
  ASSERT_TRUE(store && store->is_readonly());
  for (const Case& c : cases) EXPECT_TRUE(std::filesystem::exists(blobs() / c.name)) << c.name;

  // Becoming the writer later cleans up just as opening as the writer does.
  writer.reset();
  ASSERT_TRUE(store->upgrade_to_readwrite().value());
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(blobs() / c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(blobs() / linked));
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_EQ(std::string(input_text_from_bytes(**store->load_latest_consensus(kMd, std::nullopt)).value()),
            committed.text);
}

// A writer killed while its temporary file is being written: the next writer
// to open the cache finds no temporary file and every committed blob whole.
TEST_F(TempFilesTest, WriterKilledMidWriteLeavesNoTempFileAfterTheNextOpen) {
  const auto committed = make_consensus(at(2030, 1, 1), "committed");
  {
    auto store = open_store();
    ASSERT_TRUE(store->store_consensus(committed.meta, kMd, false, committed.text));
  }
  // Large enough that writing and flushing it takes far longer than the
  // parent needs to notice the file and send the signal.
  constexpr std::size_t kBigDocument = 16u << 20;
  const std::string filler(kBigDocument, 'x');
  constexpr int kAttempts = 5;
  constexpr int kSafetyTimeoutMs = 30000;

  bool killed_with_temp = false;
  for (int attempt = 0; attempt < kAttempts && !killed_with_temp; ++attempt) {
    const int watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch_fd, 0);
    ASSERT_GE(::inotify_add_watch(watch_fd, blobs().c_str(), IN_CREATE), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = SqliteDirStore::open(cache_, PermissionPolicy{}, OpenMode::read_write);
      if (!store || (*store)->is_readonly()) ::_exit(2);
      for (int i = 1;; ++i) {
        const auto c = make_consensus(at(2030, 1, 1) + hours(i), filler + std::to_string(attempt * 1000 + i));
        (void)(*store)->store_consensus(c.meta, kMd, false, c.text);
      }
    }
    bool seen = false;
    while (!seen) {
      pollfd pfd{watch_fd, POLLIN, 0};
      if (::poll(&pfd, 1, kSafetyTimeoutMs) <= 0) break;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(watch_fd, buffer, sizeof buffer);
      for (ssize_t at_byte = 0; at_byte < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at_byte);
        if (event->len > 0 && std::string_view(event->name).ends_with(".tmp")) seen = true;
        at_byte += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(watch_fd);
    ASSERT_TRUE(seen) << "the writer never began a blob";
    ASSERT_TRUE(WIFSIGNALED(status));
    killed_with_temp = !temp_names().empty();
  }
  ASSERT_TRUE(killed_with_temp) << "no attempt caught the writer mid-write";

  auto store = open_store();
  ASSERT_TRUE(store && !store->is_readonly());
  EXPECT_TRUE(temp_names().empty());
  expect_registered_blobs_whole();
  EXPECT_TRUE(store->latest_consensus_meta(kMd).value());
}

} // namespace
} // namespace vorn::tor_directory
