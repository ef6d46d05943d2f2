#include "vorn/core/atomic_file.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "mount_namespace.h"
#include "temp_dir.h"

namespace vorn::core {
namespace {

using vorn::testing::read_all;
using vorn::testing::TempDir;
using vorn::testing::write_plain;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTargetAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir.path() / "session.json";
  write_plain(target, "old");
  AtomicWriteOptions options;
  options.temp_name = "session.json.pending";
  options.mode = 0600;
  ASSERT_TRUE(write_file_atomically(target, "{\"new\":true}", options));
  EXPECT_EQ(read_all(target), "{\"new\":true}");
  EXPECT_EQ(mode_of(target), 0600U);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session.json.pending"));

  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(read_all(target), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session.json.tmp"));
}

// Without the flush the rename is the same single step; the flush left for
// later works on the renamed file and names what it could not open.
TEST(AtomicFile, UnflushedCommitRenamesWholeAndLeavesTheFlushForLater) {
  TempDir dir;
  const auto target = dir.path() / "marker.json";
  write_plain(target, "old");
  AtomicWriteOptions options;
  options.flush = Flush::no;
  ASSERT_TRUE(write_file_atomically(target, "new", options));
  EXPECT_EQ(read_all(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "marker.json.tmp"));
  EXPECT_TRUE(flush_file_and_directory(target));
  const auto missing = flush_file_and_directory(dir.path() / "gone.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_NE(missing.error().describe().find("gone.json"), std::string::npos) << missing.error().describe();
}

TEST(AtomicFile, WriterKilledBeforeRenameLeavesOldFileWhole) {
  TempDir dir;
  const auto target = dir.path() / "state.json";
  ASSERT_TRUE(write_file_atomically(target, "old content"));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Write and flush the new content, then die before the rename.
    auto file = AtomicFile::create(target);
    if (!file || !file->write(std::string(100000, 'n'))) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(read_all(target), "old content");
  const auto stale = dir.path() / "state.json.tmp";
  ASSERT_TRUE(std::filesystem::exists(stale));
  EXPECT_EQ(read_all(stale).size(), 100000U);

  // The next write is not disturbed by the stale temporary file.
  ASSERT_TRUE(write_file_atomically(target, "third"));
  EXPECT_EQ(read_all(target), "third");
  EXPECT_FALSE(std::filesystem::exists(stale));
}

// Processes replacing one file (two hosts on one profile) share the
// temporary name; each may remove another's as stale. Whatever the order,
// the file a reader finds is one writer's whole content, never a cut one.
TEST(AtomicFile, TwoProcessesReplacingOneFileNeverLeaveItTorn) {
  TempDir dir;
  const auto target = dir.path() / "settings.json";
  const std::string old_content(64 * 1024, 'o');
  ASSERT_TRUE(write_file_atomically(target, old_content, {.flush = Flush::no}));
  constexpr int kRounds = 2000;
  std::vector<pid_t> writers;
  for (const char fill : {'a', 'b', 'c'}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string chunk(4096, fill);
      for (int round = 0; round < kRounds; ++round) {
        // Written in pieces so that the other writer can come between them;
        // a failed round is allowed, a torn file is not.
        auto file = AtomicFile::create(target, {.flush = Flush::no});
        if (!file) continue;
        bool written = true;
        for (int piece = 0; piece < 16 && written; ++piece) written = file->write(chunk).has_value();
        if (written) (void)file->commit();
      }
      ::_exit(0);
    }
    writers.push_back(child);
  }
  int torn = 0;
  std::string seen;
  int linked_twice = 0;
  auto check = [&] {
    // Never a second name for the file readers find (an owner-only reader
    // refuses a file with two links).
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0 && status.st_nlink > 1) ++linked_twice;
    const std::string now = read_all(target);
    const bool whole = now.size() == old_content.size() && now.find_first_not_of(now.front()) == std::string::npos;
    if (!whole) {
      if (torn++ == 0) seen = std::to_string(now.size()) + " bytes";
    }
  };
  for (const pid_t child : writers) {
    while (::waitpid(child, nullptr, WNOHANG) == 0) check();
  }
  check();
  EXPECT_EQ(torn, 0) << "first torn read: " << seen;
  EXPECT_EQ(linked_twice, 0);
  // Nothing is left beside it: no temporary file, no writer's own name.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

// A write whose shared temporary name another writer removed and took over
// (its own file there, half written) fails with ENOENT and leaves the target
// and the other writer's file as they were. 0 when it holds.
int write_after_takeover(const std::filesystem::path& target) {
  if (!write_file_atomically(target, "new") || read_all(target) != "new") return 1;
  auto file = AtomicFile::create(target);
  if (!file || !file->write("lost")) return 2;
  const auto shared = file->temp_path();
  ::unlink(shared.c_str());
  write_plain(shared, "someone else's, half written");
  auto committed = file->commit();
  if (committed || !committed.error().not_found()) return 3;
  if (read_all(target) != "new") return 4;
  if (read_all(shared) != "someone else's, half written") return 5;
  return 0;
}

TEST(AtomicFile, ATemporaryNameTakenOverByAnotherWriterIsNeverRenamedOverTheTarget) {
  TempDir dir;
  EXPECT_EQ(write_after_takeover(dir.path() / "prefs.json"), 0);

  // Without /proc (a sandbox that hides it) the commit renames the shared
  // name itself, and only while it still names the writer's file.
  vorn::testing::in_mount_namespace([&] {
    if (::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0) return vorn::testing::kNoMountNamespace;
    return write_after_takeover(dir.path() / "other.json");
  });
}

// Kills a child at its `stop`-th system-call stop (entry or exit) while it
// replaces `target` with `bytes`; false once the child finished before it.
bool killed_at_stop(const std::filesystem::path& target, const std::string& bytes, int stop) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::_exit(write_file_atomically(target, bytes) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  for (int seen = 0;;) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) break;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
    if (WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80) && ++seen == stop) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return true;
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return false;
}

