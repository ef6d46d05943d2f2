#include "mini_browser/activation_token.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <wayland-util.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {

namespace {

struct wl_proxy;
using Proxy = wl_proxy;
using Clock = std::chrono::steady_clock;

std::atomic<int> g_running{0};

// Our own description of the xdg-activation-v1 protocol, version 1.
const wl_interface* kNoTypes[] = {nullptr, nullptr, nullptr};
extern const wl_interface kTokenInterface;
const wl_interface* kNewTokenTypes[] = {&kTokenInterface};
const wl_message kActivationRequests[] = {
    {"destroy", "", kNoTypes},
    {"get_activation_token", "n", kNewTokenTypes},
    {"activate", "so", kNoTypes},
};
const wl_interface kActivationInterface = {"xdg_activation_v1", 1, 3, kActivationRequests, 0, nullptr};
const wl_message kTokenRequests[] = {
    {"set_serial", "uo", kNoTypes}, {"set_app_id", "s", kNoTypes}, {"set_surface", "o", kNoTypes},
    {"commit", "", kNoTypes},       {"destroy", "", kNoTypes},
};
const wl_message kTokenEvents[] = {{"done", "s", kNoTypes}};
const wl_interface kTokenInterface = {"xdg_activation_token_v1", 1, 5, kTokenRequests, 1, kTokenEvents};

// libwayland-client's entry points, resolved together.
struct Wayland {
  void* handle = nullptr;
  Proxy* (*connect)(const char*) = nullptr;
  void (*disconnect)(Proxy*) = nullptr;
  int (*roundtrip)(Proxy*) = nullptr;
  void (*marshal_array)(Proxy*, std::uint32_t, wl_argument*) = nullptr;
  Proxy* (*marshal_array_constructor_versioned)(Proxy*, std::uint32_t, wl_argument*, const wl_interface*,
                                               std::uint32_t) = nullptr;
  int (*add_listener)(Proxy*, void (**)(void), void*) = nullptr;
  void (*destroy)(Proxy*) = nullptr;
  const wl_interface* registry_interface = nullptr;
  const wl_interface* callback_interface = nullptr;
  const wl_interface* seat_interface = nullptr;
  // For waiting on the socket against the deadline.
  int (*get_fd)(Proxy*) = nullptr;
  int (*flush)(Proxy*) = nullptr;
  int (*prepare_read)(Proxy*) = nullptr;
  int (*read_events)(Proxy*) = nullptr;
  void (*cancel_read)(Proxy*) = nullptr;
  int (*dispatch_pending)(Proxy*) = nullptr;

  ~Wayland() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

template <class F>
bool resolve(void* handle, const char* name, F& target) {
  void* symbol = ::dlsym(handle, name);
  target = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

bool open_wayland(Wayland& w) {
  w.handle = ::dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
  if (w.handle == nullptr) return false;
  return resolve(w.handle, "wl_display_connect", w.connect) &&
         resolve(w.handle, "wl_display_disconnect", w.disconnect) &&
         resolve(w.handle, "wl_display_roundtrip", w.roundtrip) &&
         resolve(w.handle, "wl_proxy_marshal_array", w.marshal_array) &&
         resolve(w.handle, "wl_proxy_marshal_array_constructor_versioned", w.marshal_array_constructor_versioned) &&
         resolve(w.handle, "wl_proxy_add_listener", w.add_listener) &&
         resolve(w.handle, "wl_proxy_destroy", w.destroy) &&
         resolve(w.handle, "wl_registry_interface", w.registry_interface) &&
         resolve(w.handle, "wl_callback_interface", w.callback_interface) &&
         resolve(w.handle, "wl_seat_interface", w.seat_interface) &&
         resolve(w.handle, "wl_display_get_fd", w.get_fd) && resolve(w.handle, "wl_display_flush", w.flush) &&
         resolve(w.handle, "wl_display_prepare_read", w.prepare_read) &&
         resolve(w.handle, "wl_display_read_events", w.read_events) &&
         resolve(w.handle, "wl_display_cancel_read", w.cancel_read) &&
         resolve(w.handle, "wl_display_dispatch_pending", w.dispatch_pending);
}

struct ActivationProbe {
  std::optional<std::string> token;
  std::optional<std::uint32_t> activation_global;
  std::optional<std::uint32_t> seat_global;
  std::optional<std::uint32_t> serial;
  bool synced = false;  // the roundtrip's own callback
};

void on_global(void* data, Proxy*, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* probe = static_cast<ActivationProbe*>(data);
  if (std::strcmp(interface, "xdg_activation_v1") == 0) probe->activation_global = name;
  if (std::strcmp(interface, "wl_seat") == 0 && !probe->seat_global) probe->seat_global = name;
}
void on_global_remove(void*, Proxy*, std::uint32_t) {}
void on_sync_done(void* data, Proxy*, std::uint32_t value) { static_cast<ActivationProbe*>(data)->serial = value; }
void on_roundtrip_done(void* data, Proxy*, std::uint32_t) { *static_cast<bool*>(data) = true; }
void on_token_done(void* data, Proxy*, const char* token) {
  static_cast<ActivationProbe*>(data)->token = token != nullptr ? token : "";
}

template <class... F>
std::vector<void (*)(void)> listener(F... handlers) {
  return {reinterpret_cast<void (*)(void)>(handlers)...};
}

// One request/answer exchange with the compositor, like wl_display_roundtrip,
// but waiting on the socket no later than `deadline`.
class Session {
 public:
  Session(Wayland& w, Proxy* display, Clock::time_point deadline) : w_(w), display_(display), deadline_(deadline) {}
  ~Session() {
    for (auto it = proxies_.rbegin(); it != proxies_.rend(); ++it) w_.destroy(*it);
  }

  Proxy* create(Proxy* parent, std::uint32_t opcode, std::vector<wl_argument> args, const wl_interface* interface) {
    Proxy* proxy = w_.marshal_array_constructor_versioned(parent, opcode, args.data(), interface, 1);
    if (proxy != nullptr) proxies_.push_back(proxy);
    return proxy;
  }

  bool roundtrip() {
    bool done = false;
    std::vector<wl_argument> args(1);
    args[0].n = 0;
    Proxy* callback = w_.marshal_array_constructor_versioned(display_, 0, args.data(), w_.callback_interface, 1);
    if (callback == nullptr) return false;
    auto handlers = listener(&on_roundtrip_done);
    w_.add_listener(callback, handlers.data(), &done);
    const bool ok = wait_for(done);
    w_.destroy(callback);
    return ok;
  }

 private:
  bool wait_for(const bool& done) {
    const int fd = w_.get_fd(display_);
    while (!done) {
      if (w_.dispatch_pending(display_) < 0) return false;
      if (done) break;
      if (w_.flush(display_) < 0 && errno != EAGAIN) return false;
      if (w_.prepare_read(display_) != 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        w_.cancel_read(display_);
        return false;
      }
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left));
      if (ready <= 0) {
        w_.cancel_read(display_);
        if (ready < 0 && errno == EINTR) continue;
        return false;
      }
      if (w_.read_events(display_) < 0) return false;
    }
    return true;
  }

