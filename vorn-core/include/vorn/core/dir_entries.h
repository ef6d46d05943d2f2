#pragma once

// The names in a directory reached through an open descriptor, and the
// removal of one entry of it, whole, without following links.
//
// Thread-safety: free functions, callable from any thread; they block on disk.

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

// Removes `name` inside `parent_fd` without following links: a link or a file
// is unlinked, a directory is emptied through its own descriptor and removed.
// Failures are ignored; what could not be removed stays.
void remove_tree_at(int parent_fd, const std::string& name);

} // namespace vorn::core
