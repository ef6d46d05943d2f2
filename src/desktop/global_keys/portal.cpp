#include "desktop/global_keys/portal.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <vorn/core/text.h>
#include <vorn/core/threads.h>
#include <vorn/window_system/portal_sender.h>

#include "desktop/global_keys/engine.h"

namespace vorn::global_keys {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAppId = "chat.vorn.desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr int kCallTimeoutMs = 25'000;
constexpr auto kDebounce = std::chrono::milliseconds(400);
constexpr auto kFirstChangeWait = std::chrono::seconds(2);
constexpr auto kSessionWait = std::chrono::seconds(15);
constexpr auto kBindWait = std::chrono::seconds(900);

constexpr std::array<const char*, 4> kShortcutIds = {"push-to-talk", "toggle-mute", "toggle-deafen",
                                                     "toggle-screen-share"};
constexpr std::array<const char*, 4> kDefaultDescriptions = {"Push-to-talk", "Toggle mute", "Toggle deafen",
                                                             "Toggle screen share"};

using DesiredSet = std::array<PortalBinding, 4>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct RequestResponse {
  std::string path;
  std::uint32_t code = 0;
  std::shared_ptr<GVariant> results;  // a{sv}
};
struct ShortcutsChanged {
  std::string session;
  TriggerList list;
};
using PortalMessage = std::variant<PortalKeysRequest, RequestResponse, ShortcutsChanged>;

// The worker's queue: unbounded, many senders, one receiver.
class MessageQueue {
 public:
  // False once the worker has ended.
  bool send(PortalMessage message) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    messages_.push_back(std::move(message));
    ready_.notify_one();
    return true;
  }
  // The next message, waiting until `deadline` when given.
  std::optional<PortalMessage> receive(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto has = [this] { return !messages_.empty(); };
    if (deadline) {
      ready_.wait_until(lock, *deadline, has);
    } else {
      ready_.wait(lock, has);
    }
    if (messages_.empty()) return std::nullopt;
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    messages_.clear();
  }
  [[nodiscard]] bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PortalMessage> messages_;
  bool closed_ = false;
};

// 0 until the worker is up, 1 once it runs, 2 when the portal is unavailable.
std::atomic<int> portal_availability{0};
std::atomic<std::uint32_t> portal_token_counter{0};
std::mutex session_mutex;
std::optional<std::string> current_portal_session;  // guarded by session_mutex
std::once_flag portal_once;
std::atomic<MessageQueue*> portal_queue{nullptr};  // set once, before the worker starts

std::string next_token() { return std::to_string(portal_token_counter.fetch_add(1)); }

bool same_session(const std::string& path) {
  std::lock_guard lock(session_mutex);
  return current_portal_session && *current_portal_session == path;
}

void set_current_session(std::optional<std::string> path) {
  std::lock_guard lock(session_mutex);
  current_portal_session = std::move(path);
}

// The trigger list of a shortcuts array a(sa{sv}): ids in order, each with its
// "trigger_description" trimmed (empty counts as none).
TriggerList trigger_list(GVariant* shortcuts) {
  TriggerList list;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  while (GVariant* element = g_variant_iter_next_value(&iter)) {
    VariantPtr owned(element);
    if (!g_variant_is_of_type(element, G_VARIANT_TYPE("(sa{sv})"))) continue;
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(element, "(&s@a{sv})", &id, &properties);
    VariantPtr owned_properties(properties);
    std::optional<std::string> trigger;
    if (VariantPtr value{g_variant_lookup_value(properties, "trigger_description", nullptr)}) {
      GVariant* text = value.get();
      VariantPtr inner;
      if (g_variant_is_of_type(text, G_VARIANT_TYPE_VARIANT)) {
        inner.reset(g_variant_get_variant(text));
        text = inner.get();
      }
      if (g_variant_is_of_type(text, G_VARIANT_TYPE_STRING)) {
        const auto trimmed = core::trim_unicode(g_variant_get_string(text, nullptr));
        if (!trimmed.empty()) trigger = std::string(trimmed);
      }
    }
    list.emplace_back(id, std::move(trigger));
  }
  return list;
}

struct CreatePending {
  std::string path;
  DesiredSet desired;
  Clock::time_point deadline;
  bool numbered = false;
};
struct BindPending {
  std::string path;
  Clock::time_point deadline;
};
using PendingRequest = std::variant<std::monostate, CreatePending, BindPending>;

