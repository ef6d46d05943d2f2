/*
 * Holds the state that the rest of the directory code shares: the document store, the current
 * network directory, fallback parameters, configuration, protocol recommendations, download status
 * and the updater schedule. DirMgr::from_config fills it in, and reconfigure later swaps in new
 * configuration and parameters. Configuration and default parameters are handed out as shared
 * pointers to const objects and replaced whole, so a reader keeps a consistent snapshot without
 * holding a lock. UpdaterHandle and UpdaterSchedule are two ends of one mutex-guarded State: the
 * handle sets flags and the schedule reads them.
 */
#include "vorn/tor_directory/dirmgr.h"

#include "vorn/core/log.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace vorn::tor_directory {

namespace {
constexpr std::string_view kTarget = "tor_directory";
}

// Offline mode opens the database read-only. The result is wrapped together with a mutex, and
// users must lock that mutex before touching the inner store, as from_config does.
StoreResult<SharedStore> open_dir_store(const DirMgrConfig& config, bool offline) {
  auto opened = SqliteDirStore::open(config.cache_dir, config.cache_permissions,
                                     offline ? OpenMode::read_only : OpenMode::read_write);
  if (!opened) return core::unexpected(opened.error());
  auto store = std::make_shared<LockedStore>();
  store->store = std::move(opened.value());
  return store;
}

std::string_view describe(NetDirError error) {
  switch (error) {
    case NetDirError::NoInfo:
      return "No usable directory information has been loaded.";
    case NetDirError::DirExpired:
      return "Directory is expired";
    case NetDirError::DirNotYetValid:
      return "Directory not yet valid";
  }
  // Reached only for a value outside the enumerators above. Leaving out a default case lets the
  // compiler warn when a new one is added.
  return {};
}

// Only sets a flag; nothing is interrupted here, and the change takes effect when the schedule's
// owner next looks.
void UpdaterHandle::suspend() {
  std::lock_guard lock(state_->mutex);
  state_->suspended = true;
}
void UpdaterHandle::resume() {
  std::lock_guard lock(state_->mutex);
  state_->suspended = false;
}
// The request stays set until take_fire_request clears it, so several calls before that count as
// one. It is independent of suspended, and neither flag clears the other.
void UpdaterHandle::fire() {
  std::lock_guard lock(state_->mutex);
  state_->fire = true;
}
bool UpdaterHandle::suspended() const {
  std::lock_guard lock(state_->mutex);
  return state_->suspended;
}
// Looks without clearing, unlike take_fire_request.
bool UpdaterHandle::fire_requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->fire;
}

std::pair<UpdaterSchedule, UpdaterHandle> UpdaterSchedule::create() {
  auto state = std::make_shared<UpdaterHandle::State>();
  return {UpdaterSchedule(state), UpdaterHandle(state)};
}

bool UpdaterSchedule::take_fire_request() {
  std::lock_guard lock(state_->mutex);
  // Reading and clearing happen under one lock, so a fire() lands either before this call and is
  // returned, or after it and is kept for the next.
  return std::exchange(state_->fire, false);
}

// Builds a manager without any network access. A failed read of the cached protocol recommendation
// aborts construction, while a missing one just leaves the field empty.
DirResult<std::shared_ptr<DirMgr>> DirMgr::from_config(DirMgrConfig config, std::shared_ptr<const DirRuntime> runtime,
                                                       SharedStore store, CircMgrPtr circmgr) {
  std::shared_ptr<DirMgr> mgr(new DirMgr());
  mgr->network_dir_ = std::make_shared<NetDirHolder>();
  // Built from no consensus parameters plus the configured overrides, so network_parameters has an
  // answer before any directory exists. This must come before config is moved from below.
  mgr->default_params_ =
      std::make_shared<const netdoc::NetParams>(netdoc::NetParams::build({}, config.override_net_params));
  auto [schedule, handle] = UpdaterSchedule::create();
  mgr->updater_schedule_.emplace(std::move(schedule));
  mgr->updater_handle_ = std::move(handle);
  {
    std::lock_guard lock(store->mutex);
    auto cached = store->store->cached_protocol_recommendation();
    if (!cached) return core::unexpected(cached.error());
    if (cached.value()) {
      mgr->protocol_recommendation_.emplace(cached.value()->first,
                                            std::make_shared<const ProtocolStatuses>(std::move(cached.value()->second)));
    }
  }
  mgr->store_ = std::move(store);
  mgr->circmgr_ = std::move(circmgr);
  mgr->runtime_ = std::move(runtime);
  mgr->config_ = std::make_shared<const DirMgrConfig>(std::move(config));
  return mgr;
}

