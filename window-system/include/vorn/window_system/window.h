#pragma once

// Windows: creation from attribute records, the `Window` handle and its
// requests, and the native window handle.
//
// `create_window` runs on the GTK main thread against the loop's window
// target. The returned handle may be shared with other threads: operations
// that only queue a request or read the state cells (which GTK signal handlers
// keep current) run on any thread; operations that ask or change GTK directly
// run on the main thread and answer an error elsewhere. Changes are applied on
// the main thread in the order they were queued, so a query made right after
// a setter still answers the old state until GTK has applied and reported it.

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "vorn/window_system/event_loop.h"
#include "vorn/window_system/launcher.h"
#include "vorn/window_system/monitor.h"
#include "vorn/window_system/object_ref.h"
#include "vorn/window_system/result.h"
#include "vorn/window_system/theme.h"
#include "vorn/window_system/window_request.h"

namespace vorn::window_system {

struct WindowAttributes {
  std::string title;
  // Client-area size; absent gives 800 × 600 logical.
  std::optional<Size> inner_size;
  SizeConstraints size_constraints;
  // Top-left position; absent lets the window manager place the window.
  std::optional<Position> position;
  bool resizable = true;
  bool closable = true;
  bool maximized = false;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool focused = true;
  bool focusable = true;
  bool visible_on_all_workspaces = false;
  std::optional<Fullscreen> fullscreen;
  std::optional<Icon> window_icon;
  // Absent follows the desktop colour scheme.
  std::optional<Theme> preferred_theme;
  std::optional<RGBA> background_color;
};

struct PlatformWindowAttributes {
  // Becomes the "transient-for" window.
  std::optional<ObjectRef<GtkWindow>> parent;
  bool skip_taskbar = false;
  // Lets a transparent window clear its own background before GTK draws.
  bool auto_transparent = true;
  // False turns GTK double buffering off (not on Wayland).
  bool double_buffered = true;
  bool app_paintable = false;
  bool rgba_visual = false;
  // Delivers `CursorMoved` events.
  bool cursor_moved = true;
  // Puts an empty vertical box into the window as its child.
  bool default_vbox = true;
};

// Geometry and state as GTK last reported it (logical units). Written by GTK
// signal handlers on the main thread; read from any thread.
struct WindowStateCells {
  std::atomic<std::int32_t> scale_factor{1};
  std::atomic<std::uint64_t> inner_position{0};  // packed (x, y)
  std::atomic<std::uint64_t> outer_position{0};
  std::atomic<std::uint64_t> outer_size{0};      // packed (width, height)
  std::atomic<std::uint64_t> inner_size{0};
  std::atomic<bool> maximized{false};
  std::atomic<bool> minimized{false};
  std::atomic<bool> always_on_top{false};

  static std::uint64_t pack(std::int32_t a, std::int32_t b) noexcept {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
           static_cast<std::uint32_t>(b);
  }
  static std::pair<std::int32_t, std::int32_t> unpack(std::uint64_t v) noexcept {
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(v))};
  }
};

// The identity of a window at the display server.
struct X11WindowHandle {
  std::uint64_t window = 0;
  std::uint64_t visual_id = 0;  // always 0
};
struct WaylandWindowHandle {
  void* surface = nullptr;
};
using NativeWindowHandle = std::variant<X11WindowHandle, WaylandWindowHandle>;

// Error text of `native_window_handle` before the window is realised.
inline constexpr std::string_view kHandleUnavailableError = "the window handle is not available yet";