  Wayland& w_;
  Proxy* display_;
  Clock::time_point deadline_;
  std::vector<Proxy*> proxies_;
};

std::optional<std::string> ask_compositor(Wayland& w, Proxy* display, const std::optional<std::string>& app_id,
                                          Clock::time_point deadline) {
  ActivationProbe probe;
  // The listeners must outlive the proxies, which the session destroys first.
  auto registry_handlers = listener(&on_global, &on_global_remove);
  auto sync_handlers = listener(&on_sync_done);
  auto token_handlers = listener(&on_token_done);
  Session session(w, display, deadline);

  wl_argument none{};
  none.n = 0;
  Proxy* registry = session.create(display, 1, {none}, w.registry_interface);
  if (registry == nullptr) return std::nullopt;
  w.add_listener(registry, registry_handlers.data(), &probe);
  if (!session.roundtrip() || !probe.activation_global || !probe.seat_global) return std::nullopt;

  auto bind = [&](std::uint32_t name, const wl_interface* interface) {
    std::vector<wl_argument> args(4);
    args[0].u = name;
    args[1].s = interface->name;
    args[2].u = 1;
    args[3].n = 0;
    return session.create(registry, 0, std::move(args), interface);
  };
  Proxy* activation = bind(*probe.activation_global, &kActivationInterface);
  Proxy* seat = bind(*probe.seat_global, w.seat_interface);
  if (activation == nullptr || seat == nullptr) return std::nullopt;

  Proxy* sync = session.create(display, 0, {none}, w.callback_interface);
  if (sync == nullptr) return std::nullopt;
  w.add_listener(sync, sync_handlers.data(), &probe);
  if (!session.roundtrip() || !probe.serial) return std::nullopt;

  Proxy* token = session.create(activation, 1, {none}, &kTokenInterface);
  if (token == nullptr) return std::nullopt;
  w.add_listener(token, token_handlers.data(), &probe);
  std::vector<wl_argument> serial(2);
  serial[0].u = *probe.serial;
  serial[1].o = reinterpret_cast<wl_object*>(seat);
  w.marshal_array(token, 0, serial.data());
  if (app_id) {
    wl_argument id{};
    id.s = app_id->c_str();
    w.marshal_array(token, 1, &id);
  }
  w.marshal_array(token, 3, nullptr);
  if (!session.roundtrip()) return std::nullopt;
  if (!probe.token || probe.token->empty() || *probe.token == "not-granted-666") return std::nullopt;
  return probe.token;
}

} // namespace

void fetch_activation_token(std::promise<std::optional<std::string>> answer, std::optional<std::string> app_id,
                            Clock::time_point deadline) {
  std::optional<std::string> token;
  {
    Wayland w;
    if (open_wayland(w)) {
      if (Proxy* display = w.connect(nullptr)) {
        token = ask_compositor(w, display, app_id, deadline);
        w.disconnect(display);
      }
    }
  }
  answer.set_value(std::move(token));
}

std::optional<std::string> request_activation_token(const std::optional<std::string>& app_id) {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  std::optional<std::string> id;
  if (app_id && !app_id->empty() && app_id->find('\0') == std::string::npos) id = app_id;

  std::promise<std::optional<std::string>> answer;
  auto future = answer.get_future();
  const auto deadline = Clock::now() + kActivationWait;
  try {
    ++g_running;
    std::thread([answer = std::move(answer), id = std::move(id), deadline]() mutable {
      ::pthread_setname_np(::pthread_self(), "vorn-activation");
      fetch_activation_token(std::move(answer), std::move(id), deadline);
      --g_running;
    }).detach();
  } catch (const std::system_error&) {
    --g_running;
    return std::nullopt;
  }
  if (future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

int running_activation_threads() { return g_running.load(); }

} // namespace vorn
