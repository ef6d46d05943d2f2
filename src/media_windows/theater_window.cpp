/*
 * Opens the application's own pop-out pages as viewer windows, one at a time, and controls the
 * picture-in-picture kind. open_theater_window checks the requested address against the main
 * window's origin, builds the window and, for picture-in-picture, puts a new PipViewerState in a
 * shared slot. control_stream_pip takes that state, posts run_pip_control to the main thread and
 * waits a limited time for its answer. Comparing states by pointer tells the posted step whether
 * the viewer it was meant for is still the current one. Window signals mark the state as closing
 * and empty the slot.
 */
#include "media_windows/theater_window.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <condition_variable>
#include <string>
#include <thread>

#include "records/breadcrumbs.h"
#include "vorn/core/log.h"
#include "vorn/core/whatwg_url.h"
#include "vorn/shell/assets.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop";
constexpr double kViewerWidth = 960;
constexpr double kViewerHeight = 540;

constexpr std::int64_t kViewerMinVisibleWidth = 100;
constexpr std::int64_t kViewerTitleBarRoom = 40;

// A close can use both waits one after the other: first for the answer, then for the window to
// disappear.
constexpr auto kPipControlWait = std::chrono::seconds(3);
constexpr auto kPipCloseWait = std::chrono::seconds(3);
constexpr auto kPipClosePoll = std::chrono::milliseconds(25);
constexpr std::string_view kPopoutPrefixes[] = {"dm-popout-", "portal-popout-", "chat-popout-", "theater-popout-"};

struct Viewer {
  std::string_view path;
  std::string_view label;
  std::string_view title;
  std::string_view kind;  // the word breadcrumbs use
  bool pip = false;
};

// A viewer added here also needs its label in the already-open test of open_theater_window, which
// names each label itself.
constexpr Viewer kViewers[] = {
    {"/theater-popout.html", kTheaterViewerLabel, "Vorn", "theater", false},
    {"/stream-pip.html", kStreamPipViewerLabel, "Vorn", "pip", true},
};

// The picture-in-picture viewer slot: the state of the viewer open now.
struct PipSlot {
  std::mutex mutex;
  PipViewerRef state;  // guarded by mutex
};

PipSlot& pip_slot() {
  static PipSlot slot;
  return slot;
}

void put_pip_viewer(PipViewerRef state) {
  std::lock_guard lock(pip_slot().mutex);
  pip_slot().state = std::move(state);
}

void mark_closing(const PipViewerRef& state) {
  std::lock_guard lock(state->mutex);
  state->closing = true;
}

// Watches a picture-in-picture viewer's window for the life of its state: a
// close request or the destruction marks the state closing; the destruction
// also empties the slot while it still holds this state.
void watch_pip_window(GtkWindow* window, const PipViewerRef& state) {
  // Both signal handlers share this heap copy. Only the destroy connection carries the function
  // that deletes it, so it is freed once, when that connection goes away. Giving the delete-event
  // connection a deleter too would free it twice.
  auto* held = new PipViewerRef(state);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     mark_closing(*static_cast<PipViewerRef*>(data));
                     // FALSE lets GTK carry on with the close; this handler only records that it
                     // has begun.
                     return FALSE;
                   }),
                   held);
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        const auto& ref = *static_cast<PipViewerRef*>(data);
        mark_closing(ref);
        std::lock_guard lock(pip_slot().mutex);
        if (pip_slot().state == ref) pip_slot().state.reset();
      }),
      held, +[](gpointer data, GClosure*) { delete static_cast<PipViewerRef*>(data); }, G_CONNECT_DEFAULT);
}

// "scheme://host" of a URL for the refusal record; both parts empty when it
// does not parse, the host part empty when it has none.
std::string origin_text(const core::Expected<core::whatwg::Url, std::string>& url) {
  if (!url) return "://";
  // The port is not included, so a refusal caused by the port alone records two equal texts.
  return url.value().scheme + "://" + url.value().host.value_or("");
}

// The viewer a request opens when it is the application's own pop-out page:
// the scheme, host and port of the main window's address, the exact path,
// no user information. Query and fragment do not count.
[[nodiscard]] const Viewer* viewer_for(const core::Expected<core::whatwg::Url, std::string>& requested,
                                       const core::whatwg::Url& owner) {
  if (!requested || requested.value().has_opaque_path) return nullptr;
  const core::whatwg::Url& url = requested.value();
  // Both hosts must be present, otherwise two addresses without a host would compare as equal.
  // Ports are compared as optionals, so a missing port matches only another missing port.
  const bool same_origin = url.scheme == owner.scheme && url.host && owner.host && *url.host == *owner.host &&
                           url.port == owner.port && url.username.empty() && url.password.empty();
  if (!same_origin) return nullptr;
  const std::string path = url.pathname();
  for (const auto& viewer : kViewers) {
    if (path == viewer.path) return &viewer;
  }
  return nullptr;
}

} // namespace

