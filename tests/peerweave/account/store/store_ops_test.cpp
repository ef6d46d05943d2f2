#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "peerweave/account/store_locks.h"
#include "peerweave/account/store_ops.h"
#include "store_test_support.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::hex_key;
using test::record_path;
using test::space_base;

constexpr const char* kInvalid = "peerweave store path is invalid";
constexpr const char* kStale = "peerweave store epoch is stale";

class StoreOps : public ::testing::Test {
 protected:
  StoreOps()
      : root_((temp_.path() / "data" / "chat.vorn.desktop").string()),
        id_(test::fresh_account_id()),
        account_(test::account_of(root_, "central", id_)) {}

  std::uint64_t claim() { return store_claim(test::scope_of("central", id_)).value(); }
  fs::path account_dir() const { return fs::path(root_) / "peerweave" / "central" / id_; }
  fs::path file_of(std::string_view path) const { return account_dir() / (std::string(path) + ".r"); }

  void write(std::string_view path, std::string_view body, std::uint64_t epoch) {
    const auto bytes = bytes_of(body);
    ASSERT_TRUE(store_write(account_, test::checked(path), epoch, bytes).has_value()) << path;
  }

  std::vector<std::string> list_all(const std::string& prefix) {
    return store_list(account_, prefix, std::nullopt, 1000).value().paths;
  }

  test::TempDir temp_;
  std::string root_;
  std::string id_;
  StoreAccount account_;
};

TEST_F(StoreOps, EpochsFenceWritesAndRemoves) {
  const auto path = record_path('a', {'1'});
  EXPECT_EQ(claim(), 1u);
  EXPECT_EQ(claim(), 2u);
  const auto body = bytes_of("x");
  EXPECT_EQ(store_write(account_, test::checked(path), 1, body).error(), kStale);
  EXPECT_EQ(store_write(account_, test::checked(path), 0, body).error(), kStale);
  EXPECT_EQ(store_remove(account_, test::checked(path), 1).error(), kStale);
  EXPECT_EQ(store_remove(account_, test::checked(path), 0).error(), kStale);
  EXPECT_TRUE(store_write(account_, test::checked(path), 2, body).has_value());
  // A bad path never becomes a record path, so it cannot reach the epoch.
  EXPECT_EQ(parse_record_path("peerweave/x").error(), kInvalid);
  // An erase raises the epoch too, so the claim before it is stale.
  ASSERT_TRUE(store_erase(account_).has_value());
  EXPECT_EQ(store_write(account_, test::checked(path), 2, body).error(), kStale);
  EXPECT_EQ(claim(), 4u);
  EXPECT_EQ(parse_account_scope("central", "BAD").error(), "Invalid account id");
}

