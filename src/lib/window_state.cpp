/*
 * Keeps the placement of known windows in a JSON file, merging new observations into what is
 * already stored. The scheduler turns a burst of window events into one save: schedule() takes the
 * pending flag and starts a thread, the thread waits out the delay and posts to the main thread,
 * and save_now() saves and releases the flag. Thread and posted task each hold a shared pointer,
 * so the scheduler lives until they are done.
 */
#include "lib/window_state.h"

#include <pthread.h>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/startup_files.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

constexpr const char* kLogTarget = "vorn_desktop";

} // namespace

bool is_tracked_window_label(std::string_view label) {
  return label == "main" || label == "stream-pip-viewer" || label == "theater-popout-viewer" ||
         label.starts_with("dm-popout-") || label.starts_with("chat-popout-");
}

// Visibility counts only in a normal start. After a collapse restart the flag is off, and
// merge_window_state with such flags keeps the saved value.
WindowStateFlags registration_window_state_flags(CollapseRestartWindow collapse) {
  WindowStateFlags flags;
  flags.visible = collapse == CollapseRestartWindow::kNone;
  return flags;
}

// A missing, unreadable or unparsable file counts as no saved state. Records under untracked
// labels are dropped here, so the next save removes them from the file.
WindowStateMap read_window_state_file(const std::filesystem::path& path) {
  const auto bytes = read_whole_file(path);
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
  return replace_file(path, text.value());
}

// With only `size` set, a saved 800 wide window at x 10 observed as 900 wide at x 50 becomes 900
// wide at x 10. Without a saved record the flags do not matter.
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
  // Starting from the file keeps the records of windows that are not open now.
  WindowStateMap states = read_window_state_file(path);
  for (const auto& [label, record] : observed) {
    if (!is_tracked_window_label(label)) continue;
    const auto it = states.find(label);
    states.insert_or_assign(label, merge_window_state(it == states.end() ? nullptr : &it->second, record, flags));
  }
  return write_window_state_file(path, states);
}

// False means that `body` will never run. `name` is captured as a bare pointer and must stay valid
// until the new thread has read it.
bool start_named_detached_thread(const char* name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name);
      body();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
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
  // The exchange lets one caller through; the others rely on the save already pending.
  if (pending_.exchange(true)) {
    return;
  }
  // The wait counts from this event, whenever the thread gets to run.
  const auto deadline = clock_.now() + kWindowStateSaveDelay;
  auto self = shared_from_this();
  if (!hooks_.start_thread(kWindowStateThreadName, [self, deadline] { self->wait_and_post(deadline); })) {
    // Without this release no later event could schedule a save.
    pending_.store(false);
  }
}

void WindowStateSaveScheduler::wait_and_post(core::Clock::time_point deadline) {
  // A private io_context drives just the sleep: run() returns once the deadline has passed.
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
  // Released after a failed save too, so the next event can try again.
  pending_.store(false);
  if (!saved) {
    VORN_DEBUG(kLogTarget, "Window state not saved", {"error", saved.error()});
  }
}

} // namespace vorn