std::optional<std::string_view> viewer_label_for(std::string_view url, std::string_view owner_url) {
  auto owner = core::whatwg::parse(owner_url);
  if (!owner) return std::nullopt;
  const Viewer* viewer = viewer_for(core::whatwg::parse(url), owner.value());
  if (viewer == nullptr) return std::nullopt;
  // The label points into the constant viewer table, so it stays valid after both arguments are
  // gone.
  return viewer->label;
}

bool viewer_on_screen(int x, int y, unsigned width, const std::vector<shell::ScreenArea>& monitors) {
  const std::int64_t left = x;
  const std::int64_t right = left + width;
  for (const auto& monitor : monitors) {
    const std::int64_t m_left = monitor.x;
    const std::int64_t m_right = m_left + monitor.width;
    const std::int64_t m_top = monitor.y;
    const std::int64_t m_bottom = m_top + monitor.height;
    // Negative when the window and monitor do not meet. On a monitor 1920 wide starting at 0, a
    // 960-wide window at x 1850 overlaps by 70 and fails, while one at x 1800 overlaps by 120 and
    // passes. With a height of 1080, y may run from 0 to 1039, since 1040 + 40 is no longer below
    // 1080. One monitor has to meet both conditions.
    const std::int64_t overlap = std::min(right, m_right) - std::max(left, m_left);
    if (overlap >= kViewerMinVisibleWidth && m_top <= y && y + kViewerTitleBarRoom < m_bottom) return true;
  }
  return false;
}

namespace {

// A viewer that no monitor shows goes to the middle of one; nothing is
// moved when the window cannot be asked where it is.
void center_if_off_screen(const shell::WebviewWindow& window) {
  auto position = window.outer_position();
  auto size = window.outer_size();
  auto monitors = window.monitors();
  if (!position || !size || !monitors) return;
  if (!viewer_on_screen(position->first, position->second, size->first, *monitors)) (void)window.center();
}

} // namespace

shell::NewWindowResponse open_theater_window(const shell::App& app, const shell::NewWindowRequest& request) {
  const shell::NewWindowResponse deny{shell::NewWindowResponse::Kind::deny, std::nullopt};
  // The pages are the application's own only where the main window shows
  // them: its address is the origin a pop-out page must share.
  auto main_window = app.window("main");
  if (!main_window) {
    VORN_WARN(kLogTarget, kTheaterRefused, {"reason", "no main window"});
    return deny;
  }
  auto main_view = main_window->webview();
  const std::string owner_url = main_view ? main_view->url() : std::string();
  // A missing address is turned into a failed parse, so the single test below covers both cases.
  auto owner = owner_url.empty() ? core::Expected<core::whatwg::Url, std::string>(core::unexpected(std::string()))
                                 : core::whatwg::parse(owner_url);
  if (!owner) {
    VORN_WARN(kLogTarget, kTheaterRefused, {"reason", "main window has no url"});
    return deny;
  }
  const auto requested = core::whatwg::parse(request.url);
  const Viewer* viewer = viewer_for(requested, owner.value());
  if (viewer == nullptr) {
    VORN_WARN(kLogTarget, kTheaterRefusedNotOwnPage, {"requested", origin_text(requested)},
              {"owner", origin_text(owner)});
    return deny;
  }
  // One viewer at a time, of either kind.
  if (app.window(kTheaterViewerLabel) || app.window(kStreamPipViewerLabel)) {
    VORN_WARN(kLogTarget, kTheaterRefused, {"reason", kTheaterRefusedAlreadyOpen});
    return deny;
  }
  shell::WindowConfig config;
  config.label = std::string(viewer->label);
  config.url = request.url;
  config.title = std::string(viewer->title);
  config.width = kViewerWidth;
  config.height = kViewerHeight;
  config.min_width = viewer->pip ? 240 : 480;
  config.min_height = viewer->pip ? 135 : 320;
  if (viewer->pip) {
    config.decorations = false;
    config.always_on_top = true;
    config.skip_taskbar = true;
  }
  shell::CreateOptions options{request.opener};
  // The viewer shows only the page it was opened for; its own pop-ups are refused.
  options.handlers.navigation = [requested = request.url](const shell::Webview&, const shell::NavigationRequest& nav) {
    return nav.url == requested || nav.url == "about:blank";
  };
  options.handlers.new_window = [](const shell::NewWindowRequest&) {
    return shell::NewWindowResponse{shell::NewWindowResponse::Kind::deny, std::nullopt};
  };
  options.handlers.title = [](const shell::Webview& webview, const std::string& title) {
    if (auto window = webview.window()) (void)window->set_title(title);
  };
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  // Written before the build as well as after it, so a build that never returns leaves "building"
  // as its last trace.
  append_breadcrumb("pop-out " + std::string(viewer->kind) + ": building");
  shell::App handle = app;
  auto window = handle.create_window(config, options);
  append_breadcrumb("pop-out " + std::string(viewer->kind) + ": build " + (window ? "returned" : "failed") + " in " +
                    std::to_string(elapsed_ms()) + "ms");
  if (!window) {
    VORN_WARN(kLogTarget, "Could not open theater window", {"error", window.error()});
    return deny;
  }
  center_if_off_screen(*window);
  (void)window->unminimize();
  (void)window->show();
  if (viewer->pip) {
    // Each picture-in-picture window gets a new state although they all share one label. A control
    // request made for an earlier viewer therefore does not match this one.
    auto state = std::make_shared<PipViewerState>();
    if (GtkWindow* native = window->gtk_window()) watch_pip_window(native, state);
    put_pip_viewer(std::move(state));
  }
  append_breadcrumb("pop-out " + std::string(viewer->kind) + ": shown in " + std::to_string(elapsed_ms()) + "ms");
  return shell::NewWindowResponse{shell::NewWindowResponse::Kind::create, std::move(window).value()};
}