class PortalWorker {
 public:
  PortalWorker(GDBusConnection* connection, std::uint32_t version, MessageQueue& queue)
      : connection_(connection), version_(version), queue_(queue) {}

  void run() {
    while (true) {
      auto message = queue_.receive(wait_deadline());
      if (message) handle(std::move(*message));
      timer_check();
    }
  }

 private:
  [[nodiscard]] std::optional<Clock::time_point> change_deadline() const {
    if (!last_change_) return std::nullopt;
    auto deadline = *last_change_ + kDebounce;
    if (!labels_ && first_change_) deadline = std::max(deadline, *first_change_ + kFirstChangeWait);
    return deadline;
  }
  [[nodiscard]] std::optional<Clock::time_point> wait_deadline() const {
    if (const auto* create = std::get_if<CreatePending>(&pending_)) return create->deadline;
    if (const auto* bind = std::get_if<BindPending>(&pending_)) return bind->deadline;
    return change_deadline();
  }

  void mark_change() {
    last_change_ = Clock::now();
    if (!first_change_) first_change_ = last_change_;
  }

  void handle(PortalMessage message) {
    if (auto* request = std::get_if<PortalKeysRequest>(&message)) return handle_request(std::move(*request));
    if (auto* response = std::get_if<RequestResponse>(&message)) return handle_response(*response);
    auto& changed = std::get<ShortcutsChanged>(message);
    if (session_ && *session_ == changed.session) voice_keys().status_triggers_changed(changed.list);
  }

  void handle_request(PortalKeysRequest request) {
    if (auto* ptt = std::get_if<PortalPttBinding>(&request)) {
      if (!(ptt->binding == desired_[0])) {
        desired_[0] = ptt->binding;
        mark_change();
      }
    } else if (auto* toggles = std::get_if<PortalToggleBindings>(&request)) {
      for (std::size_t i = 0; i < toggles->bindings.size(); ++i) {
        if (toggles->bindings[i] == desired_[i + 1]) continue;
        desired_[i + 1] = toggles->bindings[i];
        mark_change();
      }
    } else if (auto* labels = std::get_if<PortalLabels>(&request)) {
      labels_ = std::move(*labels);
    } else {
      configure();
    }
  }

  void configure() {
    if (std::none_of(desired_.begin(), desired_.end(), [](const PortalBinding& b) { return b.bind; })) return;
    if (version_ >= 2 && bound_ && session_ && g_variant_is_object_path(session_->c_str())) {
      call(kPortalPath, kShortcutsInterface, "ConfigureShortcuts",
           g_variant_new("(osa{sv})", session_->c_str(), "", nullptr), nullptr);
      return;
    }
    force_rebind_ = true;
    mark_change();
  }

  void handle_response(const RequestResponse& response) {
    const std::string* pending_path = nullptr;
    if (const auto* create = std::get_if<CreatePending>(&pending_)) pending_path = &create->path;
    if (const auto* bind = std::get_if<BindPending>(&pending_)) pending_path = &bind->path;
    if (pending_path == nullptr || *pending_path != response.path) return;
    auto pending = std::exchange(pending_, std::monostate{});
    if (auto* create = std::get_if<CreatePending>(&pending)) {
      if (response.code != 0) {
        if (!create->numbered) return create_session(create->desired, true);
        return voice_keys().status_failed();
      }
      return session_created(response, create->desired);
    }
    if (response.code == 0) {
      bound_ = true;
      TriggerList list;
      if (VariantPtr shortcuts{g_variant_lookup_value(response.results.get(), "shortcuts", nullptr)}) {
        if (g_variant_is_of_type(shortcuts.get(), G_VARIANT_TYPE_ARRAY)) list = trigger_list(shortcuts.get());
      }
      voice_keys().status_bound(list);
    } else if (response.code == 1) {
      voice_keys().status_declined();
    } else {
      voice_keys().status_failed();
    }
  }

