#pragma once

// Small file helpers shared by the start-up records (window frame, start-up
// preferences, voice rejoin snapshot): the errors they report are the system's
// texts, as the web interface shows them to the user.
//
// Free functions; callable from any thread; they block on disk.

#include <filesystem>
#include <string>
#include <string_view>

#include "vorn/core/expected.h"
#include "vorn/core/fs_error.h"

namespace vorn {

// A resolved directory, or the resolver's error text.
using DirResult = core::Expected<std::filesystem::path, std::string>;

// "Permission denied (os error 13)" and the like.
[[nodiscard]] std::string os_error_text(int error_number);

// Creates `dir` with all missing parents (mode 0777 before the umask).
[[nodiscard]] core::Expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

// The whole file. A missing file is the system error ENOENT (FsError::not_found).
[[nodiscard]] core::Expected<std::string, core::FsError> read_whole_file(
    const std::filesystem::path& path);

// Creates the file's directory, then replaces the file with `bytes` through the
// temporary sibling `<file name>.tmp`, so that a failure leaves the old content.
[[nodiscard]] core::Expected<void, std::string> replace_file(const std::filesystem::path& path,
                                                             std::string_view bytes);

// Deletes the file; a missing file is success.
[[nodiscard]] core::Expected<void, std::string> remove_file_if_present(
    const std::filesystem::path& path);

} // namespace vorn
