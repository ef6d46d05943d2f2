#pragma once

// Window requests: every change to a window after its creation travels as a
// (`WindowId`, `WindowRequest`) pair over the window request channel to the
// GTK main thread, which applies them in sending order. The request sender may
// be used on any thread.

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/window_system/channel.h"
#include "vorn/window_system/launcher.h"
#include "vorn/window_system/monitor.h"
#include "vorn/window_system/object_ref.h"
#include "vorn/window_system/result.h"
#include "vorn/window_system/theme.h"

namespace vorn::window_system {

// The GTK application-window id of a window.
using WindowId = std::uint32_t;
// Addresses requests that concern the whole application; never a window.
inline constexpr WindowId kDummyWindowId = 0xFFFFFFFF;

struct RGBA {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend constexpr bool operator==(const RGBA&, const RGBA&) = default;
};

// RGBA pixels, 4 bytes a pixel, rows packed (row stride = 4 × width). Built
// only through `from_rgba`, which refuses data that does not match its size,
// so GDK never reads past the buffer. Copies share the pixels. Any thread.
class Icon {
 public:
  [[nodiscard]] static Result<Icon> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                              std::uint32_t height);

  [[nodiscard]] const std::shared_ptr<const std::vector<std::uint8_t>>& pixels() const noexcept {
    return pixels_;
  }
  [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
  [[nodiscard]] std::uint32_t row_stride() const noexcept { return width_ * 4; }

 private:
  Icon(std::shared_ptr<const std::vector<std::uint8_t>> pixels, std::uint32_t width,
       std::uint32_t height)
      : pixels_(std::move(pixels)), width_(width), height_(height) {}

  std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// Borderless full screen, on the given monitor or the current one.
struct BorderlessFullscreen {
  std::optional<MonitorHandle> monitor;
};
// Exclusive (video-mode) full screen: accepted, but has no effect on this platform.
struct ExclusiveFullscreen {};
using Fullscreen = std::variant<BorderlessFullscreen, ExclusiveFullscreen>;

enum class UserAttentionType : std::uint8_t { Critical, Informational };

enum class ResizeDirection : std::uint8_t {
  East, North, NorthEast, NorthWest, South, SouthEast, SouthWest, West,
};

// Pointer shapes; the first is the default shape.
enum class CursorIcon : std::uint8_t {
  Default, Crosshair, Pointer, Arrow, Move, Text, Wait, Help, Progress, NotAllowed,
  ContextMenu, Cell, VerticalText, Alias, Copy, NoDrop, Grab, Grabbing, AllScroll, ZoomIn,
  ZoomOut, EResize, NResize, NeResize, NwResize, SResize, SeResize, SwResize, WResize,
  EwResize, NsResize, NeswResize, NwseResize, ColResize, RowResize,
};

// The cursor-theme name of a pointer shape ("default", "pointer", "ew-resize"...).
[[nodiscard]] const char* cursor_name(CursorIcon icon) noexcept;

namespace request {
struct Title { std::string title; };
struct Position { std::int32_t x = 0; std::int32_t y = 0; };  // logical
struct Size { std::int32_t width = 0; std::int32_t height = 0; };  // logical
struct SizeConstraint { SizeConstraints constraints; };
struct Visible { bool visible = false; };
struct Focus {};
struct Resizable { bool resizable = false; };
struct Closable { bool closable = false; };
struct Minimized { bool minimized = false; };
struct Maximized { bool maximized = false; bool resizable = false; };
struct DragWindow {};
struct DragResizeWindow { ResizeDirection direction = ResizeDirection::East; };
struct Fullscreen { std::optional<window_system::Fullscreen> fullscreen; };
struct Decorations { bool decorations = false; };
struct AlwaysOnBottom { bool always_on_bottom = false; };
struct AlwaysOnTop { bool always_on_top = false; };
struct WindowIcon { std::optional<Icon> icon; };
struct UserAttention { std::optional<UserAttentionType> type; };
struct SkipTaskbar { bool skip = false; };
struct CursorIcon { std::optional<window_system::CursorIcon> icon; };  // none hides the pointer
struct CursorPosition { std::int32_t x = 0; std::int32_t y = 0; };  // logical screen coordinates
struct CursorIgnoreEvents { bool ignore = false; };
struct WireUpEvents { bool transparent = false; bool fullscreen = false; bool cursor_moved = false; };
struct VisibleOnAllWorkspaces { bool visible = false; };
struct UpdateProgressBar { ProgressBarState state; };
struct UpdateBadgeCount { std::optional<std::int64_t> count; std::optional<std::string> desktop_file_name; };
struct SetTheme { std::optional<Theme> theme; };  // none follows the desktop colour scheme
struct BackgroundColor { ObjectRef<GtkCssProvider> provider; std::optional<RGBA> color; };
} // namespace request

using WindowRequest = std::variant<
    request::Title, request::Position, request::Size, request::SizeConstraint, request::Visible,
    request::Focus, request::Resizable, request::Closable, request::Minimized, request::Maximized,
    request::DragWindow, request::DragResizeWindow, request::Fullscreen, request::Decorations,
    request::AlwaysOnBottom, request::AlwaysOnTop, request::WindowIcon, request::UserAttention,
    request::SkipTaskbar, request::CursorIcon, request::CursorPosition, request::CursorIgnoreEvents,
    request::WireUpEvents, request::VisibleOnAllWorkspaces, request::UpdateProgressBar,
    request::UpdateBadgeCount, request::SetTheme, request::BackgroundColor>;

struct WindowRequestItem {
  WindowId window_id = kDummyWindowId;
  WindowRequest request;
};

using WindowRequestSender = ContextSender<WindowRequestItem>;

} // namespace vorn::window_system
