#pragma once

// DirMgr: the one object through which a Tor client obtains and keeps a usable
// network directory. The client opens the cache store (open_dir_store),
// creates the manager once (DirMgr::from_config), keeps it behind a shared
// pointer, and then reads the current directory and parameters, subscribes to
// directory events and bootstrap status, and reconfigures. The download
// machinery works on the manager through the bookkeeping and replacement
// operations; background work holds only weak references to it.
//
// Thread-safety: every operation may be called from any thread. Lock order:
// the store lock first; while it is held the directory, configuration,
// protocol recommendation and status locks may be taken, never the other way.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn/core/expected.h"
#include "vorn/core/watch.h"
#include "vorn/tor_directory/circmgr.h"
#include "vorn/tor_directory/config.h"
#include "vorn/tor_directory/event.h"
#include "vorn/tor_directory/shared_ref.h"
#include "vorn/tor_directory/state.h"

namespace vorn::tor_directory {

// Opens the directory cache named by the configuration (read-only when
// `offline`), behind its lock.
[[nodiscard]] StoreResult<SharedStore> open_dir_store(const DirMgrConfig& config, bool offline);

enum class Timeliness { Strict, Timely, Unchecked };

// Why DirMgr::netdir has no directory to give.
enum class NetDirError { NoInfo, DirExpired, DirNotYetValid };
[[nodiscard]] std::string_view describe(NetDirError error);

enum class ReconfigureMode { AllOrNothing, WarnOnFailures, CheckAllOnly };

// The configuration framework's refusal to change a key on a running client.
struct ReconfigureError {
  std::string key;
  [[nodiscard]] std::string text() const { return "Cannot change " + key + " on a running client."; }
};

// The pausable schedule of the directory updater task and its controlling
// handle: the client may suspend it, resume it, or make it fire early.
class UpdaterSchedule;
class CompletionSender;
class UpdaterHandle {
 public:
  void suspend();
  void resume();
  void fire();
  [[nodiscard]] bool suspended() const;
  [[nodiscard]] bool fire_requested() const;

 private:
  friend class UpdaterSchedule;
  friend class DirMgr;
  struct State {
    mutable std::mutex mutex;
    bool suspended = false;
    bool fire = false;
  };
  explicit UpdaterHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class UpdaterSchedule {
 public:
  [[nodiscard]] static std::pair<UpdaterSchedule, UpdaterHandle> create();
  // True once, after the handle asked to fire early.
  [[nodiscard]] bool take_fire_request();
  [[nodiscard]] bool suspended() const;

 private:
  explicit UpdaterSchedule(std::shared_ptr<UpdaterHandle::State> state) : state_(std::move(state)) {}
  std::shared_ptr<UpdaterHandle::State> state_;
};

class DirMgr : public std::enable_shared_from_this<DirMgr> {
 public:
  using ProtocolRecommendation = std::pair<SystemTime, std::shared_ptr<const ProtocolStatuses>>;

  // Fails only when the store cannot give its cached protocol recommendation.
  [[nodiscard]] static DirResult<std::shared_ptr<DirMgr>> from_config(DirMgrConfig config,
                                                                      std::shared_ptr<const DirRuntime> runtime,
                                                                      SharedStore store, CircMgrPtr circmgr);

  // The current directory, checked against the wall clock: Strict within its
  // lifetime, Timely within it widened by the tolerance (both ends included).
  [[nodiscard]] core::Expected<std::shared_ptr<const netdoc::NetDir>, NetDirError> netdir(Timeliness timeliness) const;
  [[nodiscard]] core::Expected<std::shared_ptr<const netdoc::NetDir>, NetDirError> timely_netdir() const {
    return netdir(Timeliness::Timely);
  }
  [[nodiscard]] DirEventStream directory_events() const { return DirEventStream(events_.subscribe()); }
  // The directory's parameters, or those built from the configured overrides
  // while there is no directory.
  [[nodiscard]] std::shared_ptr<const netdoc::NetParams> network_parameters() const;
  [[nodiscard]] std::optional<ProtocolRecommendation> protocol_recommendations() const;
  [[nodiscard]] core::Expected<void, ReconfigureError> reconfigure(const DirMgrConfig& config, ReconfigureMode mode);
  [[nodiscard]] DirStatusStream bootstrap_status_events() const { return status_sender_.subscribe(); }
  [[nodiscard]] UpdaterHandle updater_task_handle() const { return updater_handle_; }