PipViewerRef current_pip_viewer() {
  std::lock_guard lock(pip_slot().mutex);
  // Returns a shared reference, so the caller's state stays alive after the slot is emptied.
  return pip_slot().state;
}

bool is_current_pip_viewer(const PipViewerRef& state) {
  const auto current = current_pip_viewer();
  // The null test matters when the slot is empty: a null state would otherwise equal the null slot
  // and count as current.
  return current != nullptr && current == state;
}

void run_pip_control(const shell::App& app, PipControlRequest request) {
  // A drag, show or follow whose caller has stopped waiting is skipped without an answer. A close
  // is carried out regardless, as its state is already marked closing.
  if (!request.close && request.still_waiting && !request.still_waiting()) return;
  auto window = app.window(kStreamPipViewerLabel);
  std::optional<std::string> answer;
  if (!is_current_pip_viewer(request.state) || !window) {
    // For a close, a viewer that is already gone is the wanted result, so the answer stays empty,
    // which means success.
    if (!request.close) answer = std::string(kViewerClosed);
  } else if (!request.close && [&] {
               // The lambda confines the lock to this read, so the state's mutex is free again
               // before any window call; destroying the window runs a handler that takes it. A
               // close skips this test because control_stream_pip has already set the flag on its
               // behalf.
               std::lock_guard lock(request.state->mutex);
               return request.state->closing;
             }()) {
    answer = std::string(kViewerClosing);
  } else if (request.action == "show" || request.action == "follow") {
    {
      std::lock_guard lock(request.state->mutex);
      // "follow" sets the flag and "show" clears it; both then get the unavailable text as their
      // answer.
      request.state->automatic = request.action == "follow";
    }
    answer = std::string(kAutomaticPipUnavailable);
  } else if (request.action == "drag") {
    if (auto dragged = window->start_dragging(); !dragged) answer = dragged.error();
  } else if (auto destroyed = window->destroy(); !destroyed) {
    // destroy() has already run in the condition above. That last branch takes whatever action is
    // not named earlier, which from control_stream_pip can only be a close.
    answer = destroyed.error();
  }
  if (request.answer) request.answer(std::move(answer));
}

namespace {

// The command's side of one main-thread step: the answer, or that the step
// was dropped without one.
struct PipReply {
  std::mutex mutex;
  std::condition_variable changed;
  // Cleared by the caller when it stops waiting; a step that starts later sees this through
  // still_waiting.
  bool waiting = true;
  bool answered = false;
  bool dropped = false;
  std::optional<std::string> answer;
};

// Marks the reply dropped when the posted step is destroyed without answering.
struct DropGuard {
  std::shared_ptr<PipReply> reply;
  explicit DropGuard(std::shared_ptr<PipReply> r) : reply(std::move(r)) {}
  // A copy would mark the reply dropped as soon as the first of the two was destroyed, so copying
  // is forbidden.
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    // The lock ends with the destructor's body, before the reply member is released, so the mutex
    // is not destroyed while locked.
    std::lock_guard lock(reply->mutex);
    if (!reply->answered) reply->dropped = true;
    reply->changed.notify_all();
  }
};

