#pragma once

#include <string_view>

namespace vorn::updater {

// The updater's own log records; the desktop library's update records use vorn_desktop.
inline constexpr std::string_view kLogTarget = "vorn_updater";
inline constexpr std::string_view kDesktopTarget = "vorn_desktop";

} // namespace vorn::updater
