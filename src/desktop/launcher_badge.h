#pragma once

// The unread count on the application's icon in the dock: the Unity
// launcher-entry signal "Update" broadcast on the session bus, which docks
// that follow the convention turn into a badge. A worker thread of its own
// ("vorn-launcher-badge") does all bus work and sends only the newest count,
// so a slow or missing bus never holds up the caller; a count equal to the
// last one sent is not sent again. At exit a badge still showing is cleared.
//
// Thread-safety: any thread.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gio/gio.h>

namespace vorn {

inline constexpr const char* kLauncherEntryPath = "/com/canonical/unity/launcherentry/vorn";
inline constexpr const char* kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";

// "application://<id>.desktop"
[[nodiscard]] std::string launcher_app_uri(std::string_view application_id);

class LauncherBadge {
 public:
  explicit LauncherBadge(std::string app_uri);
  // Ends the worker after the counts already queued.
  ~LauncherBadge();
  LauncherBadge(const LauncherBadge&) = delete;
  LauncherBadge& operator=(const LauncherBadge&) = delete;

  // Queues `count`; starts the worker on first use. Never fails.
  void set_count(std::uint32_t count);
  // Sends 0 when the last count that went out was not 0. Waits for a send in progress.
  void clear_on_exit();

  // Counts queued and not yet taken by the worker.
  [[nodiscard]] std::size_t waiting_counts() {
    std::lock_guard lock(queue_mutex_);
    return newest_ ? 1 : 0;
  }

  // The lock the worker holds while it sends; a test holds it to keep the worker busy.
  [[nodiscard]] std::unique_lock<std::mutex> hold_sending() { return std::unique_lock(state_mutex_); }

 private:
  struct State {
    std::optional<std::string> app_uri;
    bool sent = false;
    std::uint32_t last_count = 0;
    GDBusConnection* connection = nullptr;
    bool sending_logged = false;
    bool unreachable_logged = false;
  };

  void run_worker();
  // With state_mutex_ held.
  void send_update(std::uint32_t count);

  const std::string app_uri_;
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  // Only the newest count is ever sent, so only the newest waits: a burst
  // while the bus is stuck holds one count, not one per call.
  std::optional<std::uint32_t> newest_;
  bool closing_ = false;
  std::thread worker_;
  std::mutex state_mutex_;
  State state_;
};

// The process-wide badge of the application "chat.vorn.desktop"; the body of
// `set_launcher_badge`.
void set_launcher_badge_count(std::uint32_t count);
// Called once by the application's exit handling.
void clear_launcher_badge_on_exit();

} // namespace vorn