  void session_created(const RequestResponse& response, const DesiredSet& desired) {
    VariantPtr handle{g_variant_lookup_value(response.results.get(), "session_handle", nullptr)};
    if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH) ||
                     g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING))) {
      return voice_keys().status_failed();
    }
    std::string path = g_variant_get_string(handle.get(), nullptr);
    set_current_session(path);
    session_ = path;
    if (!g_variant_is_object_path(path.c_str())) return voice_keys().status_failed();

    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (std::size_t i = 0; i < desired.size(); ++i) {
      if (!desired[i].bind) continue;
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
      const std::string description = labels_ ? label(*labels_, i) : kDefaultDescriptions[i];
      g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(description.c_str()));
      if (desired[i].trigger) {
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                              g_variant_new_string(desired[i].trigger->c_str()));
      }
      g_variant_builder_add(&shortcuts, "(s@a{sv})", kShortcutIds[i], g_variant_builder_end(&properties));
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    const std::string token = "vorn" + next_token();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto request = call(kPortalPath, kShortcutsInterface, "BindShortcuts",
                        g_variant_new("(o@a(sa{sv})s@a{sv})", path.c_str(), g_variant_builder_end(&shortcuts), "",
                                      g_variant_builder_end(&options)),
                        G_VARIANT_TYPE("(o)"));
    if (!request) return voice_keys().status_failed();
    pending_ = BindPending{*request, Clock::now() + kBindWait};
    voice_keys().status_binding();
  }

  static std::string label(const PortalLabels& labels, std::size_t index) {
    switch (index) {
      case 0: return labels.ptt;
      case 1: return labels.mute;
      case 2: return labels.deafen;
      default: return labels.screen_share;
    }
  }

  void create_session(const DesiredSet& desired, bool numbered) {
    const std::string token = "vorn" + next_token();
    std::string session_token = "vorn_voice_keys";
    if (numbered) session_token += "_" + next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    auto request = call(kPortalPath, kShortcutsInterface, "CreateSession",
                        g_variant_new("(@a{sv})", g_variant_builder_end(&options)), G_VARIANT_TYPE("(o)"));
    if (!request) {
      if (!numbered) return create_session(desired, true);
      pending_ = std::monostate{};
      return voice_keys().status_failed();
    }
    pending_ = CreatePending{*request, desired, Clock::now() + kSessionWait, numbered};
    voice_keys().status_binding();
  }

  void timer_check() {
    const auto now = Clock::now();
    if (const auto deadline = wait_deadline(); deadline && !std::holds_alternative<std::monostate>(pending_)) {
      if (now < *deadline) return;
      pending_ = std::monostate{};
      voice_keys().status_failed();
    }
    const auto change = change_deadline();
    if (!change || now < *change) return;
    last_change_.reset();
    first_change_.reset();
    if (!force_rebind_ && bound_set_ && *bound_set_ == desired_) return;
    bound_ = false;
    force_rebind_ = false;
    if (session_) {
      const std::string old = *std::exchange(session_, std::nullopt);
      set_current_session(std::nullopt);
      // A push-to-talk held through the old session ends with it.
      voice_keys().set_ptt_key_state(kPortalPttBit, false, "rebind");
      call(old.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr);
    }
    bound_set_ = desired_;
    if (std::none_of(desired_.begin(), desired_.end(), [](const PortalBinding& b) { return b.bind; })) {
      return voice_keys().status_idle();
    }
    create_session(desired_, false);
  }

  // A blocking call to the portal; the object path of the reply when
  // `reply_type` is "(o)", an empty string for other successful calls.
  std::optional<std::string> call(const char* path, const char* interface, const char* member, GVariant* body,
                                  const GVariantType* reply_type) {
    GError* error = nullptr;
    VariantPtr reply{g_dbus_connection_call_sync(connection_, window_system::kPortalBusName, path, interface, member,
                                                 body, reply_type, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                 &error)};
    if (error != nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    if (reply_type == nullptr) return std::string();
    const gchar* returned = nullptr;
    g_variant_get(reply.get(), "(&o)", &returned);
    return std::string(returned);
  }

  GDBusConnection* connection_;
  std::uint32_t version_;
  MessageQueue& queue_;
  std::optional<PortalLabels> labels_;
  DesiredSet desired_{};
  PendingRequest pending_;
  std::optional<std::string> session_;
  std::optional<DesiredSet> bound_set_;
  bool bound_ = false;
  bool force_rebind_ = false;
  std::optional<Clock::time_point> last_change_;
  std::optional<Clock::time_point> first_change_;
};

// A reader thread: a main context of its own in which the portal's signals
// of one interface are delivered, checked against the portal's unique name.
struct ReaderContext {
  MessageQueue* queue = nullptr;
  std::unique_ptr<window_system::PortalSender> sender;
};

void on_response(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* reader = static_cast<ReaderContext*>(data);
  if (!reader->sender->is_portal(sender) || path == nullptr) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  std::uint32_t code = 0;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  (void)reader->queue->send(RequestResponse{path, code, std::shared_ptr<GVariant>(results, g_variant_unref)});
}

