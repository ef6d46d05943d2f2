#include "vorn/window_system/event_loop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_loop_internal.h"
#include "internal.h"
#include "vorn/window_system/portal.h"

namespace vorn::window_system {
namespace {

using detail::LogTarget;

constexpr const char* kWrongThreadMessage =
    "Initializing the event loop outside of the main thread is a significant cross-platform "
    "compatibility hazard. If you really, absolutely need to create an EventLoop on a different "
    "thread, please use the `EventLoopExtUnix::{}` function.";
constexpr const char* kGtkInitFailed = "Failed to initialize gtk backend!";
constexpr const char* kNoDisplay =
    "GdkDisplay not found. This usually means `gkt_init` hasn't called yet.";

enum class Backend { Wayland, X11, Other };

Backend display_backend(GdkDisplay* display) {
  const std::string_view name = G_OBJECT_TYPE_NAME(display);
  if (name == "GdkWaylandDisplay") return Backend::Wayland;
  if (name == "GdkX11Display") return Backend::X11;
  if (name == "GdkWin32Display" || name == "GdkQuartzDisplay" || name == "GdkBroadwayDisplay") {
    return Backend::Other;
  }
  detail::fatal(std::string("Unknown GDK display back-end: ") + std::string(name));
}

void on_activate(GApplication*, gpointer data) {
  const auto& sender = *static_cast<EventSender*>(data);
  if (auto sent = sender.send(loop_event::PassStarted{pass_cause::Init{}}); !sent) {
    detail::log_warn(LogTarget::EventLoop, "Failed to send init event to event channel: {}",
                     sent.error().message);
  }
}

template <class T>
void delete_boxed(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

bool forward_device_event(const EventSender& sender, const std::atomic<bool>& run_flag,
                          DeviceEvent&& event) {
  if (auto sent = sender.send(loop_event::DeviceEvent{kPseudoDeviceId, std::move(event)}); !sent) {
    detail::log_warn(LogTarget::EventLoop, "Fail to send device event to event channel: {}",
                     sent.error().message);
  }
  return run_flag.load();
}

} // namespace

struct EventLoop::Impl {
  EventLoopWindowTarget target;
  EventSender event_sender;
  Receiver<LoopEvent> event_receiver;
  Receiver<WindowId> redraw_receiver;
  ContextReceiver<WindowRequestItem> request_receiver;
  std::shared_ptr<std::atomic<bool>> device_run_flag;  // X11 only
  // Threads that only a running loop needs. A second instance hands its start
  // over and exits before its loop runs, so it never starts them: a detached
  // thread still running while exit() tears the process down can crash it.
  std::vector<std::function<void()>> start_with_loop;
};

EventLoopWindowTarget::EventLoopWindowTarget(RedrawSender redraw_sender,
                                             ObjectRef<GdkDisplay> display,
                                             ObjectRef<GtkApplication> application,
                                             WindowRequestSender window_request_sender,
                                             bool is_wayland)
    : redraw_sender_(std::move(redraw_sender)),
      display_(std::move(display)),
      application_(std::move(application)),
      live_window_ids_(std::make_shared<std::set<WindowId>>()),
      window_request_sender_(std::move(window_request_sender)),
      is_wayland_(is_wayland) {}

Result<PhysicalPosition<double>> EventLoopWindowTarget::cursor_position() const {
  if (is_wayland_) return PhysicalPosition<double>{0.0, 0.0};
  if (auto status = detail::require_main_thread("cursor_position"); !status) return status.error();
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return Error{"no default display"};
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (seat == nullptr) return Error{"no default seat"};
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  if (pointer == nullptr) return Error{"no pointer device"};
  GdkScreen* screen = nullptr;  // owned by GDK
  double x = 0;
  double y = 0;
  gdk_device_get_position_double(pointer, &screen, &x, &y);
  GdkWindow* group = gdk_display_get_default_group(display);
  const double scale = group != nullptr ? gdk_window_get_scale_factor(group) : 0.0;
  check_scale_factor(scale);
  return PhysicalPosition<double>{x * scale, y * scale};
}

Result<std::optional<MonitorHandle>> EventLoopWindowTarget::primary_monitor() const {
  if (auto status = detail::require_main_thread("primary_monitor"); !status) return status.error();
  return primary_monitor_of(display_.get());
}

Result<std::vector<MonitorHandle>> EventLoopWindowTarget::available_monitors() const {
  if (auto status = detail::require_main_thread("available_monitors"); !status) {
    return status.error();
  }
  return available_monitors_of(display_.get());
}

Result<std::optional<MonitorHandle>> EventLoopWindowTarget::monitor_from_point(double x,
                                                                               double y) const {
  if (auto status = detail::require_main_thread("monitor_from_point"); !status) {
    return status.error();
  }
  return monitor_from_point_of(display_.get(), x, y);
}

void EventLoopWindowTarget::set_application_theme(std::optional<Theme> theme) const {
  auto sent = window_request_sender_.send({kDummyWindowId, request::SetTheme{theme}});
  if (!sent) {
    detail::log_warn(LogTarget::EventLoop, "Fail to send update theme request: {}",
                     sent.error().message);
  }
}

Result<void, EventLoopClosed> EventLoopProxy::send_user_event(UserPayload payload) const {
  bool was_empty = false;
  auto sent = sender_.send(loop_event::UserEvent{std::move(payload)}, &was_empty);
  if (!sent) {
    auto& event = std::get<loop_event::UserEvent>(sent.error().value);
    return EventLoopClosed{std::move(event.payload)};
  }
  // The loop sleeps only after finding the queue empty, so only the push that
  // fills an empty queue needs to wake it; later pushes find it awake.
  if (!was_empty) return {};
  GMainContext* context = g_main_context_ref(g_main_context_default());
  g_main_context_wakeup(context);
  g_main_context_unref(context);
  return {};
}

EventLoop::EventLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;

EventLoop::~EventLoop() {
  if (impl_ == nullptr) return;
  // A loop dropped without running closes its request channel as well.
  impl_->request_receiver.close();
}

const EventLoopWindowTarget& EventLoop::window_target() const noexcept { return impl_->target; }

EventLoopProxy EventLoop::create_proxy() const { return EventLoopProxy(impl_->event_sender); }

EventLoop create_event_loop(std::optional<std::string> application_id, bool any_thread) {
  if (!any_thread && static_cast<pid_t>(syscall(SYS_gettid)) != getpid()) {
    detail::fatal(fmt::format(fmt::runtime(kWrongThreadMessage), "new_any_thread"));
  }

  GMainContext* context = g_main_context_ref(g_main_context_default());
  if (!g_main_context_acquire(context)) {
    detail::fatal(std::string(kGtkInitFailed) + ": the main context is owned by another thread");
  }
  g_main_context_push_thread_default(context);

  if (!gtk_init_check(nullptr, nullptr)) {
    detail::fatal(std::string(kGtkInitFailed) + ": gtk_init_check failed (no display?)");
  }
  detail::set_gtk_main_thread();

  if (application_id && !g_application_id_is_valid(application_id->c_str())) {
    detail::fatal(std::string(kGtkInitFailed) + ": invalid application id \"" + *application_id + "\"");
  }
  auto application = ObjectRef<GtkApplication>::adopt(gtk_application_new(
      application_id ? application_id->c_str() : nullptr, G_APPLICATION_DEFAULT_FLAGS));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application.get()), nullptr, &error)) {
    std::string message = std::string(kGtkInitFailed) + ": " + (error ? error->message : "");
    if (error != nullptr) g_error_free(error);
    detail::fatal(message);
  }

  auto [event_sender, event_receiver] = make_channel<LoopEvent>();
  auto [redraw_sender, redraw_receiver] = make_channel<WindowId>();

  g_signal_connect_data(application.get(), "activate", G_CALLBACK(on_activate),
                        new EventSender(event_sender), &delete_boxed<EventSender>,
                        static_cast<GConnectFlags>(0));

  auto [request_sender, request_receiver] = make_context_channel<WindowRequestItem>();

  detail::assert_gtk_main_thread();
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) detail::fatal(kNoDisplay);

  const Backend backend = display_backend(display);
  std::shared_ptr<std::atomic<bool>> device_run_flag;
  std::vector<std::function<void()>> start_with_loop;
  if (backend == Backend::X11) {
    auto [device_sender, device_receiver] = make_context_channel<DeviceEvent>();
    device_run_flag = std::make_shared<std::atomic<bool>>(true);
    start_with_loop.push_back([sender = std::make_shared<DeviceEventSender>(std::move(device_sender))] {
      spawn_device_thread(std::move(*sender));
    });
    device_receiver.attach(context, G_PRIORITY_DEFAULT,
                           [sender = event_sender, flag = device_run_flag](DeviceEvent&& event) {
                             return forward_device_event(sender, *flag, std::move(event));
                           });
  }

  start_with_loop.push_back([request_sender] {
    if (auto listening = spawn_color_scheme_listener(request_sender); !listening) {
      detail::log_debug(LogTarget::EventLoop, "Unable to receive theme changed events: {}",
                        listening.error().message);
    }
  });

  auto handler_state = std::make_shared<detail::RequestHandlerState>(detail::RequestHandlerState{
      event_sender, redraw_sender, application, backend == Backend::Wayland, {}});
  request_receiver.attach(context, G_PRIORITY_DEFAULT,
                          [handler_state](WindowRequestItem&& item) {
                            return detail::handle_window_request(*handler_state, std::move(item));
                          });

  auto impl = std::make_unique<EventLoop::Impl>(EventLoop::Impl{
      EventLoopWindowTarget(redraw_sender, ObjectRef<GdkDisplay>::take_new_ref(display), application,
                            request_sender, backend == Backend::Wayland),
      event_sender, std::move(event_receiver), std::move(redraw_receiver),
      std::move(request_receiver), device_run_flag, std::move(start_with_loop)});

  g_main_context_pop_thread_default(context);
  g_main_context_release(context);
  g_main_context_unref(context);
  return EventLoop(std::move(impl));
}

