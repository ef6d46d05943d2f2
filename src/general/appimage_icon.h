#pragma once

// The application icon inside a mounted AppImage: in an icon-theme directory
// whose subdirectories are named by size ("48x48", "256x256"), the first PNG
// of `apps` in the largest size directory. Reads the file system only, keeps
// no state, never fails; any thread.

#include <filesystem>
#include <optional>

namespace vorn {

// None when no size directory holds a PNG application icon.
[[nodiscard]] std::optional<std::filesystem::path> find_largest_app_icon(const std::filesystem::path& theme_dir);

} // namespace vorn