TEST_F(StoreOps, WriteReadRemoveWithPrivateModes) {
  const auto old_mask = ::umask(0);
  const auto epoch = claim();
  const auto path = record_path('a', {'1', '2'});
  write(path, "hello", epoch);
  ::umask(old_mask);

  EXPECT_EQ(test::read_file(file_of(path)), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(file_of(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (fs::path dir = file_of(path).parent_path(); dir != temp_.path(); dir = dir.parent_path()) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(store_read(account_, test::checked(path)).value(), bytes_of("hello"));

  write(path, "", epoch);
  EXPECT_TRUE(store_read(account_, test::checked(path)).value().empty());
  EXPECT_EQ(store_read(account_, test::checked(record_path('a', {'9'}))).error(), "peerweave-store-absent");

  EXPECT_TRUE(store_remove(account_, test::checked(path), epoch).has_value());
  EXPECT_TRUE(store_remove(account_, test::checked(path), epoch).has_value());
  EXPECT_EQ(store_read(account_, test::checked(path)).error(), "peerweave-store-absent");
  EXPECT_TRUE(fs::is_directory(file_of(path).parent_path()));  // empty directories stay
}

TEST_F(StoreOps, RecordSizeBound) {
  const auto epoch = claim();
  const auto path = record_path('a', {'1'});
  StoreBytes body(kMaxRecordBytes, 0x5a);
  EXPECT_TRUE(store_write(account_, test::checked(path), epoch, body).has_value());
  EXPECT_EQ(store_read(account_, test::checked(path)).value().size(), kMaxRecordBytes);
  body.push_back(0);
  EXPECT_EQ(store_write(account_, test::checked(path), epoch, body).error(),
            "peerweave store write exceeds its bound");
  // A file that grew beyond the bound behind the store's back is not read.
  std::ofstream(file_of(path), std::ios::app) << "z";
  EXPECT_EQ(store_read(account_, test::checked(path)).error(), "peerweave store read exceeds its bound");
}

TEST_F(StoreOps, TemporaryNames) {
  const auto epoch = claim();
  const auto path = record_path('a', {'1'});
  write(path, "first", epoch);
  const auto temp = file_of(path).parent_path() / ("." + hex_key('1') + ".r.tmp");
  std::ofstream(temp) << "left over by a crash";
  write(path, "second", epoch);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(test::read_file(file_of(path)), "second");

  fs::create_directory(temp);
  EXPECT_EQ(store_write(account_, test::checked(path), epoch, bytes_of("third")).error(), kInvalid);
  EXPECT_EQ(test::read_file(file_of(path)), "second");
}

TEST_F(StoreOps, SymbolicLinksAreNeverFollowed) {
  const auto epoch = claim();
  const auto path = record_path('a', {'1'});
  test::TempDir elsewhere;
  fs::create_directories(account_dir().parent_path());
  fs::create_directory_symlink(elsewhere.path(), account_dir());

  EXPECT_EQ(store_write(account_, test::checked(path), epoch, bytes_of("x")).error(), kInvalid);
  EXPECT_EQ(store_read(account_, test::checked(path)).error(), kInvalid);
  EXPECT_EQ(store_remove(account_, test::checked(path), epoch).error(), kInvalid);
  EXPECT_EQ(store_list(account_, space_base() + "records/", std::nullopt, 10).error(), kInvalid);
  EXPECT_EQ(store_erase(account_).error(), kInvalid);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(store_free_space(account_).has_value());

  // The store root itself may not be a link either.
  fs::remove(account_dir());
  const auto real_root = temp_.path() / "real-root";
  fs::create_directories(real_root);
  fs::rename(root_, temp_.path() / "moved");
  fs::create_directory_symlink(real_root, root_);
  EXPECT_EQ(store_read(account_, test::checked(path)).error(), kInvalid);

  // A record file that is a link is refused, not read through.
  fs::remove(root_);
  fs::rename(temp_.path() / "moved", root_);
  fs::create_directories(file_of(path).parent_path());
  std::ofstream(elsewhere.path() / "secret") << "outside";
  fs::create_symlink(elsewhere.path() / "secret", file_of(path));
  EXPECT_EQ(store_read(account_, test::checked(path)).error(), kInvalid);
  // The failed erase above still raised the epoch.
  EXPECT_EQ(store_write(account_, test::checked(path), claim(), bytes_of("x")).error(), kInvalid);
  EXPECT_EQ(test::read_file(elsewhere.path() / "secret"), "outside");
}

TEST_F(StoreOps, ListsInByteOrderPageByPage) {
  EXPECT_TRUE(list_all(space_base() + "records/").empty());  // no directory yet
  const auto epoch = claim();
  const auto a = record_path('a', {'1'});
  const auto a_b = record_path('a', {'1', '2'});
  const auto c = record_path('a', {'3'});
  write(c, "c", epoch);
  write(a_b, "ab", epoch);
  write(a, "a", epoch);
  write(record_path('b', {'1'}), "other space", epoch);

  // Names the listing must never show.
  const auto records_dir = account_dir() / "peerweave" / hex_key('a') / "records";
  std::ofstream(records_dir / (std::string(64, 'D') + ".r")) << "upper";
  std::ofstream(records_dir / (hex_key('4') + ".x")) << "suffix";
  std::ofstream(records_dir / ("." + hex_key('5') + ".r")) << "dot";
  fs::create_symlink(records_dir / (hex_key('3') + ".r"), records_dir / (hex_key('6') + ".r"));
  fs::create_directory_symlink(records_dir / hex_key('1'), records_dir / hex_key('7'));

  const std::string prefix = space_base() + "records/";
  EXPECT_EQ(list_all(prefix), (std::vector<std::string>{a, a_b, c}));

  auto first = store_list(account_, prefix, std::nullopt, 2).value();
  EXPECT_EQ(first.paths, (std::vector<std::string>{a, a_b}));
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(*first.next_cursor, a_b);
  auto second = store_list(account_, prefix, first.next_cursor, 2).value();
  EXPECT_EQ(second.paths, std::vector<std::string>{c});
  EXPECT_FALSE(second.next_cursor);
  // Exactly `limit` left: no cursor.
  EXPECT_FALSE(store_list(account_, prefix, std::nullopt, 3).value().next_cursor);

  // A prefix that ends in a key: the key's own record, then its subtree.
  EXPECT_EQ(list_all(a), (std::vector<std::string>{a, a_b}));
  EXPECT_EQ(list_all(a + "/"), std::vector<std::string>{a_b});
  EXPECT_EQ(store_list(account_, prefix, std::nullopt, 0).error(), "peerweave store list is invalid");
}

TEST_F(StoreOps, EraseRemovesTheAccountOnly) {
  EXPECT_TRUE(store_erase(account_).has_value());  // nothing there yet
  const auto epoch = claim();
  const auto path = record_path('a', {'1', '2'});
  write(path, "mine", epoch);
  const std::string other_id = test::fresh_account_id();
  const StoreAccount other = test::account_of(root_, "central", other_id);
  const auto other_epoch = store_claim(test::scope_of("central", other_id)).value();
  ASSERT_TRUE(store_write(other, test::checked(path), other_epoch, bytes_of("theirs")).has_value());

  ASSERT_TRUE(store_erase(account_).has_value());
  EXPECT_FALSE(fs::exists(account_dir()));
  EXPECT_EQ(store_read(account_, test::checked(path)).error(), "peerweave-store-absent");
  EXPECT_EQ(store_read(other, test::checked(path)).value(), bytes_of("theirs"));
}

TEST_F(StoreOps, FreeSpaceIsTheRootsFileSystem) {
  // The root does not exist yet: its nearest existing ancestor is measured.
  auto before = store_free_space(account_);
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_GT(*before, 0u);
  EXPECT_TRUE(store_free_space(test::account_of(root_, "service", "beacon-v1")).has_value());
  EXPECT_EQ(parse_account_scope("service", "x").error(), "Unknown account scope");
  EXPECT_EQ(store_free_space({"relative", test::scope_of("service", "beacon-v1")}).error(),
            "peerweave store root is unavailable");
}

// A writer killed in the middle of a 32 MiB write leaves the old record whole;
// the next write clears its temporary file.
TEST_F(StoreOps, KilledWriterLeavesTheOldRecordWhole) {
  const auto path = record_path('a', {'1'});
  const auto epoch = claim();
  write(path, "the old record", epoch);
  const auto temp = file_of(path).parent_path() / ("." + hex_key('1') + ".r.tmp");

  bool killed_mid_write = false;
  for (int attempt = 0; attempt < 50 && !killed_mid_write; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const StoreBytes big(kMaxRecordBytes, 0x42);
      auto child_epoch = store_claim(test::scope_of("central", id_));
      const bool ok = child_epoch && store_write(account_, test::checked(path), *child_epoch, big).has_value();
      ::_exit(ok ? 0 : 1);
    }
    while (!fs::exists(temp) && !testing::child_ended(child)) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status) && fs::exists(temp)) {
      killed_mid_write = true;
      EXPECT_EQ(store_read(account_, test::checked(path)).value(), bytes_of("the old record"));
    } else {
      write(path, "the old record", epoch);  // the child finished: start again
    }
  }
  ASSERT_TRUE(killed_mid_write);
  write(path, "after", epoch);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(store_read(account_, test::checked(path)).value(), bytes_of("after"));
}

