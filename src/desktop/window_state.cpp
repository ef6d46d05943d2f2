#include "desktop/window_state.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn/core/threads.h"
#include "vorn/core/files.h"
#include "vorn/core/log.h"
#include "vorn/shell/window_state_plugin.h"

namespace vorn {

namespace {

constexpr const char* kLogTarget = "vorn_desktop";
constexpr std::string_view kNotRunningText = "The application is not running";

} // namespace

bool is_tracked_window_label(std::string_view label) {
  return label == "main" || label == "stream-pip-viewer" || label == "theater-popout-viewer" ||
         label.starts_with("dm-popout-") || label.starts_with("chat-popout-");
}

WindowStateFlags registration_window_state_flags(CollapseRestartWindow collapse) {
  WindowStateFlags flags;
  flags.visible = collapse == CollapseRestartWindow::kNone;
  return flags;
}

WindowStateMap read_window_state_file(const std::filesystem::path& path) {
  const auto bytes = core::read_whole_file(path);
  if (!bytes) {
    return {};
  }
  auto states = core::json_read<WindowStateMap>(bytes.value());
  if (!states) {
    return {};
  }
  WindowStateMap tracked;
  for (auto& [label, record] : states.value()) {
    if (is_tracked_window_label(label)) {
      tracked.emplace(label, record);
    }
  }
  return tracked;
}

core::Expected<void, std::string> write_window_state_file(const std::filesystem::path& path,
                                                          const WindowStateMap& states) {
  const auto text = core::json_dump(states);
  if (!text) {
    return core::unexpected(text.error());
  }
  return core::replace_file(path, text.value());
}

WindowStateRecord merge_window_state(const WindowStateRecord* saved, const WindowStateRecord& observed,
                                     WindowStateFlags flags) {
  if (saved == nullptr) {
    return observed;
  }
  WindowStateRecord merged = *saved;
  if (flags.size) {
    merged.width = observed.width;
    merged.height = observed.height;
  }
  if (flags.position) {
    merged.x = observed.x;
    merged.y = observed.y;
  }
  if (flags.maximized) merged.maximized = observed.maximized;
  if (flags.visible) merged.visible = observed.visible;
  return merged;
}

core::Expected<void, std::string> save_window_states(const std::filesystem::path& path,
                                                     const WindowStateMap& observed,
                                                     WindowStateFlags flags) {
  WindowStateMap states = read_window_state_file(path);
  for (const auto& [label, record] : observed) {
    if (!is_tracked_window_label(label)) continue;
    const auto it = states.find(label);
    states.insert_or_assign(label, merge_window_state(it == states.end() ? nullptr : &it->second, record, flags));
  }
  return write_window_state_file(path, states);
}

std::shared_ptr<WindowStateSaveScheduler> WindowStateSaveScheduler::create(
    core::Clock& clock, const std::atomic<bool>& bounds_checked, Hooks hooks) {
  return std::shared_ptr<WindowStateSaveScheduler>(
      new WindowStateSaveScheduler(clock, bounds_checked, std::move(hooks)));
}

WindowStateSaveScheduler::WindowStateSaveScheduler(core::Clock& clock, const std::atomic<bool>& bounds_checked,
                                                   Hooks hooks)
    : clock_(clock), bounds_checked_(bounds_checked), hooks_(std::move(hooks)) {
  if (!hooks_.start_thread) {
    hooks_.start_thread = start_named_detached_thread;
  }
}

void WindowStateSaveScheduler::schedule() {
  if (!bounds_checked_.load()) {
    return;
  }
  if (pending_.exchange(true)) {
    return;
  }
  // The wait counts from this event, whenever the thread gets to run.
  const auto deadline = clock_.now() + kWindowStateSaveDelay;
  auto self = shared_from_this();
  if (!hooks_.start_thread(kWindowStateThreadName, [self, deadline] { self->wait_and_post(deadline); })) {
    pending_.store(false);
  }
}

void WindowStateSaveScheduler::wait_and_post(core::Clock::time_point deadline) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, clock_.sleep_until(deadline), boost::asio::detached);
  io.run();

  auto self = shared_from_this();
  const auto posted = hooks_.post_to_main([self] { self->save_now(); });
  if (!posted) {
    pending_.store(false);
    VORN_DEBUG(kLogTarget, "Window state save not dispatched", {"error", posted.error()});
  }
}

