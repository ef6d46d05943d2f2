#pragma once

// Plain file reads and directory creation for the general commands, with
// errors as the I/O layer's texts ("No such file or directory (os error 2)").
// Any thread; blocking.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <vorn/core/expected.h>

namespace vorn {

// The whole file, or absent when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_text_file(const std::filesystem::path& path);
// "<system description> (os error N)".
[[nodiscard]] std::string io_error_text(const std::error_code& error);
// Creates the parent directory of `path` with its missing ancestors.
[[nodiscard]] core::Expected<void, std::string> create_parent_dirs(const std::filesystem::path& path);

} // namespace vorn
