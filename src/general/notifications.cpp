#include "general/notifications.h"

#include <gio/gio.h>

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
bool server_reads_body_markup(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kNotificationsName, kNotificationsPath, kNotificationsName,
                                                "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, kNotifyCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return true;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  bool markup = false;
  const gchar* cap = nullptr;
  while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || g_strcmp0(cap, "body-markup") == 0;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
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
    if (server_reads_body_markup(bus)) body = escape_markup(body);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
        g_variant_new("(susssasa{sv}i)", std::string(kNotificationAppName).c_str(), guint32{0}, icon.c_str(),
                      title.c_str(), body.c_str(), &actions, &hints, kServerDefaultExpiry),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyCallTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return failure(error);
    g_variant_unref(reply);
    return {};
  }

 private:
  static core::Unexpected<std::string> failure(GError* error) {
    std::string text = error != nullptr ? error->message : "notification failed";
    if (error != nullptr) g_error_free(error);
    return core::unexpected(std::move(text));
  }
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
