#include "vorn/window_system/portal.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal.h"
#include "vorn/window_system/channel.h"
#include "vorn/window_system/portal_sender.h"

namespace vorn::window_system {

namespace {

using detail::LogTarget;

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr int kCallTimeoutMs = 5000;

// The listener's view of the scheme: the first successful read once the
// listener runs, replaced at each change. A failed read is not kept, so a
// portal that comes up later is asked again.
struct SchemeCell {
  std::mutex mutex;
  bool listening = false;
  std::optional<Theme> value;
};

SchemeCell& scheme_cell() {
  static SchemeCell cell;
  return cell;
}

void store_scheme(Theme value) {
  auto& cell = scheme_cell();
  std::lock_guard lock(cell.mutex);
  cell.value = value;
}

Theme theme_of(guint32 value) { return value == 1 ? Theme::Dark : Theme::Light; }

DbusError error_of(GError* error) {
  DbusError out{"org.freedesktop.DBus.Error.Failed", error != nullptr ? error->message : "unknown failure"};
  if (error != nullptr) {
    if (gchar* remote = g_dbus_error_get_remote_error(error); remote != nullptr) {
      out.name = remote;
      g_free(remote);
      g_dbus_error_strip_remote_error(error);
      out.message = error->message;
    }
    g_error_free(error);
  }
  return out;
}

struct ConnectionUnref {
  void operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionUnref>;

// A private session-bus connection that does not end the process when the bus goes.
Result<Connection, DbusError> open_private_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return error_of(error);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) return error_of(error);
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

Result<Theme, DbusError> read_on(GDBusConnection* connection) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kPortalBusName, kPortalPath, kSettingsInterface, "Read",
      // A portal that is only activatable is started by this call (the bus
      // holds it until the portal answers, within the call's time limit), so
      // the first windows already get the desktop's scheme.
      g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return error_of(error);
  std::optional<guint32> value;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
    GVariant* outer = g_variant_get_child_value(reply, 0);
    GVariant* middle = g_variant_get_variant(outer);
    if (g_variant_is_of_type(middle, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(middle);
      if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) value = g_variant_get_uint32(inner);
      g_variant_unref(inner);
    }
    g_variant_unref(middle);
    g_variant_unref(outer);
  }
  std::string shape = g_variant_get_type_string(reply);
  g_variant_unref(reply);
  if (!value) {
    return DbusError{"org.freedesktop.DBus.Error.Failed",
                     "the portal's colour scheme is not a variant holding a variant of uint32 (reply " + shape + ")"};
  }
  return theme_of(*value);
}

// Owned by the listener thread; lives as long as it runs.
struct Listener {
  Connection connection;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::unique_ptr<PortalSender> portal;
  ContextSender<Theme> themes;
  guint subscription = 0;
  gulong closed_handler = 0;
};

void on_setting_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  auto* listener = static_cast<Listener*>(data);
  if (!listener->portal->is_portal(sender)) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  const bool wanted = std::string_view(name_space) == kAppearanceNamespace && std::string_view(key) == kColorSchemeKey &&
                      g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
  const Theme theme = wanted ? theme_of(g_variant_get_uint32(value)) : Theme::Light;
  g_variant_unref(value);
  if (!wanted) return;
  store_scheme(theme);
  if (auto sent = listener->themes.send(theme); !sent) {
    detail::log_warn(LogTarget::Portal, "Failed to send theme change via channel: {}", sent.error().message);
  }
}

void on_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  auto* listener = static_cast<Listener*>(data);
  detail::log_warn(LogTarget::Portal, "D-Bus message processing error: {}",
                   error != nullptr ? error->message : "the session bus connection was closed");
  g_main_loop_quit(listener->loop);
}

void run_listener(std::unique_ptr<Listener> listener) {
  g_main_context_push_thread_default(listener->context);
  // The portal's owner and the first read wait on the bus (and, in a session
  // where the portal is not running yet, on its start): here, not on the main
  // thread while the first window loads. Signals are dispatched only below,
  // so the owner is known before the first one is checked.
  listener->portal = std::make_unique<PortalSender>(listener->connection.get(), kCallTimeoutMs);
  if (auto first = read_on(listener->connection.get())) store_scheme(first.value());
  g_main_loop_run(listener->loop);
  g_signal_handler_disconnect(listener->connection.get(), listener->closed_handler);
  g_dbus_connection_signal_unsubscribe(listener->connection.get(), listener->subscription);
  listener->portal.reset();
  listener->connection.reset();
  // Dispatch what the unsubscriptions left queued before the context goes.
  while (g_main_context_iteration(listener->context, FALSE)) {
  }
  g_main_context_pop_thread_default(listener->context);
  g_main_loop_unref(listener->loop);
  g_main_context_unref(listener->context);
}

} // namespace

Result<Theme, DbusError> read_portal_color_scheme() {
  auto connection = open_private_bus();
  if (!connection) return connection.error();
  return read_on(connection.value().get());
}

Result<Theme, DbusError> read_color_scheme() {
  auto& cell = scheme_cell();
  {
    std::lock_guard lock(cell.mutex);
    if (cell.value) return *cell.value;
  }
  auto read = read_portal_color_scheme();
  if (read) {
    // Kept only while the listener runs: its signals keep the value current.
    std::lock_guard lock(cell.mutex);
    if (cell.listening && !cell.value) cell.value = read.value();
  }
  return read;
}

Result<void, DbusError> spawn_color_scheme_listener(WindowRequestSender sender) {
  // The connection and its signals belong to the listener's own context, so
  // they are dispatched on its thread.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto connection = open_private_bus();
  if (!connection) {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return connection.error();
  }
  auto [theme_sender, theme_receiver] = make_context_channel<Theme>();
  auto listener = std::make_unique<Listener>(
      Listener{std::move(connection).value(), context, nullptr, nullptr, std::move(theme_sender), 0, 0});
  listener->loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = listener->connection.get();
  listener->subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, kSettingsInterface, "SettingChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &on_setting_changed, listener.get(), nullptr);
  listener->closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(on_closed), listener.get());
  g_main_context_pop_thread_default(context);

  // The listener reads once when it starts; windows then take the scheme
  // from that value. Until it has one, the windows' own reads ask the portal.
  {
    auto& cell = scheme_cell();
    std::lock_guard lock(cell.mutex);
    cell.listening = true;
  }

  GMainContext* dispatch_context = g_main_context_ref_thread_default();
  theme_receiver.attach(dispatch_context, G_PRIORITY_DEFAULT, [sender = std::move(sender)](Theme&& theme) {
    auto sent = sender.send({kDummyWindowId, request::SetTheme{theme}});
    if (!sent) {
      detail::log_warn(LogTarget::Portal, "Failed to send theme change request: {}", sent.error().message);
      return false;
    }
    return true;
  });
  g_main_context_unref(dispatch_context);

  try {
    std::thread(run_listener, std::move(listener)).detach();
  } catch (const std::system_error& error) {
    detail::fatal(std::string("failed to start the colour-scheme listener: ") + error.what());
  }
  return {};
}

} // namespace vorn::window_system
