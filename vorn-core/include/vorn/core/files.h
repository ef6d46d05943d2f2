#pragma once

// Plain whole-file helpers for records that are not secrets: read a file,
// create directories, replace a file through a temporary sibling, remove a
// file. Errors carry the system's text, "<description> (os error N)", as the
// web interface shows it (see os_error_text in fs_error.h).
//
// Thread-safety: free functions, callable from any thread; they block on disk.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/atomic_file.h"
#include "vorn/core/expected.h"
#include "vorn/core/fs_error.h"

namespace vorn::core {

// A resolved directory or file path, or the error text of its resolution.
using DirResult = Expected<std::filesystem::path, std::string>;

// The whole file. A missing file is the system error ENOENT (FsError::not_found).
[[nodiscard]] Expected<std::string, FsError> read_whole_file(const std::filesystem::path& path);

// The open file `fd` from its offset to its end, into memory of our own (a
// mapping of a file that another program truncates kills its reader). More
// than `max_bytes` is too_large: at most max_bytes + 1 bytes are read, however
// far the file grows meanwhile. `name` names the file in errors.
[[nodiscard]] Expected<std::string, FsError> read_open_file(int fd, std::size_t max_bytes, std::string_view name);

// The whole file, or absent when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> try_read_file(const std::filesystem::path& path);

// Creates `dir` with all missing parents (mode 0777 before the umask).
[[nodiscard]] Expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

// Creates the directory that holds `path` with its missing ancestors; a path
// without a directory part needs nothing.
[[nodiscard]] Expected<void, std::string> create_parent_dirs(const std::filesystem::path& path);

// Creates the file's directory, then replaces the file with `bytes` through the
// temporary sibling `<file name>.tmp` (see AtomicFile), so that a failure or a
// crash leaves the old content whole. With Flush::no the file is renamed into
// place whole without waiting for the disk, and its flush is the caller's.
[[nodiscard]] Expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                       Flush flush = Flush::yes);

// Deletes the file; a missing file is success.
[[nodiscard]] Expected<void, std::string> remove_file_if_present(const std::filesystem::path& path);

} // namespace vorn::core
