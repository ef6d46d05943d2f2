#include "desktop/launcher_badge.h"

#include <pthread.h>

#include <utility>
#include <vector>

#include <vorn/core/log.h>

#include "app_context/app_config.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop";
constexpr const char* kThreadName = "vorn-launcher-badge";

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

GDBusConnection* open_session_bus(std::string& failure) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    failure = take_error(error);
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) {
    failure = take_error(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

} // namespace

std::string launcher_app_uri(std::string_view application_id) {
  return "application://" + std::string(application_id) + ".desktop";
}

LauncherBadge::LauncherBadge(std::string app_uri) : app_uri_(std::move(app_uri)) {}

LauncherBadge::~LauncherBadge() {
  {
    std::lock_guard lock(queue_mutex_);
    closing_ = true;
  }
  queue_ready_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (state_.connection != nullptr) {
    g_dbus_connection_close_sync(state_.connection, nullptr, nullptr);
    g_object_unref(state_.connection);
  }
}

void LauncherBadge::set_count(std::uint32_t count) {
  {
    std::lock_guard lock(queue_mutex_);
    if (closing_) return;
    newest_ = count;
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] {
          ::pthread_setname_np(::pthread_self(), kThreadName);
          run_worker();
        });
      } catch (const std::system_error&) {
        // Without a worker the counts are dropped.
        closing_ = true;
        newest_.reset();
        return;
      }
    }
  }
  queue_ready_.notify_one();
}

void LauncherBadge::run_worker() {
  for (;;) {
    std::uint32_t count = 0;
    {
      std::unique_lock lock(queue_mutex_);
      queue_ready_.wait(lock, [this] { return closing_ || newest_.has_value(); });
      if (!newest_) return;
      count = *newest_;
      newest_.reset();
    }
    std::lock_guard state_lock(state_mutex_);
    if (!state_.app_uri) state_.app_uri = app_uri_;
    send_update(count);
  }
}

void LauncherBadge::send_update(std::uint32_t count) {
  if ((state_.sent && count == state_.last_count) || !state_.app_uri) return;
  std::string failure;
  if (state_.connection == nullptr) state_.connection = open_session_bus(failure);
  if (state_.connection != nullptr) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count != 0));
    GError* error = nullptr;
    const bool sent =
        g_dbus_connection_emit_signal(state_.connection, nullptr, kLauncherEntryPath, kLauncherEntryInterface,
                                      "Update", g_variant_new("(sa{sv})", state_.app_uri->c_str(), &properties),
                                      &error) &&
        g_dbus_connection_flush_sync(state_.connection, nullptr, &error);
    if (sent) {
      state_.sent = true;
      state_.last_count = count;
      if (!state_.sending_logged) {
        state_.sending_logged = true;
        VORN_INFO(kLogTarget, "launcher badge: sending unread counts to the dock", core::LogField("uri", *state_.app_uri));
      }
      return;
    }
    failure = take_error(error);
    g_object_unref(state_.connection);
    state_.connection = nullptr;
  }
  if (!state_.unreachable_logged) {
    state_.unreachable_logged = true;
    VORN_WARN(kLogTarget, "launcher badge: could not reach the session bus", core::LogField("error", failure));
  }
}

void LauncherBadge::clear_on_exit() {
  std::lock_guard lock(state_mutex_);
  if (state_.sent && state_.last_count != 0) send_update(0);
}

namespace {

LauncherBadge& process_badge() {
  // Lives to the end of the process, as its worker does.
  static auto* badge = new LauncherBadge(launcher_app_uri(kAppIdentifier));
  return *badge;
}

} // namespace

void set_launcher_badge_count(std::uint32_t count) { process_badge().set_count(count); }

void clear_launcher_badge_on_exit() { process_badge().clear_on_exit(); }

} // namespace vorn
