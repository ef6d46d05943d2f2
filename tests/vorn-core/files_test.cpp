#include "vorn/core/files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "vorn/core/unique_fd.h"

namespace vorn::core {
namespace {

// read_open_file stops at its limit whatever the descriptor's status says:
// a pipe has no size to check first, so it stands for a file that grows
// while it is read. Exactly the limit is read whole; one byte more, or ten
// and a hundred times more, is too_large after at most limit + 1 bytes.
TEST(ReadOpenFile, StopsAtItsLimitWhateverTheStatusSays) {
  constexpr std::size_t kLimit = 100'000;
  std::signal(SIGPIPE, SIG_IGN);  // the writer outlives a reader that stopped
  for (const std::size_t written : {std::size_t{0}, kLimit, kLimit + 1, 10 * kLimit, 100 * kLimit}) {
    SCOPED_TRACE(written);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    std::thread writer([fd = ends[1], written] {
      const std::string chunk(4096, 'g');
      std::size_t sent = 0;
      while (sent < written) {
        const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), written - sent));
        if (n <= 0) break;  // the reader stopped: EPIPE
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    auto read = read_open_file(reader.get(), kLimit, "pipe");
    reader.reset();
    writer.join();
    if (written <= kLimit) {
      ASSERT_TRUE(read) << read.error().describe();
      EXPECT_EQ(read->size(), written);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, FsError::Kind::too_large);
    }
  }
}

} // namespace
} // namespace vorn::core
