#pragma once

// The update guard: the process-wide `UpdateGuardState` behind one lock, the
// policy revision with its broadcast, and every operation that reads or
// changes the state — the local pause, the page-load reset, the hold flag,
// the guarded request, the policy from beacons, release documents and the
// three package questions of the self-updater.
//
// The guard fails closed: an exception that leaves the lock marks it
// poisoned for the rest of the process, and from then on every check
// refuses, the hold flag reads true and the reset does nothing.
//
// Every refusal that leaves the guard is the 42-byte guard refusal; reasons
// go only to a warning log record (target `vorn_desktop`, field `gate`).
//
// Thread-safety: every member may be called from any thread. Operations that
// verify signatures (the policy, release documents, package questions) hold
// the lock for their whole run and belong on the blocking pool or in the
// caller's task; none waits on anything else while holding it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/race.h>
#include <vorn/core/url.h>
#include <vorn/core/watch.h>

#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/records.h"

namespace vorn::peerweave {

struct UpdateGuardState {
  std::string mode;
  std::optional<std::string> dark_digest;
  std::optional<std::string> chain_digest;
  std::optional<Root> beacon_keys;
  std::optional<Release> authorized_release;
  std::optional<core::Clock::time_point> trusted_instant;
  std::uint64_t beacon_generation = 0;
  std::uint64_t trusted_time_ms = 0;
  std::int64_t threshold_sequence = -1;
  bool policy_reported = false;
  bool dark_mode = false;
  bool local_network_paused = false;
  bool signed_dark = false;
};

// An update the release check announced, as the package questions read it.
struct AnnouncedUpdate {
  std::string version;
  core::Url download_url;
  std::string signature;      // the package's minisign signature text
  nlohmann::json raw_json;    // the release document as received
};

// Where the release check may look: the configured endpoints or one mirror.
struct UpdateSource {
  enum class Kind { configured, mirror };
  Kind kind = Kind::configured;
  std::optional<core::Url> mirror;
};

// "linux-x86_64": the target of this build.
[[nodiscard]] std::string update_target_text();

// Logs the reason (warning, target vorn_desktop, field gate) and returns the guard refusal.
[[nodiscard]] std::string update_guard_refusal(std::string_view reason);

inline constexpr std::string_view kLocalPauseReason = "Local pause";
inline constexpr std::string_view kChangedBeforeReason = "the update policy changed before the request";
inline constexpr std::string_view kChangedDuringReason = "the update policy changed during the request";
inline constexpr std::uint64_t kOneDayMs = 86'400'000;

class UpdateGuard {
 public:
  // `root_text` is the beacon root's JSON text; the build-time root by default.
  explicit UpdateGuard(core::Clock& clock, std::string root_text = std::string(beacon_root_text()));

  // Success, or the refusal when the lock is poisoned. Publishes only on a change.
  [[nodiscard]] GuardResult<void> set_local_network_pause(bool paused);

  // The page-load reset of the main window.
  void reset_update_policy();

  // The stored dark mode, or true once the lock is poisoned.
  [[nodiscard]] bool hold_flag();

  [[nodiscard]] GuardResult<void> update_policy_from_beacons(const std::string& mode,
                                                             const std::optional<nlohmann::json>& beacon_state);

  [[nodiscard]] GuardResult<void> verify_release_document(const nlohmann::json& document);

  [[nodiscard]] GuardResult<UpdateSource> authorize_update_download();
  [[nodiscard]] GuardResult<void> check_package_authorization(const AnnouncedUpdate& update,
                                                              std::string_view public_key);
  [[nodiscard]] GuardResult<void> verify_downloaded_package(const AnnouncedUpdate& update, std::string_view bytes,
                                                            std::string_view public_key);

  // The revision counter; it only grows.
  [[nodiscard]] std::uint64_t revision() const { return revision_.load(); }
  // A receiver woken by every later publication.
  [[nodiscard]] core::WatchReceiver<std::uint64_t> subscribe_revisions() const { return broadcast_.subscribe(); }

  // Runs `request` unless the revision moved from `expected` or the local pause
  // is on, and abandons it when a revision is published while it runs.
  template <typename T>
  [[nodiscard]] boost::asio::awaitable<GuardResult<T>> update_policy_task(std::uint64_t expected,
                                                                          boost::asio::awaitable<GuardResult<T>> request);

  // Runs `work` on the state under the lock. Nothing when the lock is
  // poisoned; an exception leaving `work` poisons it and propagates.
  template <typename F>
  auto with_state(F work) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&, UpdateGuardState&>>,
                                                              bool, std::invoke_result_t<F&, UpdateGuardState&>>>;

  [[nodiscard]] bool poisoned() const;

 private:
  // Called with the lock held.
  void publish_revision();
  [[nodiscard]] std::uint64_t trusted_now_locked(const UpdateGuardState& state) const;
  [[nodiscard]] GuardResult<void> evaluate_policy_locked(UpdateGuardState& state, const std::string& mode,
                                                         const std::optional<nlohmann::json>& beacon_state);
  [[nodiscard]] GuardResult<void> check_package_locked(UpdateGuardState& state, const AnnouncedUpdate& update,
                                                       std::string_view public_key);

  core::Clock& clock_;
  std::string root_text_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;              // guarded by mutex_
  UpdateGuardState state_;             // guarded by mutex_
  std::atomic<std::uint64_t> revision_{0};
  core::WatchSender<std::uint64_t> broadcast_{0};
};

// The process's guard, created on first use with the steady clock and the
// build-time beacon root; it lives until the process ends.
[[nodiscard]] UpdateGuard& process_update_guard();

// The process guard's hold flag: the download loop follows no redirects while it is true.
[[nodiscard]] inline bool update_guard_hold_flag() { return process_update_guard().hold_flag(); }

template <typename F>
auto UpdateGuard::with_state(F work)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&, UpdateGuardState&>>, bool,
                                        std::invoke_result_t<F&, UpdateGuardState&>>> {
  using R = std::invoke_result_t<F&, UpdateGuardState&>;
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  try {
    if constexpr (std::is_void_v<R>) {
      work(state_);
      return true;
    } else {
      return work(state_);
    }
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

template <typename T>
boost::asio::awaitable<GuardResult<T>> UpdateGuard::update_policy_task(std::uint64_t expected,
                                                                       boost::asio::awaitable<GuardResult<T>> request) {
  // Subscribing before comparing leaves no gap between the caller's read and the watch.
  auto watch = broadcast_.subscribe();
  if (revision_.load() != expected) co_return core::unexpected(update_guard_refusal(kChangedBeforeReason));
  const auto paused = with_state([](UpdateGuardState& state) { return state.local_network_paused; });
  if (!paused || *paused) co_return core::unexpected(update_guard_refusal(kLocalPauseReason));
  // The broadcast is listed first, so a publication wins a tie with the result.
  auto changed = watch.changed();
  auto pending_outcome = core::race(std::move(changed), std::move(request));
  auto outcome = co_await std::move(pending_outcome);
  if (outcome.index() == 0) co_return core::unexpected(update_guard_refusal(kChangedDuringReason));
  co_return std::get<1>(std::move(outcome));
}

} // namespace vorn::peerweave
