#pragma once

// Makes the GTK window that holds a webview window, and reports its events to the
// window-event hook. Main thread.

#include <memory>

#include <gtk/gtk.h>

#include "vorn/shell/app.h"
#include "vorn/shell/result.h"
#include "vorn/shell/window_config.h"

#include "vorn/window_system/event_loop.h"
#include "vorn/window_system/window.h"

namespace vorn::shell::detail {

struct AppCore;

struct NativeWindow {
  GtkWindow* window = nullptr;  // a new reference
  GtkBox* container = nullptr;  // borrowed: the box the webview goes into
  std::shared_ptr<window_system::Window> handle;
};

[[nodiscard]] Result<NativeWindow> create_native_window(AppCore& core, const WindowConfig& config);

struct WindowRecord;
// Feeds the window's GTK signals to the window-event hook and forgets the window and its
// webviews when it is destroyed.
void connect_window_signals(AppCore& core, const std::shared_ptr<WindowRecord>& window);
// Runs the window-event hook; for a close request that nobody prevented, destroys the window.
void dispatch_window_event(AppCore& core, const std::shared_ptr<WindowRecord>& window, WindowEvent& event);
// Maps an event-loop window event to the window-event hook.
void dispatch_loop_window_event(AppCore& core, window_system::WindowId id, const window_system::WindowEvent& event);
// Drops the records of a destroyed window and of its webviews.
void forget_window(AppCore& core, const std::shared_ptr<WindowRecord>& window);

} // namespace vorn::shell::detail