  // Status bookkeeping of the bootstrap.
  void record_reset(AttemptId attempt);
  void record_errors(AttemptId attempt, std::uint64_t count);
  void record_progress(AttemptId attempt, const DirectoryProgress& progress);

  [[nodiscard]] std::shared_ptr<const DirMgrConfig> config() const;
  [[nodiscard]] const SharedStore& store() const { return store_; }
  [[nodiscard]] const NetDirSource& netdir_holder() const { return network_dir_; }
  [[nodiscard]] const CircMgrPtr& circmgr() const { return circmgr_; }
  [[nodiscard]] const std::shared_ptr<const DirRuntime>& runtime() const { return runtime_; }
  [[nodiscard]] DirEventPublisher& events() { return events_; }
  // The updater schedule, taken by the bootstrap to start the updater task
  // and put back when that task ends.
  [[nodiscard]] std::optional<UpdaterSchedule> take_updater_schedule();
  void put_back_updater_schedule(UpdaterSchedule schedule);
  [[nodiscard]] std::atomic<bool>& bootstrap_started() { return bootstrap_started_; }
  // Returns once the directory is usable (from the cache, or after the
  // updater task's first download), leaving that task running. A call while
  // another one waits waits for the same outcome.
  [[nodiscard]] boost::asio::awaitable<DirResult<void>> bootstrap();
  // Applies the change the phase offers; the caller holds the store lock.
  [[nodiscard]] DirResult<void> replace_netdir(DirDownloadState& phase, DirStore& store);
  // Loads the cache into a fresh phase; true when a directory now exists.
  [[nodiscard]] DirResult<bool> load_once(AttemptId attempt);
  // True when this process now holds the cache lock.
  [[nodiscard]] DirResult<bool> take_cache_ownership();
  // Waits for the cache lock, reloading the cache meanwhile.
  [[nodiscard]] static boost::asio::awaitable<DirResult<void>> load_or_bootstrap(
      std::weak_ptr<DirMgr> weak, UpdaterSchedule& schedule, AttemptId attempt,
      std::optional<CompletionSender>& on_usable);
  // Bootstraps, then keeps the directory fresh for as long as the manager lives.
  [[nodiscard]] static boost::asio::awaitable<DirResult<void>> download_loop(
      std::weak_ptr<DirMgr> weak, UpdaterSchedule& schedule, AttemptId attempt,
      std::optional<CompletionSender>& on_usable);

  // Sets the recommendation (the replacement step uses it).
  void set_protocol_recommendation(ProtocolRecommendation recommendation);

 private:
  DirMgr() = default;

  mutable std::mutex config_mutex_;
  std::shared_ptr<const DirMgrConfig> config_;
  SharedStore store_;
  NetDirSource network_dir_;
  mutable std::mutex protocol_mutex_;
  std::optional<ProtocolRecommendation> protocol_recommendation_;
  mutable std::mutex default_params_mutex_;
  std::shared_ptr<const netdoc::NetParams> default_params_;
  std::mutex status_mutex_;
  DirStatusSender status_sender_;
  DirEventPublisher events_;
  CircMgrPtr circmgr_;
  std::mutex updater_mutex_;
  std::optional<UpdaterSchedule> updater_schedule_;
  UpdaterHandle updater_handle_{nullptr};
  std::shared_ptr<const DirRuntime> runtime_;
  std::atomic<bool> bootstrap_started_{false};
  // The completion a running bootstrap waits for; later callers share it.
  std::optional<core::WatchReceiver<bool>> bootstrap_waiter_;
};

// The text a phase should see for a response: the response itself, or, when a
// consensus request was answered with a diff, the consensus rebuilt from the
// stored base. The caller must not hold the store lock.
[[nodiscard]] DirResult<std::string> apply_consensus_diff(DirMgr& mgr, const DirRequest& request,
                                                          std::string response);

// The bridge descriptor manager's startup errors.
struct StartBridgeDescMgrError {
  struct MissingCircMgr {};
  struct Spawn {
    std::string_view spawning;
    std::shared_ptr<const MessageError> cause;
  };
  std::variant<MissingCircMgr, Spawn> value;
  [[nodiscard]] std::string text() const;
};

// The circuit manager a bridge descriptor manager made from `mgr` would use.
[[nodiscard]] core::Expected<CircMgrPtr, StartBridgeDescMgrError> bridge_desc_circmgr(const DirMgr& mgr);

} // namespace vorn::tor_directory
