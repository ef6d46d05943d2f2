/*
 * Exercises the helpers that keep private data readable by its owner alone: opening and creating
 * directories, checking owner and mode, and reading, replacing, locking and removing files. Each
 * test gets a fresh temporary directory from the fixture and a descriptor on it; objects are set
 * up through plain paths, then handed to the helpers, for files by directory descriptor and bare
 * name. Where a helper refuses, the tests check the error kind and often that the disk was left as
 * it was. Giving an object to another user needs root, so the foreign-owner cases depend on that.
 */
#include "vorn/core/owner_only.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "temp_dir.h"

namespace vorn::core {
namespace {

using vorn::testing::read_all;
using vorn::testing::TempDir;
using vorn::testing::write_plain;

// Tests run as root; any other uid stands for a foreign owner.
constexpr uid_t kForeignUid = 4242;

// lstat reports on a symbolic link itself, not on its target. The mask drops the file-type bits
// but keeps setuid, setgid and sticky, so a comparison with 0700 also fails if one of those is
// set. If lstat fails, the zeroed struct gives mode 0 and the test goes on.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

class OwnerOnly : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so tests can use fd_ without checking
  // it.
  void SetUp() override {
    auto opened = open_directory_path(dir_.path(), Create::no);
    ASSERT_TRUE(opened) << opened.error().describe();
    fd_ = std::move(*opened);
  }
  std::filesystem::path path(const char* name) const { return dir_.path() / name; }

  // Members are destroyed in reverse order, so the descriptor goes before the directory it refers
  // to.
  TempDir dir_;
  UniqueFd fd_;
};

TEST_F(OwnerOnly, CreatesDirectoryChainOwnerOnlyAndTightensExistingOne) {
  // None of the three levels exists yet, so the call has to create the whole chain; the check on
  // the first level shows that parents get 0700 too.
  const auto last = path("a") / "b" / "store";
  auto created = ensure_private_directory(last);
  ASSERT_TRUE(created) << created.error().describe();
  EXPECT_EQ(mode_of(last), 0700U);
  EXPECT_EQ(mode_of(path("a")), 0700U);
  EXPECT_TRUE(check_owner_and_mode(created->get(), ObjectType::directory, ModeRule::owner_only));

  ::chmod(last.c_str(), 0755);
  // A directory of ours that is too open is narrowed from 0755 to 0700 instead of being refused.
  ASSERT_TRUE(ensure_private_directory(last));
  EXPECT_EQ(mode_of(last), 0700U);

  std::filesystem::create_directory(path("foreign"));
  ASSERT_EQ(::chown(path("foreign").c_str(), kForeignUid, kForeignUid), 0);
  auto foreign = ensure_private_directory(path("foreign"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, FsError::Kind::unsafe);
}

TEST_F(OwnerOnly, PathWalkFollowsNoLinkAndRefusesDotDot) {
  std::filesystem::create_directory(path("real"));
  std::filesystem::create_directory_symlink(path("real"), path("link"));
  // Create::yes gives the walk a reason to make "inner", so a walk that followed the link would
  // leave it behind in "real".
  auto through_link = open_directory_path(path("link") / "inner", Create::yes);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, FsError::Kind::system);
  EXPECT_TRUE(through_link.error().code == ELOOP || through_link.error().code == ENOTDIR);
  EXPECT_FALSE(std::filesystem::exists(path("real") / "inner"));

  // This path leads to a directory that exists, so the refusal comes from the ".." component and
  // not from a failed lookup.
  EXPECT_EQ(open_directory_path(path("real") / ".." / "real", Create::no).error().kind,
            FsError::Kind::unsafe);
  EXPECT_TRUE(open_directory_path(path("missing"), Create::no).error().not_found());
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(OwnerOnly, DirectoryModeRules) {
  std::filesystem::create_directory(path("d"));
  auto d = open_directory_at(fd_.get(), "d", Create::no);
  ASSERT_TRUE(d);
  struct Case {
    mode_t mode;
    ModeRule rule;
    bool passes;
  };
  // 0750 & 077 leaves 050, so owner_only fails. 0755 & 022 is 0 and passes no_foreign_write, while
  // 0775 & 022 leaves 020, the group write bit. The mode belongs to the inode, so the descriptor
  // opened earlier sees each chmod made by path.
  for (const Case& c : {Case{0700, ModeRule::owner_only, true}, Case{0750, ModeRule::owner_only, false},
                        Case{0755, ModeRule::no_foreign_write, true},
                        Case{0775, ModeRule::no_foreign_write, false}}) {
    ::chmod(path("d").c_str(), c.mode);
    EXPECT_EQ(static_cast<bool>(check_owner_and_mode(d->get(), ObjectType::directory, c.rule)), c.passes)
        << std::oct << c.mode;
  }
}

TEST_F(OwnerOnly, UnsafeFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    FsError::Kind kind;
  };
  // The order matters: files are named by their index, and the symbolic link must stay at index 3
  // for the "secret3" check after the loop.
  const Case cases[] = {
      {"mode 0640", [](const auto& p) { write_plain(p, "s"); ::chmod(p.c_str(), 0640); },
       FsError::Kind::unsafe},
      {"foreign owner",
       [](const auto& p) {
         write_plain(p, "s");
         ::chmod(p.c_str(), 0600);
         // The mode is already 0600, so the owner is the only thing wrong. A failed ASSERT in this
         // lambda leaves the lambda, not the test.
         ASSERT_EQ(::chown(p.c_str(), kForeignUid, kForeignUid), 0);
       },
       FsError::Kind::unsafe},
      {"second hard link",
       [](const auto& p) {
         write_plain(p, "s");
         ::chmod(p.c_str(), 0600);
         std::filesystem::create_hard_link(p, p.string() + ".link");
       },
       FsError::Kind::unsafe},
      {"symbolic link",
       [](const auto& p) {
         // The target is a well-formed 0600 file, so only the link on the way to it can cause the
         // refusal.
         const std::string real = p.string() + ".real";
         write_plain(real, "s");
         ::chmod(real.c_str(), 0600);
         std::filesystem::create_symlink(real, p);
       },
       FsError::Kind::system},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, FsError::Kind::unsafe},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); ::chmod(p.c_str(), 0700); },
       FsError::Kind::unsafe},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "secret" + std::to_string(n++);
    c.make(dir_.path() / name);
    // A blocking open of the fifo would wait for a writer that never comes, so a hang here points
    // to that case.
    auto read = read_private_file(fd_.get(), name, 1024);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().kind, c.kind) << c.what << ": " << read.error().describe();
  }
  EXPECT_EQ(read_private_file(fd_.get(), "secret3", 1024).error().code, ELOOP);
  EXPECT_TRUE(read_private_file(fd_.get(), "absent", 1024).error().not_found());
  EXPECT_EQ(read_private_file(fd_.get(), "../x", 1024).error().kind, FsError::Kind::unsafe);
}