std::shared_ptr<const DirMgrConfig> DirMgr::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

// Unchecked returns whatever directory is loaded, Timely allows for the configured tolerance, and
// any other mode applies the exact validity times. Both ends are inclusive, so a directory is
// still accepted at the very moment of valid_until.
core::Expected<std::shared_ptr<const netdoc::NetDir>, NetDirError> DirMgr::netdir(Timeliness timeliness) const {
  auto dir = network_dir_->get();
  if (!dir) return core::unexpected(NetDirError::NoInfo);
  if (timeliness == Timeliness::Unchecked) return dir;
  TimeBounds window{dir->lifetime().valid_after(), dir->lifetime().valid_until()};
  // With valid_until at 15:00 and a post_valid of one hour, a Timely request at 15:30 succeeds
  // while an exact one reports DirExpired. widen may drop a bound that overflows, hence the tests
  // for presence below.
  if (timeliness == Timeliness::Timely) window = widen(window, config()->tolerance);
  const SystemTime now = runtime_->wall_clock();
  if (window.start && now < *window.start) return core::unexpected(NetDirError::DirNotYetValid);
  if (window.end && now > *window.end) return core::unexpected(NetDirError::DirExpired);
  return dir;
}

std::shared_ptr<const netdoc::NetParams> DirMgr::network_parameters() const {
  if (auto dir = network_dir_->get()) {
    // The parameters live inside the directory: share its lifetime.
    return std::shared_ptr<const netdoc::NetParams>(dir, &dir->params());
  }
  // Reached only while no directory is loaded; otherwise the directory's own parameters win.
  std::lock_guard lock(default_params_mutex_);
  return default_params_;
}

std::optional<DirMgr::ProtocolRecommendation> DirMgr::protocol_recommendations() const {
  std::lock_guard lock(protocol_mutex_);
  return protocol_recommendation_;
}

// Replaces the copy in memory only; nothing is written to the store here.
void DirMgr::set_protocol_recommendation(ProtocolRecommendation recommendation) {
  std::lock_guard lock(protocol_mutex_);
  protocol_recommendation_ = std::move(recommendation);
}