void run_event_loop(EventLoop loop, EventHandler handler) {
  auto& impl = *loop.impl_;
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) std::exit(1);
  g_main_context_push_thread_default(context);
  LoopMode mode = loop_mode::Poll{};

  GApplication* application = G_APPLICATION(impl.target.application());
  g_application_activate(application);
  if (g_application_get_is_remote(application)) {
    // The activation travels to the primary instance; let it leave before exiting.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    std::exit(0);
  }
  for (auto& start : impl.start_with_loop) start();
  impl.start_with_loop.clear();

  const auto deliver = [&](LoopEvent event) { handler(std::move(event), impl.target, mode); };
  const auto exiting = [&] { return std::holds_alternative<loop_mode::Exit>(mode); };

  enum class Step { PassStart, Events, Redraws };
  Step step = Step::PassStart;
  while (!exiting()) {
    bool block = false;
    switch (step) {
      case Step::PassStart:
        if (std::holds_alternative<loop_mode::Poll>(mode)) {
          deliver(loop_event::PassStarted{pass_cause::Poll{}});
          step = Step::Events;
        } else if (std::holds_alternative<loop_mode::Wait>(mode)) {
          if (impl.event_receiver.empty()) {
            block = true;
          } else {
            deliver(loop_event::PassStarted{
                pass_cause::WaitCancelled{std::chrono::steady_clock::now(), std::nullopt}});
            step = Step::Events;
          }
        } else {
          const Instant deadline = std::get<loop_mode::WaitUntil>(mode).deadline;
          const Instant now = std::chrono::steady_clock::now();
          if (now >= deadline) {
            deliver(loop_event::PassStarted{pass_cause::DeadlineReached{now, deadline}});
            step = Step::Events;
          } else if (!impl.event_receiver.empty()) {
            deliver(loop_event::PassStarted{pass_cause::WaitCancelled{now, deadline}});
            step = Step::Events;
          } else {
            block = true;
          }
        }
        break;
      case Step::Events:
        if (auto event = impl.event_receiver.try_recv()) {
          deliver(std::move(*event));
        } else {
          deliver(loop_event::QueueDrained{});
          step = Step::Redraws;
        }
        break;
      case Step::Redraws:
        if (auto id = impl.redraw_receiver.try_recv()) deliver(loop_event::Redraw{*id});
        deliver(loop_event::RedrawsDone{});
        step = Step::PassStart;
        break;
    }
    if (exiting()) break;
    detail::assert_gtk_main_thread();
    gtk_main_iteration_do(block ? TRUE : FALSE);
  }

  const std::int32_t code = std::get<loop_mode::Exit>(mode).code;
  deliver(loop_event::LoopEnding{});
  if (impl.device_run_flag) impl.device_run_flag->store(false);
  g_main_context_pop_thread_default(context);
  g_main_context_release(context);
  handler = nullptr;
  std::exit(code);
}

