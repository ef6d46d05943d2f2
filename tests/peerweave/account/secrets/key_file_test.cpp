#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "peerweave/account/key_file.h"
#include "secrets_test_support.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kUnsafe = "Peerweave key storage permissions or path are unsafe";
constexpr uid_t kForeignUid = 4242;

class KeyFile : public ::testing::Test {
 protected:
  KeyFile() : id_(test::fresh_account_id()) { ::umask(022); }

  KeyStorageHandle open(CreateDirs create = CreateDirs::yes) {
    auto handle = open_key_storage(home_.data(), "central", id_, create);
    EXPECT_TRUE(handle && *handle) << (handle ? "absent" : handle.error());
    return std::move(**handle);
  }
  std::filesystem::path key_path() const { return home_.key_file("central", id_); }
  // Places `text` as the key file (directories made by the storage itself).
  void place(std::string_view text, mode_t mode = 0600) {
    { auto handle = open(); }
    test::write_text(key_path(), text, mode);
  }
  core::Expected<std::optional<PeerweaveKeyFile>, std::string> read() { return read_key_file(open()); }
  std::string read_error() {
    auto file = read();
    return file ? std::string("no error") : file.error();
  }

  test::SecretsHome home_;
  std::string id_;
};

TEST_F(KeyFile, WritesOwnerOnlyFilesInOwnerOnlyDirectoriesAndReadsThemBack) {
  const PeerweaveKeyFile file{1, KeyStorageBackend::file, {{"store", "s3cret"}, {"onion", std::string(64, 'a')}}};
  ASSERT_TRUE(write_key_file(open(), file));
  EXPECT_EQ(test::mode_of(home_.data() / "peerweave-keys-v1"), 0700u);
  EXPECT_EQ(test::mode_of(home_.data() / "peerweave-keys-v1" / "central"), 0700u);
  EXPECT_EQ(test::mode_of(key_path()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(key_path().string() + ".pending"));
  auto back = read();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, file);

  ASSERT_TRUE(write_key_file(open(), PeerweaveKeyFile{1, KeyStorageBackend::keychain, {}}));
  EXPECT_EQ(vorn::testing::read_all(key_path()), R"({"version":1,"backend":"keychain","secrets":{}})");
}

