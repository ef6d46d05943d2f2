#pragma once

// Handles to the shell's windows and webviews. A handle is a weak reference: it is cheap to
// copy, its labels can be read on any thread, and every other method must be called on the
// main thread and answers an error once the window or webview is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "vorn/shell/result.h"

namespace vorn::shell {

namespace detail {
struct WebviewRecord;
struct WindowRecord;
} // namespace detail

class WebviewWindow;

// A monitor's rectangle on the screen, in physical pixels.
struct ScreenArea {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  friend bool operator==(const ScreenArea&, const ScreenArea&) = default;
};

class Webview {
 public:
  Webview() = default;
  explicit Webview(const std::shared_ptr<detail::WebviewRecord>& record);

  [[nodiscard]] bool alive() const;
  [[nodiscard]] const std::string& label() const { return label_; }
  // The label of the window that holds this webview.
  [[nodiscard]] const std::string& window_label() const { return window_label_; }

  // The page's current URL, empty when gone or nothing is loaded.
  [[nodiscard]] std::string url() const;
  // How many page loads have begun in this webview (counted when a load
  // starts, before the page-load hooks run); none when it is gone. Any thread.
  [[nodiscard]] std::optional<std::uint64_t> page_loads() const;
  // An absolute URL, or a path inside the application's own origin.
  Result<void> navigate(const std::string& url) const;
  Result<void> reload() const;
  // Runs a script in the page's main world; its result is dropped.
  Result<void> eval(const std::string& script) const;
  Result<void> set_devtools_enabled(bool enabled) const;
  // Closes a child webview, or the window of a window's own webview.
  Result<void> close() const;
  [[nodiscard]] std::optional<WebviewWindow> window() const;
  // Null when gone. Borrowed: do not unref.
  [[nodiscard]] WebKitWebView* native() const;

 private:
  std::weak_ptr<detail::WebviewRecord> record_;
  std::string label_;
  std::string window_label_;
};

class WebviewWindow {
 public:
  WebviewWindow() = default;
  explicit WebviewWindow(const std::shared_ptr<detail::WindowRecord>& record);

  [[nodiscard]] bool alive() const;
  [[nodiscard]] const std::string& label() const { return label_; }

  Result<void> show() const;
  Result<void> hide() const;
  // An ordinary close request: the window-event hook sees it and may prevent it.
  Result<void> close() const;
  // Destroys the window without asking the hook.
  Result<void> destroy() const;
  // Starts moving the window with the pointer, from where the pointer is now.
  Result<void> start_dragging() const;
  Result<void> set_focus() const;
  Result<void> set_title(const std::string& title) const;
  Result<void> set_size(int width, int height) const;
  // The window's position on the screen and its content-area size, both in physical pixels.
  Result<void> set_position(int x, int y) const;
  Result<void> set_physical_size(unsigned width, unsigned height) const;
  // The content area's top-left corner on the screen, in physical pixels.
  [[nodiscard]] Result<std::pair<int, int>> inner_position() const;
  [[nodiscard]] Result<double> scale_factor() const;
  // The frame's top-left corner on the screen, and the content area's size, in physical pixels.
  [[nodiscard]] Result<std::pair<int, int>> outer_position() const;
  [[nodiscard]] Result<std::pair<unsigned, unsigned>> inner_size() const;
  // The frame's size (the content area's when the window has no frame yet), in physical pixels.
  [[nodiscard]] Result<std::pair<unsigned, unsigned>> outer_size() const;
  Result<void> set_resizable(bool resizable) const;
  [[nodiscard]] Result<bool> is_visible() const;
  [[nodiscard]] Result<bool> is_focused() const;
  // As the window system last reported the window's state.
  [[nodiscard]] Result<bool> is_minimized() const;
  [[nodiscard]] Result<bool> is_fullscreen() const;
  Result<void> set_fullscreen(bool fullscreen) const;
  Result<void> unminimize() const;
  // Moves the window to the middle of the monitor it is on (the primary one when on none).
  Result<void> center() const;
  // The monitors of the window's display, in their index order.
  [[nodiscard]] Result<std::vector<ScreenArea>> monitors() const;
  // The webview made with the window (its label is the window's label).
  [[nodiscard]] std::optional<Webview> webview() const;
  // Null when gone. Borrowed: do not unref.
  [[nodiscard]] GtkWindow* gtk_window() const;

 private:
  std::weak_ptr<detail::WindowRecord> record_;
  std::string label_;
};

} // namespace vorn::shell
