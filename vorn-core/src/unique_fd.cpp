#include "vorn/core/unique_fd.h"

#include <unistd.h>

namespace vorn::core {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Linux frees the descriptor even when close reports EINTR: never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

} // namespace vorn::core