TEST_F(KeyFile, MissingDirectoriesAnswerAbsentWithoutCreate) {
  auto handle = open_key_storage(home_.data(), "central", id_, CreateDirs::no);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(*handle);
  EXPECT_FALSE(std::filesystem::exists(home_.data() / "peerweave-keys-v1"));
  auto deeper = open_key_storage(home_.data() / "not" / "there", "central", id_, CreateDirs::no);
  ASSERT_TRUE(deeper);
  EXPECT_FALSE(*deeper);
  EXPECT_FALSE(std::filesystem::exists(home_.data() / "not"));

  // With create, the missing data directory is made too.
  auto made = open_key_storage(home_.data() / "new", "service", "beacon-v1", CreateDirs::yes);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(test::mode_of(home_.data() / "new"), 0700u);
  EXPECT_EQ((*made)->file_name, "beacon-v1.json");
  auto none = read_key_file(**made);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(KeyFile, RefusesUnsafePathsAndScopes) {
  for (const char* path : {"", "relative/dir", "/", "/tmp/../tmp"}) {
    auto handle = open_key_storage(path, "central", id_, CreateDirs::yes);
    ASSERT_FALSE(handle) << path;
    EXPECT_EQ(handle.error(), kUnsafe) << path;
  }
  EXPECT_EQ(open_key_storage(home_.data(), "central", "beacon-v1", CreateDirs::yes).error(), "Invalid account id");
  EXPECT_EQ(open_key_storage(home_.data(), "other", id_, CreateDirs::yes).error(), "Unknown account scope");

  // A data directory reached through a symbolic link is refused with the system's error.
  const auto link = home_.data().parent_path() / "link";
  std::filesystem::create_directory_symlink(home_.data(), link);
  auto through = open_key_storage(link, "central", id_, CreateDirs::yes);
  ASSERT_FALSE(through);
  EXPECT_THAT(through.error(), StartsWith("Peerweave key storage: "));
  EXPECT_THAT(through.error(), HasSubstr("(os error "));
}

TEST_F(KeyFile, DirectoryModesAreChecked) {
  { auto handle = open(); }
  const auto scope = home_.data() / "peerweave-keys-v1" / "central";
  ::chmod(scope.c_str(), 0750);
  EXPECT_EQ(open_key_storage(home_.data(), "central", id_, CreateDirs::no).error(), kUnsafe);
  ::chmod(scope.c_str(), 0700);

  ::chmod(home_.data().c_str(), 0755);
  EXPECT_TRUE(open_key_storage(home_.data(), "central", id_, CreateDirs::no));
  ::chmod(home_.data().c_str(), 0775);
  EXPECT_EQ(open_key_storage(home_.data(), "central", id_, CreateDirs::no).error(), kUnsafe);
  ::chmod(home_.data().c_str(), 0700);
}

TEST_F(KeyFile, KeyFilePermissionsOwnerAndLinksAreChecked) {
  const std::string valid = R"({"version":1,"backend":"keychain","secrets":{}})";
  place(valid, 0640);
  EXPECT_EQ(read_error(), kUnsafe);

  place(valid);
  ASSERT_EQ(::chown(key_path().c_str(), kForeignUid, kForeignUid), 0);
  EXPECT_EQ(read_error(), kUnsafe);

  place(valid);
  const auto second = home_.data() / "second-link";
  ASSERT_EQ(::link(key_path().c_str(), second.c_str()), 0);
  EXPECT_EQ(read_error(), kUnsafe);
  ::unlink(second.c_str());
  EXPECT_TRUE(read());

  const auto target = home_.data() / "elsewhere.json";
  test::write_text(target, valid);
  std::filesystem::remove(key_path());
  std::filesystem::create_symlink(target, key_path());
  EXPECT_THAT(read_error(), StartsWith("Peerweave key storage: "));
  EXPECT_THAT(read_error(), HasSubstr("(os error 40)"));

  std::filesystem::remove(key_path());
  ASSERT_EQ(::mkfifo(key_path().c_str(), 0600), 0);
  EXPECT_EQ(read_error(), kUnsafe);  // opened without blocking, refused as no regular file
}

TEST_F(KeyFile, SizeLimitIsCheckedBeforeParsing) {
  std::string exact = R"({"version":1,"backend":"keychain","secrets":{}})";
  exact.resize(kMaxKeyFileBytes, ' ');
  place(exact);
  EXPECT_TRUE(read());
  place(exact + " ");
  EXPECT_EQ(read_error(), "Peerweave key storage is too large");

  const PeerweaveKeyFile huge{1, KeyStorageBackend::file,
                              {{"store", std::string(1280, 'x')}, {"onion", std::string(1280, 'x')}}};
  EXPECT_TRUE(write_key_file(open(), huge));  // far below the limit: values are capped
}

TEST_F(KeyFile, ContentRulesOnReadAndWrite) {
  struct Case {
    const char* content;
    const char* error;
  };
  const Case cases[] = {
      {"", "Peerweave key storage is invalid"},
      {R"({"version":2,"backend":"file","secrets":{}})", "Peerweave key storage is invalid"},
      {R"({"version":1,"backend":"file","secrets":{},"x":1})", "Peerweave key storage is invalid"},
      {R"({"version":1,"backend":"keychain","secrets":{"store":"v"}})", "Peerweave key storage is invalid"},
      {R"({"version":1,"backend":"file","secrets":{"store":"a","store":"b"}})", "Peerweave key storage is invalid"},
      {R"({"version":1,"backend":"file","secrets":{"Store":"v"}})", "Unknown account secret"},
      {R"({"version":1,"backend":"file","secrets":{"store":""}})", "Account secret value is empty"},
  };
  for (const auto& c : cases) {
    place(c.content);
    EXPECT_EQ(read_error(), c.error) << c.content;
  }
  // The file stays as it was: nothing repairs it.
  EXPECT_EQ(vorn::testing::read_all(key_path()), cases[6].content);

  EXPECT_EQ(write_key_file(open(), {1, KeyStorageBackend::file, {{"bogus", "v"}}}).error(), "Unknown account secret");
  EXPECT_EQ(write_key_file(open(), {1, KeyStorageBackend::keychain, {{"store", "v"}}}).error(),
            "Peerweave key storage is invalid");
  EXPECT_EQ(write_key_file(open(), {1, KeyStorageBackend::file, {{"store", std::string(1281, 'v')}}}).error(),
            "Account secret value is too long");
  EXPECT_EQ(vorn::testing::read_all(key_path()), cases[6].content);
}

TEST_F(KeyFile, LeftoverPendingFileIsRemovedUnlessForeign) {
  const auto pending = key_path().string() + ".pending";
  place(R"({"version":1,"backend":"keychain","secrets":{}})");
  test::write_text(pending, "half written");
  ASSERT_TRUE(write_key_file(open(), {1, KeyStorageBackend::file, {{"store", "v"}}}));
  EXPECT_FALSE(std::filesystem::exists(pending));

  test::write_text(pending, "someone else's");
  ASSERT_EQ(::chown(pending.c_str(), kForeignUid, kForeignUid), 0);
  EXPECT_EQ(write_key_file(open(), {1, KeyStorageBackend::file, {}}).error(), kUnsafe);
  EXPECT_TRUE(std::filesystem::exists(pending));
  EXPECT_EQ(remove_stale_key_file(open().scope_dir.get(), std::filesystem::path(pending).filename().string()).error(),
            kUnsafe);
  auto still = read();
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->secrets.at("store"), "v");
}

