#include "vorn/window_system/portal_sender.h"

namespace vorn::window_system {

PortalSender::PortalSender(GDBusConnection* connection, int timeout_ms)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))) {
  // Subscribed before the owner is asked, so a change in between is not lost.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kPortalBusName, G_DBUS_SIGNAL_FLAGS_NONE, &PortalSender::on_owner_changed, this, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kPortalBusName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (reply != nullptr) {
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::lock_guard lock(mutex_);
    owner_ = name;
    g_variant_unref(reply);
  }
}

PortalSender::~PortalSender() {
  g_dbus_connection_signal_unsubscribe(connection_, subscription_);
  g_object_unref(connection_);
}

bool PortalSender::is_portal(const char* sender) const {
  if (sender == nullptr) return false;
  std::lock_guard lock(mutex_);
  return !owner_.empty() && owner_ == sender;
}

std::string PortalSender::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

void PortalSender::on_owner_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer self) {
  if (sender == nullptr || std::string_view(sender) != "org.freedesktop.DBus") return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (std::string_view(name) != kPortalBusName) return;
  auto* guard = static_cast<PortalSender*>(self);
  std::lock_guard lock(guard->mutex_);
  guard->owner_ = new_owner;
}

} // namespace vorn::window_system