// A writer killed at any system call of its write leaves the old content or
// the new, whole, under the target's name; the next write goes through and
// leaves nothing of the killed one beside it.
TEST(AtomicFile, WriterKilledAtEverySystemCallLeavesOldOrNewWhole) {
  TempDir dir;
  const auto target = dir.path() / "state.json";
  const std::string old_content(20000, 'o');
  const std::string new_content(30000, 'n');
  int stops = 0;
  std::set<std::string> left_beside;
  for (int stop = 1; stop < 400; ++stop) {
    // The next write goes through and removes what the killed one left.
    ASSERT_TRUE(write_file_atomically(target, old_content)) << "after a kill at stop " << stop - 1;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path(), target) << "after a kill at stop " << stop - 1;
    }
    if (!killed_at_stop(target, new_content, stop)) break;
    stops = stop;
    const std::string now = read_all(target);
    EXPECT_TRUE(now == old_content || now == new_content) << "killed at stop " << stop << ": " << now.size() << " bytes";
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path() != target) left_beside.insert(entry.path().filename());
    }
  }
  if (stops == 0) GTEST_SKIP() << "no tracing of a child here";
  EXPECT_GT(stops, 10);
  // At most the temporary file and the commit name, never anything new.
  for (const auto& name : left_beside) EXPECT_TRUE(name == "state.json.tmp" || name == "state.json.tmp.commit") << name;
}

// A disk that is full or read-only fails the write with its error; the old
// content stays whole and nothing is left beside it.
TEST(AtomicFile, FullOrReadOnlyDiskFailsAndKeepsTheOldContent) {
  TempDir dir;
  vorn::testing::in_mount_namespace([&] {
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=128k") != 0) return vorn::testing::kNoMountNamespace;
    const auto target = dir.path() / "state.json";
    const std::string old_content(16 * 1024, 'o');
    if (!write_file_atomically(target, old_content)) return 1;
    struct Case {
      int error;
      bool (*break_disk)(const std::filesystem::path&);
    };
    const Case cases[] = {
        {ENOSPC,
         [](const std::filesystem::path& d) {
           const std::string block(4096, 'f');
           FILE* file = std::fopen((d / "filler").c_str(), "w");
           while (file != nullptr && std::fwrite(block.data(), 1, block.size(), file) == block.size() &&
                  std::fflush(file) == 0) {
           }
           if (file != nullptr) std::fclose(file);
           return true;
         }},
        {EROFS,
         [](const std::filesystem::path& d) {
           return ::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
         }},
    };
    int code = 10;
    for (const Case& c : cases) {
      if (!c.break_disk(dir.path())) return vorn::testing::kNoMountNamespace;
      for (const Flush flush : {Flush::yes, Flush::no}) {
        auto written = write_file_atomically(target, std::string(40 * 1024, 'n'), {.flush = flush});
        if (written || written.error().code != c.error) return code;
        if (read_all(target) != old_content) return code + 1;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
          if (entry.path() != target && entry.path().filename() != "filler") return code + 2;
        }
        code += 3;
      }
    }
    return 0;
  });
}

TEST(AtomicFile, StaleTemporaryLinkOrReadOnlyFileIsReplacedNotFollowed) {
  TempDir dir;
  const auto target = dir.path() / "config.json";
  const auto elsewhere = dir.path() / "elsewhere";
  write_plain(elsewhere, "untouched");
  std::filesystem::create_symlink(elsewhere, dir.path() / "config.json.tmp");
  ASSERT_TRUE(write_file_atomically(target, "a"));
  EXPECT_EQ(read_all(elsewhere), "untouched");
  EXPECT_EQ(read_all(target), "a");

  write_plain(dir.path() / "config.json.tmp", "stale");
  ::chmod((dir.path() / "config.json.tmp").c_str(), 0400);
  ASSERT_TRUE(write_file_atomically(target, "b"));
  EXPECT_EQ(read_all(target), "b");
}

TEST(AtomicFile, AbandonedWriteRemovesTemporaryAndKeepsTarget) {
  TempDir dir;
  const auto target = dir.path() / "keep.json";
  write_plain(target, "kept");
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("discarded"));
    EXPECT_TRUE(std::filesystem::exists(file->temp_path()));
  }
  EXPECT_EQ(read_all(target), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keep.json.tmp"));
}

TEST(AtomicFile, FailuresCarryTheSystemErrorText) {
  TempDir dir;
  auto missing = write_file_atomically(dir.path() / "no-such-dir" / "a.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  // Renaming a file over a non-empty directory fails; the temporary goes.
  std::filesystem::create_directories(dir.path() / "occupied" / "inner");
  auto over_dir = write_file_atomically(dir.path() / "occupied", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().kind, FsError::Kind::system);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "occupied.tmp"));

  AtomicWriteOptions nested;
  nested.temp_name = "sub/x.tmp";
  EXPECT_EQ(write_file_atomically(dir.path() / "a.json", "x", nested).error().kind,
            FsError::Kind::unsafe);
}

} // namespace
} // namespace vorn::core
