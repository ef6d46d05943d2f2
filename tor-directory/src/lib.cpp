// The manager's bootstrap entry, its updater task and cache-lock ownership,
// the download loop that keeps the directory fresh, and the replacement of
// the current network directory.

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vorn/core/log.h"
#include "vorn/tor_directory/bootstrap.h"
#include "vorn/tor_directory/input_text.h"
#include "vorn/tor_directory/netdoc/diff.h"

namespace vorn::tor_directory {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tor_directory";
constexpr std::string_view kDiffHeader = "network-status-diff-version";

DirResult<void> dropped() { return core::unexpected(DirMgrError(DirMgrError::ManagerDropped{})); }

std::string calendar(SystemTime t) { return format_status_time(t); }

} // namespace

DirResult<void> DirMgr::replace_netdir(DirDownloadState& phase, DirStore& store) {
  auto change = phase.network_dir_change();
  if (!change) return {};
  if (auto* replace = std::get_if<NetDirChange::AttemptReplace>(&change->value)) {
    if (!replace->netdir->has_value()) return core::unexpected(DirMgrError::bug("AttemptReplace had None", "replace_netdir"));
    if (circmgr_ && !circmgr_->netdir_is_sufficient(**replace->netdir)) {
      VORN_DEBUG(kTarget, "Got a new NetDir, but it doesn't have enough guards yet.");
      return {};
    }
    if (auto current = network_dir_->get();
        current && current->lifetime().valid_after() > (*replace->netdir)->lifetime().valid_after()) {
      VORN_WARN(kTarget, "Got a new NetDir, but it's older than the one we currently have!");
      return core::unexpected(DirMgrError(DirMgrError::NetDirOlder{}));
    }
    auto cfg = config();
    // What the new consensus lists, taken before the directory moves: the
    // expiry below must not delete any of it.
    std::vector<MdDigest> listed;
    if (!store.is_readonly()) {
      const auto& relays = (*replace->netdir)->consensus().relays();
      listed.reserve(relays.size());
      for (const auto& relay : relays) listed.push_back(relay.md_digest);
    }
    const SystemTime listed_at = (*replace->netdir)->lifetime().valid_after();
    netdoc::NetDir dir = std::move(**replace->netdir);
    replace->netdir->reset();
    dir.replace_overridden_parameters(cfg->override_net_params);
    network_dir_->replace(std::move(dir));
    events_.publish(static_cast<std::size_t>(DirEvent::DirectoryChanged));
    events_.publish(static_cast<std::size_t>(DirEvent::DescriptorsChanged));
    VORN_INFO(kTarget, "Marked consensus usable.");
    if (!store.is_readonly()) {
      auto marked = store.mark_consensus_usable(*replace->consensus_meta);
      if (!marked) return core::unexpected(std::move(marked).error());
      if (!*marked) {
        // Removed from the cache since it was stored (by hand, by a repair,
        // or by an older program taking the cache over): the directory is
        // installed all the same, but the next start has it to download.
        VORN_WARN(kTarget, "The consensus of the new directory is no longer in the cache; the next start will "
                           "download it again");
      }
      // The microdescriptors of a directory completed from the cache or from
      // the previous directory have not had their listing refreshed yet (that
      // waits for the next download): refresh it before the expiry, or what
      // the cache last saw listed more than its retention ago (a computer off
      // for a week) is deleted while this consensus lists it, and the next
      // start downloads it all again.
      if (auto refreshed = store.update_microdescs_listed(listed, listed_at); !refreshed) return refreshed;
      const SystemTime now = runtime_->wall_clock();
      ExpirationConfig limits;
      // A consensus used late within the tolerance can have been made longer
      // ago than the retention: what it lists was listed no earlier than that.
      if (now > listed_at) limits.microdescs = std::max<std::chrono::nanoseconds>(limits.microdescs, now - listed_at);
      // Likewise a consensus and the certificates that check it stay usable
      // for the post-valid tolerance after they end: the next start rebuilds
      // this directory from them (offline, it has nothing else), so they are
      // kept at least that long.
      limits.consensuses = std::max(limits.consensuses, cfg->tolerance.post_valid);
      limits.authcerts = std::max(limits.authcerts, cfg->tolerance.post_valid);
      if (auto expired = store.expire_dir_store(limits, now); !expired) return expired;
    }
    return {};
  }
  if (auto* add = std::get_if<NetDirChange::AddMicrodescs>(&change->value)) {
    auto mds = std::move(*add->microdescs);
    add->microdescs->clear();
    auto added = network_dir_->modify([&](netdoc::NetDir& dir) {
      for (auto& md : mds) dir.add_microdesc(std::move(md));
    });
    if (!added) return added;
    events_.publish(static_cast<std::size_t>(DirEvent::DescriptorsChanged));
    return {};
  }
  auto& proto = std::get<NetDirChange::SetRequiredProtocol>(change->value);
  if (!store.is_readonly()) {
    if (auto stored = store.update_protocol_recommendation(proto.timestamp, *proto.protos); !stored) return stored;
  }
  set_protocol_recommendation({proto.timestamp, proto.protos});
  events_.publish(static_cast<std::size_t>(DirEvent::NewProtocolRecommendation));
  return {};
}

