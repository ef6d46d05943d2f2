#pragma once

// Small POSIX helpers shared by the file modules of this library.

#include <cstddef>
#include <string_view>

#include "vorn/core/expected.h"
#include "vorn/core/fs_error.h"

namespace vorn::core::posix_io {

// Writes all bytes, continuing after short writes and EINTR; a write that makes
// no progress fails with EIO ("failed to write whole buffer").
[[nodiscard]] Expected<void, FsError> write_all(int fd, std::string_view bytes,
                                                std::string_view context);
// fsync, retried while interrupted.
[[nodiscard]] Expected<void, FsError> sync(int fd, std::string_view context);

} // namespace vorn::core::posix_io