[[nodiscard]] bool pip_window_exists(const shell::App& app) {
  auto exists = app.run_on_main_thread_wait([app] { return app.window(kStreamPipViewerLabel).has_value(); });
  // A main thread that cannot answer is taken as the window still being there.
  return !exists || *exists;
}

} // namespace

// Blocks the calling thread while a step posted to the main thread does the work. Every success
// returns false, so callers learn the outcome from whether there is an error.
core::Expected<bool, std::string> control_stream_pip(const shell::App& app, std::string_view caller,
                                                     std::string_view action) {
  if (caller != "main") return core::unexpected(std::string(kOnlyMainControlsViewer));
  if (action == "probe-follow") return false;
  if (action != "drag" && action != "show" && action != "close" && action != "follow") {
    return core::unexpected(std::string(kInvalidPipAction));
  }
  const bool close = action == "close";
  const PipViewerRef state = current_pip_viewer();
  if (!state) {
    // Closing when nothing is open is a success; the other actions need a viewer.
    if (close) return false;
    return core::unexpected(std::string(kViewerClosed));
  }
  // Marked before the step is posted, so a drag or show already queued ahead of it finds the
  // viewer closing and leaves it alone.
  if (close) mark_closing(state);

  auto reply = std::make_shared<PipReply>();
  PipControlRequest request;
  request.action = std::string(action);
  request.close = close;
  request.state = state;
  // The reply is held by shared pointer because this function may time out and return while the
  // step is still queued.
  request.answer = [reply](std::optional<std::string> answer) {
    std::lock_guard lock(reply->mutex);
    if (reply->answered) return;
    reply->answered = true;
    reply->answer = std::move(answer);
    reply->changed.notify_all();
  };
  request.still_waiting = [reply] {
    std::lock_guard lock(reply->mutex);
    return reply->waiting;
  };
  // The guard sits behind a shared pointer so that copies of this callable share it. It reports a
  // drop only when the last copy is gone.
  app.run_on_main_thread([app, request = std::move(request), guard = std::make_shared<DropGuard>(reply)]() mutable {
    run_pip_control(app, std::move(request));
  });

  std::unique_lock lock(reply->mutex);
  // The predicate is checked before sleeping, so an answer given before this point is not missed,
  // and a spurious wake-up does not end the wait.
  const bool settled =
      reply->changed.wait_for(lock, kPipControlWait, [&] { return reply->answered || reply->dropped; });
  reply->waiting = false;
  if (!settled) return core::unexpected(std::string(kPipControlTimedOut));
  // Settled but not answered means the guard was destroyed first: the step was discarded or ended
  // without answering.
  if (!reply->answered) return core::unexpected(std::string(kPipControlCancelled));
  if (reply->answer) return core::unexpected(*reply->answer);
  // Must be released before the polling below. The guard's destructor takes this mutex on the main
  // thread, and pip_window_exists waits for that same thread, so keeping the lock could block
  // both.
  lock.unlock();
  if (!close) return false;

  // The destroy was asked for: wait until the window is gone or another viewer has come.
  const auto deadline = std::chrono::steady_clock::now() + kPipCloseWait;
  for (;;) {
    if (!pip_window_exists(app)) return false;
    // A new viewer reuses the label, so the window test alone could not tell that the old one is
    // gone; the differing state shows it.
    if (const auto current = current_pip_viewer(); current && current != state) return false;
    // Tested after the two checks, so the window is looked at once more after the last sleep. A
    // main thread that does not answer also ends here.
    if (std::chrono::steady_clock::now() >= deadline) return core::unexpected(std::string(kPipWindowDidNotClose));
    std::this_thread::sleep_for(kPipClosePoll);
  }
}

core::Expected<bool, std::string> set_theater_overlay(std::string_view caller, double opacity) {
  if (caller != "main") return core::unexpected(std::string(kOnlyMainControlsViewer));
  // Rejects NaN and both infinities. A finite opacity gets the unavailable error instead, whatever
  // its value.
  if (!std::isfinite(opacity)) return core::unexpected(std::string(kInvalidViewerOpacity));
  return core::unexpected(std::string(kViewerOverlaysUnavailable));
}

void close_popout_windows(const shell::App& app) {
  // Posted without waiting for the result, so windows may still be open when this function
  // returns.
  app.run_on_main_thread([app] {
    for (const auto& window : app.windows()) {
      const std::string& label = window.label();
      if (label == kStreamPipViewerLabel) {
        (void)window.destroy();
        // Skips the prefix test, so a destroyed window is not also asked to close.
        continue;
      }
      for (auto prefix : kPopoutPrefixes) {
        if (label.starts_with(prefix)) {
          (void)window.close();
          break;
        }
      }
    }
  });
}

} // namespace vorn