void WindowStateSaveScheduler::save_now() {
  const auto saved = hooks_.save_all();
  pending_.store(false);
  if (!saved) {
    VORN_DEBUG(kLogTarget, "Window state not saved", {"error", saved.error()});
  }
}

core::Expected<std::filesystem::path, std::string> window_state_path(const shell::PathResolver& paths) {
  auto dir = paths.app_config_dir();
  if (!dir) return core::unexpected(dir.error());
  return dir.value() / kWindowStateFileName;
}

WindowStateMap observe_window_states(const shell::App& app) {
  WindowStateMap observed;
  for (const auto& window : app.windows()) {
    if (!is_tracked_window_label(window.label())) continue;
    GtkWindow* gtk = window.gtk_window();
    if (gtk == nullptr) continue;
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    gtk_window_get_size(gtk, &width, &height);
    gtk_window_get_position(gtk, &x, &y);
    WindowStateRecord record;
    record.width = static_cast<std::uint32_t>(std::max(width, 0));
    record.height = static_cast<std::uint32_t>(std::max(height, 0));
    record.x = x;
    record.y = y;
    record.maximized = gtk_window_is_maximized(gtk) != FALSE;
    record.visible = gtk_widget_get_visible(GTK_WIDGET(gtk)) != FALSE;
    observed.emplace(window.label(), record);
  }
  return observed;
}

core::Expected<void, std::string> save_all_window_states(const shell::App& app, WindowStateFlags flags) {
  auto path = window_state_path(app.path());
  if (!path) return core::unexpected(path.error());
  return save_window_states(path.value(), observe_window_states(app), flags);
}

void apply_window_state(const shell::WebviewWindow& window, const WindowStateRecord& saved,
                        WindowStateFlags flags) {
  GtkWindow* gtk = window.gtk_window();
  if (gtk == nullptr) return;
  // GTK refuses a zero size; such a record carries no size.
  if (flags.size && saved.width > 0 && saved.height > 0) {
    gtk_window_resize(gtk, static_cast<int>(std::min<std::uint32_t>(saved.width, G_MAXINT)),
                      static_cast<int>(std::min<std::uint32_t>(saved.height, G_MAXINT)));
  }
  if (flags.position) gtk_window_move(gtk, saved.x, saved.y);
  if (flags.maximized && saved.maximized) gtk_window_maximize(gtk);
  if (flags.visible && saved.visible) (void)window.show();
}

bool restore_window_state(const shell::WebviewWindow& window, const std::filesystem::path& file,
                          WindowStateFlags flags) {
  const WindowStateMap saved = read_window_state_file(file);
  const auto it = saved.find(window.label());
  if (it == saved.end()) return false;
  apply_window_state(window, it->second, flags);
  return true;
}

shell::Plugin make_window_state_plugin(WindowStateFlags flags, shell::PathResolver paths) {
  shell::WindowStateHooks hooks;
  hooks.filter = is_tracked_window_label;
  hooks.restore = [flags, paths](const shell::WebviewWindow& window) {
    auto file = window_state_path(paths);
    if (!file) return;
    (void)restore_window_state(window, file.value(), flags);
  };
  hooks.save_all = [flags, paths](const shell::App& app) {
    auto file = window_state_path(paths);
    if (!file) return;
    (void)save_window_states(file.value(), observe_window_states(app), flags);
  };
  return shell::window_state_plugin(std::move(hooks));
}

std::shared_ptr<WindowStateSaveScheduler> make_window_state_saves(
    AppSource app, core::ClockPtr clock, const std::atomic<bool>& bounds_checked,
    std::function<bool(const char* name, std::function<void()> body)> start_thread) {
  WindowStateSaveScheduler::Hooks hooks;
  hooks.post_to_main = [app](std::function<void()> task) -> core::Expected<void, std::string> {
    auto running = app();
    if (!running) return core::unexpected(std::string(kNotRunningText));
    running->run_on_main_thread(std::move(task));
    return {};
  };
  // Holds the clock for as long as the scheduler lives.
  hooks.save_all = [app, clock]() -> core::Expected<void, std::string> {
    auto running = app();
    if (!running) return core::unexpected(std::string(kNotRunningText));
    return save_all_window_states(*running, kAllWindowStateFlags);
  };
  hooks.start_thread = std::move(start_thread);
  return WindowStateSaveScheduler::create(*clock, bounds_checked, std::move(hooks));
}

} // namespace vorn
