#pragma once

// Desktop notifications for the web interface. The page decides when to
// notify; the host only delivers a title, a body and (in an AppImage) the
// application icon to the desktop's notification service over D-Bus
// (org.freedesktop.Notifications). The desktop always grants the permission
// and the do-not-disturb and lock-state probes have no Linux counterpart, so
// those commands answer fixed values. No notification state is kept.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>

namespace vorn {

inline constexpr std::string_view kNotificationAppName = "Vorn";
inline constexpr int kNotifyCallTimeoutMs = 5000;

struct NotificationContent {
  std::string title;
  std::string body;
  std::optional<std::string> icon_path;  // a file path; absent keeps the service's default
};

// Shows notifications. Implementations may be called from any thread at once.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Nothing on success, else the delivery error's text.
  [[nodiscard]] virtual core::Expected<void, std::string> show(const NotificationContent& content) = 0;
};
using NotifierPtr = std::unique_ptr<Notifier>;

// The desktop's notification service on the session bus, reached through
// GDBus; each call blocks until the service answers (at most 5 s).
[[nodiscard]] NotifierPtr make_dbus_notifier();

// Command bodies.
[[nodiscard]] std::string check_or_request_notification_permission(bool request);
// Title and body go unchanged; `icon_path` is the AppImage icon when there is one.
[[nodiscard]] core::Expected<void, std::string> show_notification(Notifier& notifier, const std::string& title,
                                                                  const std::string& body,
                                                                  const std::optional<std::string>& icon_path);
[[nodiscard]] std::string user_notification_state();
[[nodiscard]] bool user_notifications_suppressed();
[[nodiscard]] bool desktop_session_locked();

} // namespace vorn