// Drives one GTK window. See the file comment for which thread may call what.
class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // Releases the GTK references on the main thread (posted there from elsewhere).
  ~Window();

  [[nodiscard]] WindowId id() const noexcept { return id_; }

  // Answered from the state cells; any thread.
  [[nodiscard]] double scale_factor() const noexcept;
  [[nodiscard]] bool is_minimized() const noexcept;
  [[nodiscard]] bool is_maximized() const noexcept;
  [[nodiscard]] bool is_always_on_top() const noexcept;
  [[nodiscard]] bool is_maximizable() const noexcept { return true; }
  [[nodiscard]] bool is_minimizable() const noexcept { return true; }
  [[nodiscard]] PhysicalSize<std::uint32_t> inner_size() const noexcept;
  [[nodiscard]] PhysicalSize<std::uint32_t> outer_size() const noexcept;
  [[nodiscard]] PhysicalPosition<std::int32_t> inner_position() const noexcept;
  [[nodiscard]] PhysicalPosition<std::int32_t> outer_position() const noexcept;
  [[nodiscard]] std::optional<Fullscreen> fullscreen() const;
  // The window's preferred theme, else the desktop's, else Light.
  [[nodiscard]] Theme theme() const;

  // Asked of GTK; main thread only.
  [[nodiscard]] Result<bool> is_focused() const;
  [[nodiscard]] Result<bool> is_decorated() const;
  [[nodiscard]] Result<bool> is_resizable() const;
  [[nodiscard]] Result<bool> is_closable() const;
  [[nodiscard]] Result<bool> is_visible() const;
  [[nodiscard]] Result<bool> is_enabled() const;
  [[nodiscard]] Result<std::string> title() const;
  // Applied to GTK at once; main thread only.
  Result<void> set_enabled(bool enabled) const;
  Result<void> set_focusable(bool focusable) const;
  // New references to the GTK objects; main thread only.
  [[nodiscard]] Result<ObjectRef<GtkApplicationWindow>> gtk_window() const;
  [[nodiscard]] Result<std::optional<ObjectRef<GtkBox>>> default_vbox() const;

  // Queue a request; any thread. A closed request channel logs a warning and
  // drops the request; the operation still returns normally.
  void set_title(const std::string& title) const;
  void set_outer_position(const Position& position) const;
  void set_inner_size(const Size& size) const;
  void set_min_inner_size(const std::optional<Size>& size) const;
  void set_max_inner_size(const std::optional<Size>& size) const;
  void set_inner_size_constraints(const SizeConstraints& constraints) const;
  void set_visible(bool visible) const;
  void set_resizable(bool resizable) const;
  void set_closable(bool closable) const;
  void set_minimized(bool minimized) const;
  void drag_window() const;
  void drag_resize_window(ResizeDirection direction) const;
  void set_fullscreen(std::optional<Fullscreen> fullscreen) const;
  void set_decorations(bool decorations) const;
  void set_always_on_bottom(bool always_on_bottom) const;
  void set_always_on_top(bool always_on_top) const;
  void set_window_icon(std::optional<Icon> icon) const;
  void request_user_attention(std::optional<UserAttentionType> type) const;
  void set_skip_taskbar(bool skip) const;
  void set_cursor_icon(CursorIcon icon) const;
  void set_cursor_visible(bool visible) const;
  // Relative to the client area; the sum saturates at the 32-bit bounds.
  void set_cursor_position(const Position& position) const;
  void set_ignore_cursor_events(bool ignore) const;
  void set_visible_on_all_workspaces(bool visible) const;
  void set_progress_bar(ProgressBarState state) const;
  void set_badge_count(std::optional<std::int64_t> count,
                       std::optional<std::string> desktop_file_name) const;
  // Applies to every window of the application.
  void set_theme(std::optional<Theme> theme) const;
  void set_background_color(std::optional<RGBA> color) const;
  // Puts the id on the redraw channel; wakes nothing.
  void request_redraw() const;

  // Queue a request after asking GTK; main thread only.
  // Nothing is queued while the window is minimized or hidden.
  Result<void> set_focus() const;
  Result<void> set_maximized(bool maximized) const;

  // Monitor queries against the window's display; main thread only.
  [[nodiscard]] Result<std::optional<MonitorHandle>> current_monitor() const;
  [[nodiscard]] Result<std::optional<MonitorHandle>> primary_monitor() const;
  [[nodiscard]] Result<std::vector<MonitorHandle>> available_monitors() const;
  [[nodiscard]] Result<std::optional<MonitorHandle>> monitor_from_point(double x, double y) const;

  // The display-server identity; main thread only; `kHandleUnavailableError`
  // before the window is realised.
  [[nodiscard]] Result<NativeWindowHandle> native_window_handle() const;

  struct Parts;
  explicit Window(Parts parts);

 private:
  void send(WindowRequest request, const char* failure_text, WindowId id) const;
  void send(WindowRequest request, const char* failure_text) const { send(std::move(request), failure_text, id_); }

  WindowId id_;
  ObjectRef<GtkApplicationWindow> window_;
  std::optional<ObjectRef<GtkBox>> default_vbox_;
  RedrawSender redraw_sender_;
  WindowRequestSender request_sender_;
  std::shared_ptr<WindowStateCells> cells_;
  mutable std::shared_mutex fullscreen_mutex_;
  mutable std::optional<Fullscreen> fullscreen_;
  mutable std::shared_mutex constraints_mutex_;
  mutable SizeConstraints size_constraints_;
  mutable std::shared_mutex theme_mutex_;
  mutable std::optional<Theme> preferred_theme_;
  ObjectRef<GtkCssProvider> css_provider_;
};

// Everything a `Window` is assembled from (window creation fills it).
struct Window::Parts {
  WindowId id = 0;
  ObjectRef<GtkApplicationWindow> window;
  std::optional<ObjectRef<GtkBox>> default_vbox;
  RedrawSender redraw_sender;
  WindowRequestSender request_sender;
  std::shared_ptr<WindowStateCells> cells;
  std::optional<Fullscreen> fullscreen;
  SizeConstraints size_constraints;
  std::optional<Theme> preferred_theme;
  ObjectRef<GtkCssProvider> css_provider;
};

// Creates the GTK window described by the two records and returns its handle.
// Main thread only (an error elsewhere). Ends by queuing `WireUpEvents`,
// `SkipTaskbar` and `BackgroundColor`, applied on a later main-loop turn.
[[nodiscard]] Result<std::unique_ptr<Window>> create_window(const EventLoopWindowTarget& target,
                                                            WindowAttributes attributes,
                                                            PlatformWindowAttributes platform);

// Sets the GTK geometry hints of `window` from `constraints`. Main thread.
void apply_size_constraints(GtkWindow* window, const SizeConstraints& constraints);

// Creates the state cells of `window` and connects the signal handlers that
// keep them current. `attributes` only gives the initial always-on-top value.
// Main thread.
[[nodiscard]] std::shared_ptr<WindowStateCells> connect_state_cells(
    GtkWindow* window, const WindowAttributes* attributes);

} // namespace vorn::window_system
