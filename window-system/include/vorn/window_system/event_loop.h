#pragma once

// The event loop: owns the GTK main loop of the process.
//
// The window shell creates exactly one `EventLoop` on the main thread before it
// opens any window, creates windows against its `EventLoopWindowTarget`, and
// then hands it one handler with `run_event_loop`, which never returns: when the
// handler sets `loop_mode::Exit`, the process exits with that code.
//
// Every `LoopEvent` reaches the handler on the main thread, one at a time. A
// pass starts (`PassStarted`), then the queued events are delivered in arrival
// order, then `QueueDrained`, at most one `Redraw`, and `RedrawsDone`. Between
// two deliveries GTK runs one main-loop iteration; under `Wait` / `WaitUntil`
// the loop sleeps inside GLib while nothing is queued.
//
// Other threads reach the handler only through an `EventLoopProxy`
// (`send_user_event`) and change windows only through window requests.

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/window_system/channel.h"
#include "vorn/window_system/device.h"
#include "vorn/window_system/keyboard.h"
#include "vorn/window_system/monitor.h"
#include "vorn/window_system/object_ref.h"
#include "vorn/window_system/result.h"
#include "vorn/window_system/theme.h"
#include "vorn/window_system/window_request.h"

namespace vorn::window_system {

// A reading of the monotonic clock.
using Instant = std::chrono::steady_clock::time_point;

// The application's value carried by a `UserEvent`: any move-only or copyable
// type, moved in by the sender and moved out unchanged by the handler. Any thread.
class UserPayload {
 public:
  UserPayload() = default;
  template <class T, class D = std::decay_t<T>>
    requires(!std::is_same_v<D, UserPayload>)
  explicit UserPayload(T&& value) : holder_(std::make_unique<Holder<D>>(std::forward<T>(value))) {}

  [[nodiscard]] bool has_value() const noexcept { return holder_ != nullptr; }
  template <class T>
  [[nodiscard]] bool holds() const noexcept {
    return holder_ != nullptr && holder_->type() == typeid(T);
  }
  // The value when it is a T, else null.
  template <class T>
  [[nodiscard]] T* get() noexcept {
    return holds<T>() ? &static_cast<Holder<T>*>(holder_.get())->value : nullptr;
  }
  template <class T>
  [[nodiscard]] const T* get() const noexcept {
    return holds<T>() ? &static_cast<const Holder<T>*>(holder_.get())->value : nullptr;
  }
  // Moves the value out when it is a T (leaving the payload empty), else nothing.
  template <class T>
  [[nodiscard]] std::optional<T> take() {
    T* value = get<T>();
    if (value == nullptr) return std::nullopt;
    std::optional<T> taken(std::move(*value));
    holder_.reset();
    return taken;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    [[nodiscard]] virtual const std::type_info& type() const noexcept = 0;
  };
  template <class T>
  struct Holder final : Base {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    [[nodiscard]] const std::type_info& type() const noexcept override { return typeid(T); }
    T value;
  };

  std::unique_ptr<Base> holder_;
};

struct MouseButton {
  enum class Kind : std::uint8_t { Left, Right, Middle, Other };
  Kind kind = Kind::Left;
  std::uint16_t number = 0;  // the GDK button number, for Other
  friend constexpr bool operator==(const MouseButton&, const MouseButton&) = default;
};

enum class ScrollPhase : std::uint8_t { Moved, Ended };

// What happens to a window, produced by GTK signal handlers on the main thread.
namespace window_event {
struct WindowClose {};
struct WindowDestroyed {};
struct WindowMoved { PhysicalPosition<std::int32_t> position; };
struct WindowResized { PhysicalSize<std::uint32_t> size; };
struct WindowFocus { bool focused = false; };
struct CursorEntered {};
struct CursorLeft {};
struct CursorMoved { PhysicalPosition<double> position; Modifiers modifiers = Modifiers::Empty; };
struct MouseInput {
  ElementState state = ElementState::Pressed;
  MouseButton button;
  Modifiers modifiers = Modifiers::Empty;
};
// Deltas in lines; a discrete wheel step carries zero deltas.
struct Scroll { float delta_x = 0; float delta_y = 0; ScrollPhase phase = ScrollPhase::Moved; Modifiers modifiers = Modifiers::Empty; };
struct ReceivedImeText { std::string text; };
struct ThemeChanged { Theme theme = Theme::Light; };
struct ModifiersChanged { Modifiers modifiers = Modifiers::Empty; };
struct Keyboard { KeyboardEvent event; bool is_synthetic = false; };
} // namespace window_event

using WindowEvent = std::variant<
    window_event::WindowClose, window_event::WindowDestroyed, window_event::WindowMoved,
    window_event::WindowResized, window_event::WindowFocus, window_event::CursorEntered,
    window_event::CursorLeft, window_event::CursorMoved, window_event::MouseInput,
    window_event::Scroll, window_event::ReceivedImeText, window_event::ThemeChanged,
    window_event::ModifiersChanged, window_event::Keyboard>;

// Why a pass started.
namespace pass_cause {
struct Init {};
struct Poll {};
struct WaitCancelled { Instant start; std::optional<Instant> deadline; };
struct DeadlineReached { Instant start; Instant deadline; };
} // namespace pass_cause
using PassCause = std::variant<pass_cause::Init, pass_cause::Poll, pass_cause::WaitCancelled,
                               pass_cause::DeadlineReached>;

namespace loop_event {
struct PassStarted { PassCause cause; };
struct WindowEvent { WindowId window_id = 0; window_system::WindowEvent event; };
struct DeviceEvent { DeviceId device_id = kPseudoDeviceId; window_system::DeviceEvent event; };
struct UserEvent { UserPayload payload; };
struct QueueDrained {};
struct Redraw { WindowId window_id = 0; };
struct RedrawsDone {};
struct LoopEnding {};
} // namespace loop_event

using LoopEvent = std::variant<loop_event::PassStarted, loop_event::WindowEvent,
                               loop_event::DeviceEvent, loop_event::UserEvent,
                               loop_event::QueueDrained, loop_event::Redraw,
                               loop_event::RedrawsDone, loop_event::LoopEnding>;

// How the loop goes on after the handler returns; starts as Poll.
namespace loop_mode {
struct Poll {};
struct Wait {};
struct WaitUntil { Instant deadline; };
struct Exit { std::int32_t code = 0; };
} // namespace loop_mode
using LoopMode = std::variant<loop_mode::Poll, loop_mode::Wait, loop_mode::WaitUntil, loop_mode::Exit>;

using EventSender = Sender<LoopEvent>;
using RedrawSender = Sender<WindowId>;

// What the handler and window creation see of the loop. Lives on the main
// thread; its operations run there and answer an error on any other thread.
class EventLoopWindowTarget {
 public:
  EventLoopWindowTarget(RedrawSender redraw_sender, ObjectRef<GdkDisplay> display,
                        ObjectRef<GtkApplication> application,
                        WindowRequestSender window_request_sender, bool is_wayland);

