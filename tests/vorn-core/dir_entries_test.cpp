#include "vorn/core/dir_entries.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "temp_dir.h"
#include "vorn/core/unique_fd.h"

namespace vorn::core {
namespace {

using vorn::testing::TempDir;
using vorn::testing::write_plain;

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EntryNames, ListsEveryNameButTheDotsAndCanListTheSameDescriptorAgain) {
  TempDir dir;
  write_plain(dir / "a.txt", "a");
  write_plain(dir / "sub" / "inner", "i");
  ASSERT_EQ(::symlink("/nonexistent", (dir / "link").c_str()), 0);
  const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  const std::vector<std::string> expected = {"a.txt", "link", "sub"};
  for (int round = 0; round < 2; ++round) {
    auto names = entry_names(fd.get());
    ASSERT_TRUE(names) << names.error().describe();
    EXPECT_EQ(sorted(*names), expected) << "round " << round;
  }
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";

  TempDir empty;
  const UniqueFd empty_fd(::open(empty.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto none = entry_names(empty_fd.get());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(EntryNames, ADescriptorThatIsNoDirectoryIsAnErrorWithItsErrno) {
  TempDir dir;
  write_plain(dir / "file", "x");
  const UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  struct Case {
    int fd;
    int code;
  };
  for (const Case c : {Case{file.get(), ENOTDIR}, Case{-1, EBADF}}) {
    auto names = entry_names(c.fd);
    ASSERT_FALSE(names) << c.fd;
    EXPECT_EQ(names.error().kind, FsError::Kind::system);
    EXPECT_EQ(names.error().code, c.code);
  }
}

} // namespace
} // namespace vorn::core