void on_shortcut_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer data) {
  auto* reader = static_cast<ReaderContext*>(data);
  // Only the portal itself speaks for the shortcuts; any other connection of
  // the session could otherwise press push-to-talk for us.
  if (!reader->sender->is_portal(sender)) return;
  const std::string_view name = member;
  if (name == "Activated" || name == "Deactivated") {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (!same_session(session)) return;
    const bool activated = name == "Activated";
    const std::string_view shortcut = id;
    if (shortcut == kShortcutIds[0]) return voice_keys().set_ptt_key_state(kPortalPttBit, activated, "portal");
    for (std::uint32_t action = 0; action < 3; ++action) {
      if (shortcut != kShortcutIds[action + 1]) continue;
      return voice_keys().portal_toggle_activation(action, activated, "portal");
    }
  } else if (name == "ShortcutsChanged") {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
    const gchar* session = nullptr;
    GVariant* shortcuts = nullptr;
    g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
    VariantPtr owned(shortcuts);
    (void)reader->queue->send(ShortcutsChanged{session, trigger_list(shortcuts)});
  }
}

// Subscribes in a fresh main context on a named thread and runs it for ever;
// returns once the subscription exists, so no request is sent before it.
bool start_reader(const char* thread_name, GDBusConnection* connection, MessageQueue& queue, const char* interface,
                  const char* member, GDBusSignalCallback callback) {
  auto subscribed = std::make_shared<std::promise<bool>>();
  auto done = subscribed->get_future();
  const bool started = core::start_named_detached_thread(thread_name, [=, &queue] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Lives as long as the thread, which runs to the end of the process.
    auto* reader = new ReaderContext{&queue, std::make_unique<window_system::PortalSender>(connection, kCallTimeoutMs)};
    g_dbus_connection_signal_subscribe(connection, nullptr, interface, member, nullptr, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, callback, reader, nullptr);
    subscribed->set_value(true);
    while (!queue.closed()) g_main_context_iteration(context, TRUE);
  });
  return started && done.get();
}

void run_worker() {
  const auto unavailable = [] {
    portal_availability = 2;
    portal_queue.load()->close();
    voice_keys().status_no_portal();
  };
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* connection =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error)
              : nullptr;
  g_free(address);
  if (error != nullptr) g_error_free(error);
  if (connection == nullptr) return unavailable();

  error = nullptr;
  VariantPtr registered{g_dbus_connection_call_sync(
      connection, window_system::kPortalBusName, kPortalPath, "org.freedesktop.host.portal.Registry", "Register",
      g_variant_new("(sa{sv})", kAppId, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error)};
  if (error != nullptr) g_clear_error(&error);

  VariantPtr version_reply{g_dbus_connection_call_sync(
      connection, window_system::kPortalBusName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error)};
  if (error != nullptr) g_clear_error(&error);
  std::uint32_t version = 0;
  if (version_reply) {
    GVariant* value = nullptr;
    g_variant_get(version_reply.get(), "(v)", &value);
    VariantPtr owned(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
  }
  if (version == 0) return unavailable();

  MessageQueue& queue = *portal_queue.load();
  if (!start_reader("vorn-voice-keys-portal-replies", connection, queue, kRequestInterface, "Response",
                    on_response) ||
      !start_reader("vorn-voice-keys-portal-signals", connection, queue, kShortcutsInterface, nullptr,
                    on_shortcut_signal)) {
    return unavailable();
  }
  portal_availability = 1;
  voice_keys().status_portal_ready(version);
  PortalWorker(connection, version, queue).run();
}

} // namespace

void start_portal_session() {
  std::call_once(portal_once, [] {
    portal_queue = new MessageQueue();
    if (!core::start_named_detached_thread("vorn-voice-keys-portal", run_worker)) {
      portal_availability = 2;
      portal_queue.load()->close();
      voice_keys().status_no_portal();
    }
  });
}

core::Expected<void, std::string> queue_portal_request(PortalKeysRequest request) {
  start_portal_session();
  if (portal_availability.load() == 2 || !portal_queue.load()->send(std::move(request))) {
    return core::unexpected(std::string(kNoPortalText));
  }
  return {};
}

void queue_portal_request_if_running(PortalKeysRequest request) {
  if (auto* queue = portal_queue.load()) (void)queue->send(std::move(request));
}

} // namespace vorn::global_keys