TEST_F(OwnerOnly, ReadIsBoundedBySizeLimit) {
  ASSERT_TRUE(write_private_file_atomically(fd_.get(), "k.json", "k.json.pending", std::string(64, 'x')));
  auto exact = read_private_file(fd_.get(), "k.json", 64);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 64U);
  // The limit is inclusive: 64 bytes pass a limit of 64, and with 63 the read fails instead of
  // returning a shortened file.
  EXPECT_EQ(read_private_file(fd_.get(), "k.json", 63).error().kind, FsError::Kind::too_large);
}

TEST_F(OwnerOnly, AtomicWriteCreatesOwnerOnlyFileAndHandlesStaleTemporary) {
  ASSERT_TRUE(write_private_file_atomically(fd_.get(), "session.json", "session.json.pending", "one"));
  EXPECT_EQ(mode_of(path("session.json")), 0600U);
  EXPECT_FALSE(std::filesystem::exists(path("session.json.pending")));

  // A stale temporary file of ours is removed by the next write.
  write_plain(path("session.json.pending"), "stale");
  ::chmod(path("session.json.pending").c_str(), 0600);
  ASSERT_TRUE(write_private_file_atomically(fd_.get(), "session.json", "session.json.pending", "two"));
  EXPECT_EQ(read_all(path("session.json")), "two");
  EXPECT_FALSE(std::filesystem::exists(path("session.json.pending")));

  // One that belongs to another user makes the write fail and stays.
  write_plain(path("session.json.pending"), "foreign");
  ::chmod(path("session.json.pending").c_str(), 0600);
  ASSERT_EQ(::chown(path("session.json.pending").c_str(), kForeignUid, kForeignUid), 0);
  auto refused = write_private_file_atomically(fd_.get(), "session.json", "session.json.pending", "three");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FsError::Kind::unsafe);
  // The target still holds the content of the last write that succeeded, so a refused write does
  // not touch it.
  EXPECT_EQ(read_all(path("session.json")), "two");
  EXPECT_EQ(read_all(path("session.json.pending")), "foreign");
}

// Without the flushes the same rules hold: a private directory chain, an
// owner-only file replaced whole, a stale temporary of ours removed first.
TEST_F(OwnerOnly, UnflushedCreationAndWriteKeepTheRules) {
  const auto last = path("run") / "icons";
  auto created = ensure_private_directory(last, Flush::no);
  ASSERT_TRUE(created) << created.error().describe();
  EXPECT_EQ(mode_of(path("run")), 0700U);
  EXPECT_EQ(mode_of(last), 0700U);
  write_plain(last / "icon.png.tmp", "stale");
  ::chmod((last / "icon.png.tmp").c_str(), 0600);
  ASSERT_TRUE(write_private_file_atomically(created->get(), "icon.png", "icon.png.tmp", "png", Flush::no));
  EXPECT_EQ(read_all(last / "icon.png"), "png");
  EXPECT_EQ(mode_of(last / "icon.png"), 0600U);
  EXPECT_FALSE(std::filesystem::exists(last / "icon.png.tmp"));
}

TEST_F(OwnerOnly, ExclusiveLockKeepsOtherDescriptorsOut) {
  // An flock lock belongs to the open file description, so two separate opens conflict even within
  // one process; a duplicated descriptor would share the lock and prove nothing.
  auto first = open_directory_path(dir_.path(), Create::no);
  auto second = open_directory_path(dir_.path(), Create::no);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(lock_exclusive(first->get()));
  EXPECT_NE(::flock(second->get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  first->reset();  // closing releases the lock
  EXPECT_EQ(::flock(second->get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(OwnerOnly, RemoveChecksBeforeUnlinking) {
  // Removing a file that does not exist counts as success, so callers need not look first.
  EXPECT_TRUE(remove_private_file(fd_.get(), "never-there"));
  write_plain(path("loose"), "x");
  ::chmod(path("loose").c_str(), 0644);
  EXPECT_EQ(remove_private_file(fd_.get(), "loose").error().kind, FsError::Kind::unsafe);
  EXPECT_TRUE(std::filesystem::exists(path("loose")));
  ::chmod(path("loose").c_str(), 0600);
  EXPECT_TRUE(remove_private_file(fd_.get(), "loose"));
  EXPECT_FALSE(std::filesystem::exists(path("loose")));
}

} // namespace
} // namespace vorn::core