DirResult<std::string> apply_consensus_diff(DirMgr& mgr, const DirRequest& request, std::string response) {
  const auto* consensus = std::get_if<DirRequest::Consensus>(&request.value);
  if (consensus == nullptr || response.size() < kDiffHeader.size() ||
      std::string_view(response).substr(0, kDiffHeader.size()) != kDiffHeader) {
    return response;
  }
  const DirMgrError unwanted(DirMgrError::Unwanted{"Received a consensus diff we did not ask for"});
  if (consensus->held_digests.empty()) return core::unexpected(unwanted);
  auto base = [&] {
    std::lock_guard lock(mgr.store()->mutex);
    return mgr.store()->store->consensus_by_sha3(consensus->held_digests.front());
  }();
  if (!base) return core::unexpected(std::move(base).error());
  if (!base.value()) return core::unexpected(unwanted);
  VORN_INFO(kTarget, "Applying a consensus diff");
  auto text = input_text_from_bytes(base.value()->first);
  if (!text) return core::unexpected(DirMgrError(DirMgrError::BadUtf8InCache{text.error()}));
  auto applied = netdoc::apply_diff(text.value(), response);
  if (!applied) return core::unexpected(DirMgrError(DirMgrError::ConsensusDiffError{MessageError{applied.error()}}));
  return std::move(applied.value());
}

DirResult<bool> DirMgr::load_once(AttemptId attempt) {
  PhaseContext context{runtime_, config(), std::make_shared<NetDirHolder>()};
  DirDownloadStatePtr phase = std::make_unique<ConsensusDownloadState>(context, ConsensusCacheUse::FromCacheOnly);
  auto loaded = load_from_cache(*this, std::move(phase), attempt);
  if (!loaded) return core::unexpected(std::move(loaded).error());
  return network_dir_->get() != nullptr;
}

DirResult<bool> DirMgr::take_cache_ownership() {
  std::lock_guard lock(store_->mutex);
  return store_->store->upgrade_to_readwrite();
}

asio::awaitable<DirResult<void>> DirMgr::load_or_bootstrap(std::weak_ptr<DirMgr> weak, UpdaterSchedule& schedule,
                                                           AttemptId attempt,
                                                           std::optional<CompletionSender>& on_usable) {
  bool bootstrapped = false;
  bool logged = false;
  std::shared_ptr<const DirRuntime> runtime;
  {
    auto mgr = weak.lock();
    if (!mgr) co_return dropped();
    bootstrapped = mgr->network_dir_->get() != nullptr;
    runtime = mgr->runtime_;
  }
  for (;;) {
    {
      auto mgr = weak.lock();
      if (!mgr) co_return dropped();
      VORN_TRACE(kTarget, "Trying to take ownership of the directory cache lock");
      auto owned = mgr->take_cache_ownership();
      if (!owned) co_return core::unexpected(std::move(owned).error());
      if (owned.value()) {
        if (logged) {
          VORN_INFO(kTarget,
                    "The previous owning process has given up the lock. We are now in charge of managing the "
                    "directory.");
        }
        co_return DirResult<void>{};
      }
    }
    if (!logged) {
      logged = true;
      VORN_INFO(kTarget, bootstrapped ? "Another process is managing the directory. We'll use its cache."
                                      : "Another process is bootstrapping the directory. Waiting till it finishes or exits.");
    }
    co_await schedule_sleep(schedule, *runtime->clock,
                            bootstrapped ? std::chrono::seconds(120) : std::chrono::seconds(5));
    auto mgr = weak.lock();
    if (!mgr) co_return dropped();
    VORN_TRACE(kTarget, "Trying to load from the directory cache");
    auto loaded = mgr->load_once(attempt);
    if (!loaded) co_return core::unexpected(std::move(loaded).error());
    if (loaded.value()) {
      if (on_usable) {
        on_usable->send();
        on_usable.reset();
      }
      if (!bootstrapped) VORN_INFO(kTarget, "The directory is now bootstrapped.");
      bootstrapped = true;
    }
  }
}

