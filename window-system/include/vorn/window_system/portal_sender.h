#pragma once

// Which connection speaks for the desktop portal. A signal subscription on the
// well-known name alone lets any other connection of the session send us a
// look-alike signal, so the listeners of the portal keep the unique name that
// owns "org.freedesktop.portal.Desktop", follow its changes through
// NameOwnerChanged, and check the sender of every message against it.
//
// Thread-safety: create it on the thread whose thread-default main context
// dispatches the connection's signals (or with that context pushed); query it
// from any thread.

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::window_system {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";

class PortalSender {
 public:
  // Asks the bus for the current owner (waiting at most `timeout_ms`) and
  // subscribes to its changes in the thread-default main context.
  PortalSender(GDBusConnection* connection, int timeout_ms);
  ~PortalSender();
  PortalSender(const PortalSender&) = delete;
  PortalSender& operator=(const PortalSender&) = delete;

  // True when `sender` is the unique name that owns the portal's name now.
  [[nodiscard]] bool is_portal(const char* sender) const;
  // The owner's unique name; empty while nobody owns it.
  [[nodiscard]] std::string owner() const;

 private:
  static void on_owner_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer self);

  GDBusConnection* connection_;
  guint subscription_ = 0;
  mutable std::mutex mutex_;
  std::string owner_;
};

} // namespace vorn::window_system
