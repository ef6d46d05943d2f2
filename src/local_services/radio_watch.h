#pragma once

// The radio title watch: one background reader of an ICY stream at a time,
// reporting every change of title, and null on every lost connection.
//
// A connection that fails is retried after 3, 6, 12 and 24 s; the fifth
// failure in a row ends the watch. A connection that played for 10 s or more
// before it broke starts the count afresh. A server without usable ICY
// metadata ends the watch at once, quietly.
//
// The page chooses the URL, so the reader fetches only http and https (on
// redirects too, at most kIcyMaxRedirects of them) and refuses to connect to
// loopback, private and link-local addresses, whatever name leads there.
//
// Thread-safety: IcyWatchSlot may be used from any thread. The watch runs on
// the runtime; each connection is read on its blocking pool, and the title
// sink is called from there.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

namespace vorn {

inline constexpr std::string_view kEmptyStreamUrlText = "empty stream url";
inline constexpr std::string_view kIcyWatchLockPoisonedText = "icy watch lock poisoned";
inline constexpr std::string_view kIcyUserAgent = "Vorn/0.9.201";
inline constexpr long kIcyMaxRedirects = 5;

// Receives each title change, and null when the title is unknown.
using IcyTitleSink = std::function<void(const std::optional<std::string>& title)>;

struct IcyWatchOptions {
  // Times the waits between attempts and the 10 s of a good connection.
  core::ClockPtr clock = std::make_shared<core::SteadyClock>();
  // Only tests that serve a stream on loopback turn this on.
  bool allow_private_targets = false;
  std::chrono::seconds head_timeout{15};
  std::chrono::seconds read_timeout{20};
};

using IcyStopFlag = std::shared_ptr<std::atomic<bool>>;

// Runs one watch until it ends by itself, `stop` is set or it is cancelled.
[[nodiscard]] boost::asio::awaitable<void> run_icy_watch(core::Runtime& runtime, std::string url, IcyStopFlag stop,
                                                         IcyTitleSink sink, IcyWatchOptions options);

// The one watch of the process (nothing, or the current watch).
class IcyWatchSlot {
 public:
  IcyWatchSlot() = default;
  IcyWatchSlot(const IcyWatchSlot&) = delete;
  IcyWatchSlot& operator=(const IcyWatchSlot&) = delete;
  ~IcyWatchSlot();

  // Trims `url`, starts a watch on it and stops the one before.
  [[nodiscard]] core::Expected<void, std::string> start(core::Runtime& runtime, std::string_view url,
                                                        IcyTitleSink sink, IcyWatchOptions options = {});
  // Stops the current watch, if any.
  [[nodiscard]] core::Expected<void, std::string> stop();

 private:
  struct Watch {
    IcyStopFlag stop_flag;
    core::Task<void> task;
  };
  static void stop_watch(std::optional<Watch>& slot);

  std::mutex mutex_;
  bool poisoned_ = false;       // guarded by mutex_: a holder failed inside the lock
  std::optional<Watch> watch_;  // guarded by mutex_
};

} // namespace vorn
