#pragma once

// The child-window registry: secondary webview windows (the mini browsers, the
// Twitch windows) that sit over a rectangle of another window, their anchor.
// A tracked child is first drawn as a layer inside its anchor window: its web
// view moves into the anchor's overlay and is laid out there. A child that is
// not tracked, or whose anchor could not take it, stays a separate window that
// is moved over the anchor rectangle (a follower window).
//
// The registry names children by label only and asks the shell for windows
// when it needs them. Show, hide, focus and placement go through it first.
//
// Thread-safety: the operations taking the application run on the main thread
// (the shell's windows are main-thread objects); the registry map itself is
// behind a mutex, so the read-only look-ups may run anywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/core/expected.h"
#include "vorn/shell/app.h"

namespace vorn {

// A follower's rectangle in CSS pixels of the anchor window's page, x and y
// from the top-left corner of that page's viewport.
struct FollowerRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const FollowerRect&, const FollowerRect&) = default;
};

enum class ChildMount {
  layer,      // asked to be drawn, or drawn, as a layer inside `anchor`
  unmounted,  // was a layer; its anchor went away and the web view is back in its own window
  window,     // a separate window
};

struct ChildPlacement {
  std::string anchor;
  FollowerRect rect;
};

struct ChildWindowEntry {
  std::optional<ChildPlacement> placement;
  ChildMount mount = ChildMount::window;
  std::string anchor;  // the anchor of the layer (mount layer or unmounted)
  std::uint64_t generation = 0;
  bool visible = false;
};

using ChildResult = core::Expected<void, std::string>;

// The narrowest viewport the interface can report; narrower widths are noise.
inline constexpr double kMinViewportWidth = 100;
// Layer zoom is trusted only in this range.
inline constexpr double kMinLayerZoom = 0.2;
inline constexpr double kMaxLayerZoom = 5.0;

// The anchor names a page passes are its own choice, and every create or
// layout records one before the window is looked up: the widths kept are
// bounded by count (the least recently recorded anchor makes room) and by
// the length of a name, far above any window label's.
inline constexpr std::size_t kMaxViewportAnchors = 64;
inline constexpr std::size_t kMaxViewportAnchorBytes = 256;

// Keeps `viewport_w` as the anchor page's viewport width when it is finite and
// at least 100; otherwise nothing. The height is accepted and unused.
void record_viewport_width(std::string_view anchor, std::optional<double> viewport_w,
                           std::optional<double> viewport_h = std::nullopt);
[[nodiscard]] std::optional<double> viewport_width_for(std::string_view anchor);
// How many anchors have a width kept (for tests).
[[nodiscard]] std::size_t viewport_width_count();

// Registers `child` (a newly built window when `fresh`) and asks `anchor` to
// draw its web view as a layer. False when the anchor window does not exist;
// the child then stays a separate window.
bool track_child_window(const shell::App& app, const shell::WebviewWindow& child, std::string_view anchor,
                        bool fresh);
// Records the placement and lays the layer out; false, with nothing recorded,
// when the child is not registered or is a separate window (the caller then
// calls set_child_window_bounds).
bool update_child_window(const shell::App& app, const shell::WebviewWindow& child, std::string_view anchor,
                         const FollowerRect& rect);
// Moves and sizes the child's own window over the anchor rectangle.
// "anchor window '{label}' not found" without an anchor window.
ChildResult set_child_window_bounds(const shell::App& app, std::string_view anchor, const shell::WebviewWindow& child,
                                    const FollowerRect& rect);
ChildResult finish_child_window(const shell::App& app, std::string_view anchor, const shell::WebviewWindow& child,
                                const FollowerRect& rect);
ChildResult show_child_window(const shell::App& app, const shell::WebviewWindow& child);
ChildResult hide_child_window(const shell::App& app, const shell::WebviewWindow& child);
// Keyboard focus to the layer's web view, else to the window.
ChildResult focus_child_window(const shell::App& app, const shell::WebviewWindow& child);

// For the layer code: a child its anchor could not take becomes a separate
// window, unless a newer track_child_window has run for it since.
std::optional<std::pair<std::optional<ChildPlacement>, bool>> demote_child_to_window(std::string_view label,
                                                                                     std::uint64_t generation);
void mark_child_unmounted(std::string_view label, std::string_view anchor);

[[nodiscard]] std::optional<ChildWindowEntry> child_window_entry(std::string_view label);

// The physical window rectangle of a follower: the anchor's content-area
// position plus x·k and y·k (k the anchor's scale), size w·k by h·k, at least
// 1; truncated toward zero and saturated; NaN gives 0.
struct FollowerBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  friend bool operator==(const FollowerBounds&, const FollowerBounds&) = default;
};
[[nodiscard]] FollowerBounds follower_bounds(std::int32_t anchor_x, std::int32_t anchor_y, double scale,
                                             const FollowerRect& rect);
// The layer's rectangle inside the anchor, in GTK logical pixels.
struct LayerBounds {
  int x = 0;
  int y = 0;
  int width = 1;
  int height = 1;
  friend bool operator==(const LayerBounds&, const LayerBounds&) = default;
};
[[nodiscard]] LayerBounds layer_bounds(const FollowerRect& rect, int host_width, std::optional<double> viewport_width);

// Whether the GTK widget sits directly in a window: no parent, no grandparent,
// or a grandparent that is a GtkWindow. Main thread.
[[nodiscard]] bool widget_in_window(GtkWidget* widget);

} // namespace vorn