asio::awaitable<DirResult<void>> DirMgr::download_loop(std::weak_ptr<DirMgr> weak, UpdaterSchedule& schedule,
                                                       AttemptId attempt, std::optional<CompletionSender>& on_usable) {
  DirDownloadStatePtr phase;
  std::shared_ptr<const DirRuntime> runtime;
  {
    auto mgr = weak.lock();
    if (!mgr) co_return dropped();
    runtime = mgr->runtime_;
    phase = std::make_unique<ConsensusDownloadState>(PhaseContext{runtime, mgr->config(), mgr->network_dir_},
                                                     ConsensusCacheUse::CacheOrDownload);
  }
  VORN_TRACE(kTarget, "Entering download loop.");
  for (;;) {
    bool usable = false;
    DownloadSchedule retry;
    {
      auto mgr = weak.lock();
      if (!mgr) co_return dropped();
      retry = mgr->config()->schedule.retry_bootstrap;
    }
    RetryDelay delay(retry.initial_delay);
    const std::string id = std::to_string(attempt.value);
    for (std::uint32_t try_num = 0; try_num < retry.attempts; ++try_num) {
      VORN_TRACE(kTarget, "Trying to download a directory.", {"attempt", id}, {"try_num", std::to_string(try_num)});
      auto outcome = co_await download(weak, phase, schedule, attempt, on_usable);
      VORN_TRACE(kTarget, "Download is over.", {"attempt", id}, {"try_num", std::to_string(try_num)},
                 {"outcome", outcome ? "Ok(())" : outcome.error().debug()});
      if (outcome) {
        VORN_INFO(kTarget, "Directory is complete.", {"attempt", id});
        usable = true;
        break;
      }
      const DirMgrError& error = outcome.error();
      if (phase->is_ready(DirReadiness::Usable)) {
        usable = true;
        const std::string message =
            "Unable to completely download a directory. (Nevertheless, the directory is usable, so we'll pause for "
            "now)";
        if (error.kind() == ErrorKind::internal || error.kind() == ErrorKind::bad_api_usage) {
          VORN_WARN(kTarget, message, {"error", error.report()});
        } else {
          VORN_INFO(kTarget, message, {"error", error.report()});
        }
        break;
      }
      switch (error.bootstrap_class()) {
        case BootstrapClass::reset: {
          const auto d = delay.next_delay();
          VORN_WARN(kTarget, fmt::format("Unable to download a usable directory. (We will restart in {})", human_duration(d)),
                    {"error", error.report()});
          {
            auto mgr = weak.lock();
            if (!mgr) co_return dropped();
            mgr->record_reset(attempt);
          }
          co_await schedule_sleep(schedule, *runtime->clock, d);
          reset_in_place(phase);
          break;
        }
        case BootstrapClass::fatal:
          co_return core::unexpected(error);
        case BootstrapClass::nonfatal:
          co_return core::unexpected(DirMgrError::bug("Nonfatal error should not have propagated here",
                                                      "download_loop", error.report()));
      }
    }
    if (!usable) {
      VORN_WARN(kTarget,
                fmt::format("We failed {} times to bootstrap a directory. We're going to give up.", retry.attempts));
      co_return core::unexpected(DirMgrError(DirMgrError::CantAdvanceState{}));
    }
    if (on_usable) {
      on_usable->send();
      on_usable.reset();
    }
    const auto reset_at = phase->reset_time();
    if (!reset_at) co_return DirResult<void>{};
    VORN_TRACE(kTarget, "Sleeping until " + calendar(*reset_at));
    for (;;) {
      const SystemTime now = runtime->wall_clock();
      const auto left = now < *reset_at ? *reset_at - now : SystemTime::duration::zero();
      const auto slice = std::min<SystemTime::duration>(left, std::chrono::seconds(600));
      co_await schedule_sleep(schedule, *runtime->clock, slice);
      if (slice == left) break;
    }
    if (!weak.lock()) co_return dropped();
    attempt = AttemptId::next();
    VORN_TRACE(kTarget, "Beginning new attempt to bootstrap directory", {"attempt", std::to_string(attempt.value)});
    reset_in_place(phase);
  }
}