// A writer killed mid-write leaves its temporary sibling; the next opening of
// the store for a writer removes it (not only a later write of that record),
// and every committed record reads back whole.
TEST_F(StoreOps, OpeningAfterAKilledWriterSweepsItsTemporaryFiles) {
  const auto epoch = claim();
  const std::vector<std::string> kept = {record_path('a', {'1'}), record_path('b', {'2', '3'}), record_path('c', {'5'})};
  for (const auto& path : kept) write(path, "committed " + path, epoch);
  const auto path = record_path('d', {'4'});
  const auto temp = file_of(path).parent_path() / ("." + hex_key('4') + ".r.tmp");
  // Not the writer's: a link named like a temporary file, and another dot file.
  const auto outside = temp_.path() / "outside.txt";
  { std::ofstream(outside) << "outside"; }
  const auto link = file_of(kept[0]).parent_path() / ("." + hex_key('9') + ".r.tmp");
  fs::create_symlink(outside, link);
  const auto other = file_of(kept[0]).parent_path() / ".notes.tmp";
  { std::ofstream(other) << "x"; }

  const StoreBytes big(4 * 1024 * 1024, 0x42);
  bool killed_mid_write = false;
  for (int attempt = 0; attempt < 50 && !killed_mid_write; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto child_epoch = store_claim(test::scope_of("central", id_));
      while (child_epoch && store_write(account_, test::checked(path), *child_epoch, big)) {
      }
      ::_exit(1);
    }
    while (!fs::exists(temp) && !testing::child_ended(child)) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed_mid_write = WIFSIGNALED(status) && fs::exists(temp);
  }
  ASSERT_TRUE(killed_mid_write);

  ASSERT_TRUE(store_open_writer(account_).has_value());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(other));
  { std::ifstream in(outside); std::string text; in >> text; EXPECT_EQ(text, "outside"); }
  for (const auto& path_kept : kept) {
    EXPECT_EQ(store_read(account_, test::checked(path_kept)).value(), bytes_of("committed " + path_kept));
  }
  // Either never committed or committed whole.
  auto last = store_read(account_, test::checked(path));
  if (last) EXPECT_EQ(*last, big);
}

} // namespace
} // namespace vorn