// Checks the settings that are refused at runtime first and changes state only afterwards, so a
// returned error means nothing was applied.
core::Expected<void, ReconfigureError> DirMgr::reconfigure(const DirMgrConfig& new_config, ReconfigureMode mode) {
  auto current = config();
  // Returns an error for the caller to pass on or, under WarnOnFailures, logs it and returns
  // nothing, which lets the remaining checks run.
  auto refuse = [&](std::string key) -> std::optional<ReconfigureError> {
    ReconfigureError error{std::move(key)};
    if (mode == ReconfigureMode::WarnOnFailures) {
      VORN_WARN(kTarget, error.text());
      return std::nullopt;
    }
    return error;
  };
  // Normalising makes "/a/./b" equal to "/a/b". It is purely textual, so symbolic links are not
  // resolved.
  if (new_config.cache_dir.lexically_normal() != current->cache_dir.lexically_normal()) {
    if (auto e = refuse("storage.cache_dir")) return core::unexpected(*e);
  }
  if (new_config.cache_permissions.enabled != current->cache_permissions.enabled ||
      new_config.cache_permissions.trusted_group != current->cache_permissions.trusted_group) {
    if (auto e = refuse("storage.permissions")) return core::unexpected(*e);
  }
  if (!(new_config.authorities == current->authorities)) {
    if (auto e = refuse("network.authorities")) return core::unexpected(*e);
  }
  // A pure check stops here, before anything is modified.
  if (mode == ReconfigureMode::CheckAllOnly) return {};

  const bool params_changed = new_config.override_net_params != current->override_net_params;
  auto replacement = std::make_shared<DirMgrConfig>(new_config);
  // The store stays open on its current directory, so under WarnOnFailures the stored
  // configuration must keep the values really in use.
  replacement->cache_dir = current->cache_dir;
  replacement->cache_permissions = current->cache_permissions;
  {
    std::lock_guard lock(config_mutex_);
    config_ = replacement;
  }
  if (params_changed) {
    // No directory yet is not an error here: the defaults below cover it.
    (void)network_dir_->modify(
        [&](netdoc::NetDir& dir) { dir.replace_overridden_parameters(new_config.override_net_params); });
    {
      std::lock_guard lock(default_params_mutex_);
      default_params_ =
          std::make_shared<const netdoc::NetParams>(netdoc::NetParams::build({}, new_config.override_net_params));
    }
    // Published last and outside the locks above, so a listener that asks for the parameters at
    // once gets the new ones.
    events_.publish(static_cast<std::size_t>(DirEvent::DirectoryChanged));
  }
  return {};
}

void DirMgr::record_reset(AttemptId attempt) {
  std::lock_guard lock(status_mutex_);
  status_sender_.modify([&](DirectoryStatus& status) {
    // An attempt with no status entry is ignored instead of creating one.
    if (auto* entry = status.status_entry(attempt)) ++entry->n_resets;
  });
}

void DirMgr::record_errors(AttemptId attempt, std::uint64_t count) {
  // Returning early avoids passing a change through status_sender_ when there is nothing to add.
  if (count == 0) return;
  std::lock_guard lock(status_mutex_);
  status_sender_.modify([&](DirectoryStatus& status) {
    if (auto* entry = status.status_entry(attempt)) entry->n_errors += count;
  });
}

void DirMgr::record_progress(AttemptId attempt, const DirectoryProgress& progress) {
  std::lock_guard lock(status_mutex_);
  status_sender_.modify([&](DirectoryStatus& status) { status.apply_progress(attempt, progress); });
}

// Moves the schedule out, so one caller at a time owns it. Others get an empty optional until
// put_back_updater_schedule returns it.
std::optional<UpdaterSchedule> DirMgr::take_updater_schedule() {
  std::lock_guard lock(updater_mutex_);
  return std::exchange(updater_schedule_, std::nullopt);
}

void DirMgr::put_back_updater_schedule(UpdaterSchedule schedule) {
  std::lock_guard lock(updater_mutex_);
  updater_schedule_.emplace(std::move(schedule));
}

std::string StartBridgeDescMgrError::text() const {
  if (std::holds_alternative<MissingCircMgr>(value)) {
    return "tried to create bridge descriptor manager from directory manager with no circuit manager";
  }
  return "Unable to spawn " + std::string(std::get<Spawn>(value).spawning);
}

// Turns a null circuit manager into an explicit error, so on success the pointer is not null.
core::Expected<CircMgrPtr, StartBridgeDescMgrError> bridge_desc_circmgr(const DirMgr& mgr) {
  if (!mgr.circmgr()) return core::unexpected(StartBridgeDescMgrError{StartBridgeDescMgrError::MissingCircMgr{}});
  return mgr.circmgr();
}

} // namespace vorn::tor_directory

namespace vorn::tor_directory {
bool UpdaterSchedule::suspended() const {
  std::lock_guard lock(state_->mutex);
  return state_->suspended;
}
} // namespace vorn::tor_directory