namespace {

// Puts the schedule back into the manager when the updater task ends in any
// way, so that a later bootstrap can start a new task.
struct ScheduleReturn {
  std::weak_ptr<DirMgr> weak;
  std::optional<UpdaterSchedule>* schedule;
  ~ScheduleReturn() {
    if (!schedule->has_value()) return;
    if (auto mgr = weak.lock()) mgr->put_back_updater_schedule(std::move(**schedule));
  }
};

asio::awaitable<void> updater_task(std::weak_ptr<DirMgr> weak, UpdaterSchedule schedule_value, AttemptId attempt,
                                   std::optional<CompletionSender> on_usable) {
  std::optional<UpdaterSchedule> schedule(std::move(schedule_value));
  ScheduleReturn guard{weak, &schedule};
  auto waited = co_await DirMgr::load_or_bootstrap(weak, *schedule, attempt, on_usable);
  if (!waited) {
    if (!waited.error().is<DirMgrError::ManagerDropped>()) {
      VORN_WARN(kTarget, "Unrecovered error while waiting for bootstrap", {"error", waited.error().report()});
    }
    co_return;
  }
  auto looped = co_await DirMgr::download_loop(weak, *schedule, attempt, on_usable);
  if (!looped && !looped.error().is<DirMgrError::ManagerDropped>()) {
    VORN_WARN(kTarget, "Unrecovered error while downloading", {"error", looped.error().report()});
  }
}

} // namespace

asio::awaitable<DirResult<void>> DirMgr::bootstrap() {
  auto wait_for_running = [this]() -> asio::awaitable<DirResult<void>> {
    // Another call is bootstrapping: share its outcome instead of claiming
    // success while no directory exists.
    for (;;) {
      if (network_dir_->get()) co_return DirResult<void>{};
      std::optional<core::WatchReceiver<bool>> waiter;
      {
        std::lock_guard lock(updater_mutex_);
        waiter = bootstrap_waiter_;
      }
      if (waiter) {
        const bool sent = co_await wait_completion(*waiter);
        if (sent || network_dir_->get()) co_return DirResult<void>{};
        co_return core::unexpected(DirMgrError(DirMgrError::CantAdvanceState{}));
      }
      if (!bootstrap_started_.load()) co_return core::unexpected(DirMgrError(DirMgrError::CantAdvanceState{}));
      co_await runtime_->clock->sleep_for(std::chrono::milliseconds(50));
    }
  };

  bool expected = false;
  if (!bootstrap_started_.compare_exchange_strong(expected, true)) {
    VORN_DEBUG(kTarget, "Attempted to bootstrap twice; ignoring.");
    co_return co_await wait_for_running();
  }
  bool keep_started = false;
  struct StartedReset {
    std::atomic<bool>& flag;
    bool& keep;
    ~StartedReset() {
      if (!keep) flag.store(false);
    }
  } reset_on_exit{bootstrap_started_, keep_started};

  auto schedule = take_updater_schedule();
  if (!schedule) {
    VORN_DEBUG(kTarget, "Attempted to bootstrap twice; ignoring.");
    co_return co_await wait_for_running();
  }
  const AttemptId attempt = AttemptId::next();
  VORN_TRACE(kTarget, "Starting to bootstrap directory", {"attempt", std::to_string(attempt.value)});
  auto loaded = load_once(attempt);
  if (!loaded) {
    put_back_updater_schedule(std::move(*schedule));
    co_return core::unexpected(std::move(loaded).error());
  }
  std::optional<CompletionSender> sender;
  std::optional<core::WatchReceiver<bool>> receiver;
  if (loaded.value()) {
    VORN_INFO(kTarget, "Loaded a good directory from cache.");
  } else {
    VORN_INFO(kTarget, "Didn't get usable directory from cache.");
    sender.emplace();
    receiver = sender->receiver();
    std::lock_guard lock(updater_mutex_);
    bootstrap_waiter_ = receiver;
  }
  std::weak_ptr<DirMgr> weak = weak_from_this();
  const bool spawned = runtime_->spawn &&
                       runtime_->spawn("directory updater task",
                                       updater_task(weak, std::move(*schedule), attempt, std::move(sender)));
  if (!spawned) {
    std::lock_guard lock(updater_mutex_);
    bootstrap_waiter_.reset();
    co_return core::unexpected(DirMgrError(DirMgrError::Spawn{"directory updater task", nullptr}));
  }
  if (!receiver) co_return DirResult<void>{};
  const bool done = co_await wait_completion(*receiver);
  if (!done) {
    VORN_WARN(kTarget, "Bootstrapping task exited before finishing.");
    co_return core::unexpected(DirMgrError(DirMgrError::CantAdvanceState{}));
  }
  VORN_INFO(kTarget, "We have enough information to build circuits.");
  keep_started = true;
  co_return DirResult<void>{};
}

} // namespace vorn::tor_directory