  // The pointer's position in physical pixels; (0, 0) on Wayland; an error
  // without a default display, seat or pointer.
  [[nodiscard]] Result<PhysicalPosition<double>> cursor_position() const;
  [[nodiscard]] Result<std::optional<MonitorHandle>> primary_monitor() const;
  [[nodiscard]] Result<std::vector<MonitorHandle>> available_monitors() const;
  // x, y in GDK screen coordinates, passed on unconverted.
  [[nodiscard]] Result<std::optional<MonitorHandle>> monitor_from_point(double x, double y) const;
  // Queues `SetTheme` for the whole application (none follows the desktop).
  // Any thread; a closed request channel only logs.
  void set_application_theme(std::optional<Theme> theme) const;

  [[nodiscard]] const RedrawSender& redraw_sender() const noexcept { return redraw_sender_; }
  [[nodiscard]] const WindowRequestSender& window_request_sender() const noexcept {
    return window_request_sender_;
  }
  [[nodiscard]] GdkDisplay* display() const noexcept { return display_.get(); }
  [[nodiscard]] GtkApplication* application() const noexcept { return application_.get(); }
  [[nodiscard]] bool is_wayland() const noexcept { return is_wayland_; }
  // Ids of the windows created so far (main thread; kept by window creation).
  [[nodiscard]] std::set<WindowId>& live_window_ids() const noexcept { return *live_window_ids_; }

 private:
  RedrawSender redraw_sender_;
  ObjectRef<GdkDisplay> display_;
  ObjectRef<GtkApplication> application_;
  std::shared_ptr<std::set<WindowId>> live_window_ids_;
  WindowRequestSender window_request_sender_;
  bool is_wayland_;
};

// A failed `send_user_event`: the loop is gone; the payload comes back.
struct EventLoopClosed {
  UserPayload payload;
};

// Hands values from any thread to the handler on the main thread, waking a
// sleeping loop. Copies share the same loop. Any thread, also the main thread.
class EventLoopProxy {
 public:
  explicit EventLoopProxy(EventSender sender) : sender_(std::move(sender)) {}

  // Queues `payload` as a `UserEvent` and wakes the main context. Never blocks.
  // Payloads from one thread arrive in sending order. Fails, returning the
  // payload, only when the event loop no longer exists.
  Result<void, EventLoopClosed> send_user_event(UserPayload payload) const;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, UserPayload>)
  Result<void, EventLoopClosed> send_user_event(T&& value) const {
    return send_user_event(UserPayload(std::forward<T>(value)));
  }

 private:
  EventSender sender_;
};

using EventHandler = std::function<void(LoopEvent, const EventLoopWindowTarget&, LoopMode&)>;

class EventLoop;

// Creates the loop: initialises GTK, registers the GtkApplication (under
// `application_id` when given, so that a second process becomes a remote
// instance) and attaches the window request handling. Must run on the main
// thread unless `any_thread` is set. Every failure stops the process.
[[nodiscard]] EventLoop create_event_loop(std::optional<std::string> application_id = std::nullopt,
                                          bool any_thread = false);

// Runs the loop with `handler` until it sets Exit, then exits the process with
// that code: 1 without a delivery when another thread owns the main context,
// 0 without a delivery for a remote instance of the application id.
[[noreturn]] void run_event_loop(EventLoop loop, EventHandler handler);

// The one event loop of the process. Created and run on the main thread.
// Dropping it without running closes its channels: proxy sends then fail with
// `EventLoopClosed` and window request sends fail.
class EventLoop {
 public:
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;
  ~EventLoop();

  [[nodiscard]] const EventLoopWindowTarget& window_target() const noexcept;
  [[nodiscard]] EventLoopProxy create_proxy() const;

  struct Impl;

 private:
  explicit EventLoop(std::unique_ptr<Impl> impl);
  friend EventLoop create_event_loop(std::optional<std::string> application_id, bool any_thread);
  friend void run_event_loop(EventLoop loop, EventHandler handler);

  std::unique_ptr<Impl> impl_;
};

// What the key handlers of one window need to report keys.
struct KeyState {
  EventSender sender;
  WindowId window_id = 0;
};

// Reports a GDK key event of a window: `ModifiersChanged` first when the key
// is a modifier key (the empty set on release), then `Keyboard`. Takes
// ownership of `event_copy` (a `gdk_event_copy`) and frees it. Main thread.
void handle_key(const KeyState& state, GdkEvent* event_copy, bool released);

} // namespace vorn::window_system