void detail::send_window_event(const EventSender& sender, WindowId id, WindowEvent event,
                               std::string_view failure_prefix) {
  if (auto sent = sender.send(loop_event::WindowEvent{id, std::move(event)}); !sent) {
    log_warn(LogTarget::EventLoop, "{}{}", failure_prefix, sent.error().message);
  }
}

bool detail::is_wayland_display(GdkDisplay* display) {
  return std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkWaylandDisplay";
}

void handle_key(const KeyState& state, GdkEvent* event_copy, bool released) {
  const auto* key = reinterpret_cast<const GdkEventKey*>(event_copy);
  const Modifiers modifier = key_modifier(key);
  if (!is_empty(modifier)) {
    detail::send_window_event(state.sender, state.window_id,
                              window_event::ModifiersChanged{released ? Modifiers::Empty : modifier},
                              "Failed to send modifiers changed event to event channel: ");
  }
  auto keyboard = make_keyboard_event(key, false, std::nullopt,
                                      released ? ElementState::Released : ElementState::Pressed);
  if (keyboard) {
    detail::send_window_event(state.sender, state.window_id,
                              window_event::Keyboard{std::move(*keyboard), false},
                              "Failed to send keyboard event to event channel: ");
  }
  gdk_event_free(event_copy);
}

} // namespace vorn::window_system