// A writer killed between creating its temporary file and renaming it: the
// next opening (not only the next write) removes the file, and the key file
// read afterwards is one the writer completed.
TEST_F(KeyFile, OpeningAfterAKilledWriterRemovesItsPendingFile) {
  const auto pending = std::filesystem::path(key_path().string() + ".pending");
  const std::string value(1280, 'v');
  ASSERT_TRUE(write_key_file(open(), {1, KeyStorageBackend::file, {{"store", value}}}));
  // Not the writer's: a link named like a pending file, and a file of another kind's name.
  const auto elsewhere = home_.data() / "elsewhere.txt";
  test::write_text(elsewhere, "outside");
  const auto link = key_path().parent_path() / (test::fresh_account_id() + ".json.pending");
  std::filesystem::create_symlink(elsewhere, link);
  const auto other = key_path().parent_path() / "notes.json.pending";
  test::write_text(other, "not a key file");

  bool killed_mid_write = false;
  for (int attempt = 0; attempt < 200 && !killed_mid_write; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint64_t i = 0;; ++i) {
        auto handle = open_key_storage(home_.data(), "central", id_, CreateDirs::yes);
        if (!handle || !*handle) ::_exit(1);
        if (!write_key_file(**handle, {1, KeyStorageBackend::file, {{"store", value}}})) ::_exit(2);
      }
    }
    while (!std::filesystem::exists(pending) && !testing::child_ended(child)) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed_mid_write = WIFSIGNALED(status) && std::filesystem::exists(pending);
  }
  ASSERT_TRUE(killed_mid_write);

  { auto handle = open(CreateDirs::no); }
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(vorn::testing::read_all(elsewhere), "outside");
  EXPECT_TRUE(std::filesystem::exists(other));
  auto file = read();
  ASSERT_TRUE(file && *file) << (file ? "none" : file.error());
  EXPECT_EQ((*file)->secrets.at("store"), value);
}

TEST_F(KeyFile, TheKeyDirectoryLockKeepsOtherOpenersWaiting) {
  auto held = open();
  const int other = ::open((home_.data() / "peerweave-keys-v1").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  held = KeyStorageHandle{};
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(KeyFile, SavedCopyMeansRecordDataNotAnEmptyDirectory) {
  auto saved = [&] { return *saved_copy_exists_in(home_.data(), "central", id_); };
  EXPECT_FALSE(saved());
  std::filesystem::create_directories(home_.store_dir("central", id_) / "peerweave" / std::string(64, 'a'));
  EXPECT_FALSE(saved());  // directories only: nothing that a key could fail to open
  test::write_text(home_.store_dir("central", id_) / "peerweave" / std::string(64, 'a') / "journal", "j");
  EXPECT_TRUE(saved());
  EXPECT_FALSE(*saved_copy_exists_in(home_.data(), "central", test::fresh_account_id()));
}

} // namespace
} // namespace vorn
