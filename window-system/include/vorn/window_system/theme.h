#pragma once

#include <cstdint>

namespace vorn::window_system {

// A colour scheme: the desktop's preference or a window's own.
enum class Theme : std::uint8_t { Light, Dark };

} // namespace vorn::window_system
