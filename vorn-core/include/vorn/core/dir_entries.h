#pragma once

// The names in a directory reached through an open descriptor.
//
// Thread-safety: a free function, callable from any thread; it blocks on disk.

#include <string>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/core/fs_error.h"

namespace vorn::core {

// The names in the directory behind `dir_fd`, without "." and "..", in the
// order the file system gives them. `dir_fd` stays open and its position is
// not moved: the listing reads through a descriptor of its own, so the same
// directory may be listed again. A failure to open the directory or to read
// it to the end is an error (FsError::Kind::system with the errno), never a
// shorter list.
[[nodiscard]] Expected<std::vector<std::string>, FsError> entry_names(int dir_fd);

} // namespace vorn::core
