#include "general/notifications.h"

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>

#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn {
namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr gint32 kServerDefaultExpiry = -1;

// Whether the server reads the body as markup: then a chat text's "<", "&"
// or tags would be taken as markup (links that show other text, lost
// characters), so the body is escaped to show as sent. A server that cannot
// say is treated as reading markup; a visible entity is the lesser harm.
// Empty when the server did not answer.
std::optional<bool> server_reads_body_markup(GDBusConnection* bus, const char* destination) {
  GVariant* reply = g_dbus_connection_call_sync(bus, destination, kNotificationsPath, kNotificationsName,
                                                "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, kNotifyCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  bool markup = false;
  const gchar* cap = nullptr;
  while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || g_strcmp0(cap, "body-markup") == 0;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

// The unique bus name of the process serving notifications now; empty when
// none does yet (a service the bus starts on the first call).
std::optional<std::string> notification_server_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kNotificationsName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kNotifyCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner != nullptr ? owner : "";
  g_variant_unref(reply);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string escape_markup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  g_free(escaped);
  return out;
}

class DbusNotifier final : public Notifier {
 public:
  core::Expected<void, std::string> show(const NotificationContent& content) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return failure(error);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // D-Bus strings must be valid UTF-8.
    const std::string icon = core::utf8_lossy(content.icon_path.value_or(""));
    const std::string title = core::utf8_lossy(content.title);
    std::string body = core::utf8_lossy(content.body);
    // Both calls go to the server's unique name when it runs, so the answer
    // about markup is the one from the server that shows the notification.
    const std::optional<std::string> owner = notification_server_owner(bus);
    const char* destination = owner ? owner->c_str() : kNotificationsName;
    if (reads_body_markup(bus, owner, destination)) body = escape_markup(body);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, destination, kNotificationsPath, kNotificationsName, "Notify",
        g_variant_new("(susssasa{sv}i)", std::string(kNotificationAppName).c_str(), guint32{0}, icon.c_str(),
                      title.c_str(), body.c_str(), &actions, &hints, kServerDefaultExpiry),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyCallTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      forget_capabilities();  // a server that failed may answer differently once it is back
      return failure(error);
    }
    g_variant_unref(reply);
    return {};
  }

 private:
  // A server's capabilities do not change while it runs, so they are asked
  // once per server process (its unique name) and not on every notification:
  // a stuck server then costs one call timeout per notification, not two.
  bool reads_body_markup(GDBusConnection* bus, const std::optional<std::string>& owner, const char* destination) {
    if (owner) {
      std::lock_guard lock(capabilities_lock_);
      if (capabilities_owner_ == *owner) return cached_markup_;
    }
    const std::optional<bool> markup = server_reads_body_markup(bus, destination);
    if (!markup) return true;
    if (owner) {
      std::lock_guard lock(capabilities_lock_);
      capabilities_owner_ = *owner;
      cached_markup_ = *markup;
    }
    return *markup;
  }

  void forget_capabilities() {
    std::lock_guard lock(capabilities_lock_);
    capabilities_owner_.clear();
  }

  static core::Unexpected<std::string> failure(GError* error) {
    std::string text = error != nullptr ? error->message : "notification failed";
    if (error != nullptr) g_error_free(error);
    return core::unexpected(std::move(text));
  }

  std::mutex capabilities_lock_;
  std::string capabilities_owner_;  // empty: nothing cached
  bool cached_markup_ = true;
};

} // namespace

NotifierPtr make_dbus_notifier() { return std::make_unique<DbusNotifier>(); }

std::string check_or_request_notification_permission(bool) { return "granted"; }

core::Expected<void, std::string> show_notification(Notifier& notifier, const std::string& title,
                                                    const std::string& body,
                                                    const std::optional<std::string>& icon_path) {
  return notifier.show(NotificationContent{title, body, icon_path});
}

std::string user_notification_state() { return "unsupported"; }
bool user_notifications_suppressed() { return false; }
bool desktop_session_locked() { return false; }

} // namespace vorn
