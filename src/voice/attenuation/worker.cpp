#include "voice/attenuation/worker.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "general/text_rules.h"
#include "vorn/core/log.h"
#include "vorn/core/text.h"

namespace vorn::attenuation {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "vorn_attenuation";

constexpr std::size_t kMaxExcluded = 64;
constexpr std::size_t kMaxExcludedBytes = 260;
constexpr std::size_t kMaxApps = 64;

constexpr auto kRetryAfterFailure = 2s;
constexpr auto kSignalLifetime = 5s;
constexpr auto kReleaseHold = 450ms;
constexpr auto kTickWhileMoving = 30ms;
constexpr auto kTickWhileHolding = 400ms;
constexpr auto kLiveEntriesKept = 30s;
constexpr auto kRepairInterval = 15s;
constexpr std::uint64_t kLeftoverLifetimeSeconds = 14 * 24 * 3600;

constexpr double kFirstStepSeconds = 0.030;
constexpr double kLongGapStepSeconds = 0.25;
constexpr std::int64_t kMaxStepNanos = 250'000'000;
constexpr float kDuckSeconds = 0.12f;
constexpr float kReleaseSeconds = 0.9f;
constexpr float kMinDepth = 0.05f;

// A volume that moved this far from what was set was moved by somebody else.
constexpr float kManualChange = 0.004f;
// Volumes closer than this are not written again while the level ramps.
constexpr float kWriteStep = 0.002f;
constexpr float kSilent = 0.005f;
constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23
// Writes a listing may lag behind by before a stale volume counts as somebody
// else's: a whole release ramp's ticks, and more.
constexpr std::size_t kUnconfirmedWrites = 48;
// How long after the worker's newest write a listing may still show one of
// the writes before it.
constexpr auto kListingLag = 2s;

bool passed(std::optional<AttenuationWorker::Instant> since, AttenuationWorker::Instant now,
            core::Clock::duration span) {
  // A clock that reads earlier than `since` counts as no time passed.
  return since && now >= *since + span;
}

JournalEntry* first_entry(std::vector<JournalEntry>& journal, const std::string& app) {
  auto found = std::find_if(journal.begin(), journal.end(), [&](const JournalEntry& e) { return e.app == app; });
  return found == journal.end() ? nullptr : &*found;
}

// Whether `volume` looks like one the worker gave the application: below its
// original and no lower than the floor it aimed at.
bool looks_lowered(float volume, const JournalEntry& entry) {
  return volume < entry.original - kManualChange && volume >= entry.floor * entry.original - kManualChange;
}

// Whether a listed volume is one the worker wrote: the last one, or, soon
// after it, one before it that the server has not shown yet. What the listing
// shows confirms that write and every one before it.
bool listed_as_written(DuckedStream& ducked, float volume, AttenuationWorker::Instant now) {
  if (std::fabs(volume - ducked.applied) <= kManualChange) {
    ducked.unconfirmed.clear();
    return true;
  }
  if (passed(ducked.written_at, now, kListingLag)) return false;
  for (auto it = ducked.unconfirmed.rbegin(); it != ducked.unconfirmed.rend(); ++it) {
    if (std::fabs(volume - *it) <= kManualChange) {
      ducked.unconfirmed.erase(ducked.unconfirmed.begin(), std::prev(it.base()));
      return true;
    }
  }
  return false;
}

} // namespace

// ---- configuration ----

Config normalized(Config config) {
  config.strength = std::isfinite(config.strength) ? std::clamp(config.strength, 0.0f, 1.0f) : 0.0f;
  std::vector<std::string> kept;
  for (const auto& entry : config.excluded) {
    if (kept.size() == kMaxExcluded) break;
    std::string key = unicode::to_lower_unicode(core::trim_unicode(entry));
    if (key.empty() || key.size() > kMaxExcludedBytes) continue;
    kept.push_back(std::move(key));
  }
  config.excluded = std::move(kept);
  return config;
}

// ---- channel ----

channel_detail::SenderLife::~SenderLife() {
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    state->senders_gone = true;
  }
  state->ready.notify_all();
}

bool AttenuationSender::send(AttenuationMessage message) const {
  if (!life_) return false;
  auto& state = *life_->state;
  {
    std::lock_guard lock(state.mutex);
    if (state.receiver_gone) return false;
    state.queue.push_back(std::move(message));
  }
  state.ready.notify_one();
  return true;
}

AttenuationReceiver::~AttenuationReceiver() { close(); }

void AttenuationReceiver::close() {
  if (!state_) return;
  std::deque<AttenuationMessage> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
  }
  // Dropped outside the lock: their reply senders wake their requesters.
}

std::variant<std::monostate, AttenuationMessage, AttenuationReceiver::Closed> AttenuationReceiver::receive(
    std::optional<std::chrono::steady_clock::duration> wait) {
  std::unique_lock lock(state_->mutex);
  auto ready = [&] { return !state_->queue.empty() || state_->senders_gone; };
  if (wait) {
    if (!state_->ready.wait_for(lock, *wait, ready)) return std::monostate{};
  } else {
    state_->ready.wait(lock, ready);
  }
  if (state_->queue.empty()) return Closed::closed;
  AttenuationMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

std::pair<AttenuationSender, AttenuationReceiver> make_attenuation_channel() {
  auto state = std::make_shared<channel_detail::State>();
  AttenuationSender sender;
  sender.life_ = std::make_shared<channel_detail::SenderLife>();
  sender.life_->state = state;
  return {std::move(sender), AttenuationReceiver(state)};
}

// ---- worker ----

AttenuationWorker::AttenuationWorker(WorkerEnv env) : env_(std::move(env)) {
  if (env_.journal_path) journal_ = load_journal(*env_.journal_path);
  if (!journal_.empty()) wait_ = core::Clock::duration::zero();
}

bool AttenuationWorker::handle(AttenuationMessage message, Instant now) {
  if (auto* configure = std::get_if<message::Configure>(&message)) {
    config_ = normalized(std::move(configure->config));
    if (!config_.enabled) {
      speaking_ = false;
      pass(now, true);
    } else if (level_ < 1.0f) {
      pass(now, false);
    } else {
      idle_check(now);
    }
  } else if (auto* signal = std::get_if<message::Signal>(&message)) {
    speaking_ = signal->speaking && config_.enabled;
    last_signal_ = now;
    if (speaking_) ended_ = false;
    idle_check(now);
  } else if (std::holds_alternative<message::End>(message)) {
    speaking_ = false;
    ended_ = true;
    idle_check(now);
  } else if (auto* apps = std::get_if<message::Apps>(&message)) {
    apps->reply.send(list_apps());
  } else if (auto* stop = std::get_if<message::Stop>(&message)) {
    if (backend_) restore_all();
    stop->reply.send(std::monostate{});
    drop_backend();
    return false;
  }
  return true;
}

void AttenuationWorker::wait_over(Instant now) { idle_check(now); }

void AttenuationWorker::idle_check(Instant now) {
  if (level_ >= 1.0f && active_.empty() && !speaking_ && journal_.empty()) {
    wait_.reset();
    return;
  }
  pass(now, false);
}

void AttenuationWorker::pass(Instant now, bool restore_first) {
  if (!backend_) {
    if (last_failed_connect_ && !passed(last_failed_connect_, now, kRetryAfterFailure)) {
      wait_ = kRetryAfterFailure;
      return;
    }
    auto opened = env_.connect ? env_.connect() : core::unexpected(std::string("no app volume backend"));
    if (!opened) {
      VORN_WARN(kLogTarget, "cannot reach app volumes", {"error", opened.error()});
      last_failed_connect_ = now;
      wait_ = kRetryAfterFailure;
      return;
    }
    backend_ = std::move(opened).value();
  }
  if (restore_first) restore_all();
  auto steps = ducking_steps(now);
  if (steps) {
    wait_ = *steps;
    return;
  }
  VORN_WARN(kLogTarget, "app volume pass failed", {"error", steps.error()});
  drop_backend();
  last_failed_connect_ = now;
  wait_ = kRetryAfterFailure;
}

float AttenuationWorker::target_level(Instant now) {
  if (!config_.enabled) return 1.0f;
  const float ducked = 1.0f - config_.strength;
  if (last_signal_ && now < *last_signal_ + kSignalLifetime && speaking_) {
    quiet_since_.reset();
    return ducked;
  }
  if (level_ < 1.0f && !speaking_ && !ended_) {
    if (!quiet_since_) quiet_since_ = now;
    return now < *quiet_since_ + kReleaseHold ? ducked : 1.0f;
  }
  return 1.0f;
}

void AttenuationWorker::ramp(Instant now, float target) {
  double dt = kFirstStepSeconds;
  if (last_tick_) {
    if (now < *last_tick_) {
      dt = 0;
    } else if (now - *last_tick_ >= 1s) {
      dt = kLongGapStepSeconds;
    } else {
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_tick_).count();
      dt = static_cast<double>(std::min<std::int64_t>(nanos, kMaxStepNanos)) / 1e9;
    }
  }
  last_tick_ = now;
  const float floor = 1.0f - config_.strength;
  const float depth = std::max(1.0f - floor, kMinDepth);
  const float step = static_cast<float>(dt);
  if (level_ > target) {
    level_ = std::max(level_ - step * depth / kDuckSeconds, target);
  } else if (level_ < target) {
    level_ = std::min(level_ + step * depth / kReleaseSeconds, target);
  }
}

core::Expected<AttenuationWorker::Wait, std::string> AttenuationWorker::ducking_steps(Instant now) {
  ramp(now, target_level(now));
  if (level_ >= 1.0f && active_.empty()) {
    last_tick_.reset();
    return upkeep(now);
  }
  idle_since_.reset();
  auto listed = backend_->list_app_streams();
  if (!listed) return core::unexpected(std::move(listed).error());
  const std::set<std::string> excluded(config_.excluded.begin(), config_.excluded.end());
  std::set<std::string> seen;
  std::vector<std::string> forget;
  const float floor_value = 1.0f - config_.strength;

  for (const auto& stream : listed.value()) {
    if (stream.own || excluded.contains(stream.app)) {
      auto entry = active_.find(stream.key);
      if (entry == active_.end()) continue;
      const DuckedStream removed = entry->second;
      active_.erase(entry);
      if (!removed.pinned) {
        if (auto set = restore_volume(stream.key, removed.original); !set) return core::unexpected(std::move(set).error());
      }
      continue;
    }
    seen.insert(stream.key);
    if (auto entry = active_.find(stream.key); entry != active_.end()) {
      DuckedStream& ducked = entry->second;
      if (!ducked.pinned && !listed_as_written(ducked, stream.volume, now)) {
        ducked.pinned = true;
        forget.push_back(ducked.app);
      }
      continue;
    }
    if (level_ >= 1.0f) continue;
    float original = stream.volume;
    if (const JournalEntry* known = first_entry(journal_, stream.app); known && looks_lowered(stream.volume, *known)) {
      original = known->original;
    }
    if (original < kSilent) continue;
    if (JournalEntry* entry = first_entry(journal_, stream.app)) {
      entry->live = true;
      if (std::fabs(entry->original - original) > kManualChange || entry->floor - kManualChange > floor_value) {
        entry->original = std::max(entry->original, original);
        entry->floor = std::min(entry->floor, floor_value);
        entry->at = unix_now();
        dirty_ = true;
      }
    } else {
      journal_.push_back({stream.app, original, floor_value, unix_now(), true});
      dirty_ = true;
    }
    active_[stream.key] = {stream.app, original, stream.volume, false};
  }

  for (const auto& app : forget) {
    const auto before = journal_.size();
    std::erase_if(journal_, [&](const JournalEntry& e) { return e.app == app; });
    if (journal_.size() != before) dirty_ = true;
  }

  for (auto it = active_.begin(); it != active_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    const DuckedStream& gone = it->second;
    // It vanished while lowered: its application may come back at the lowered
    // volume, which the journal's leftover repairs later.
    if (!gone.pinned && gone.original - kManualChange > gone.applied) {
      if (JournalEntry* entry = first_entry(journal_, gone.app)) entry->live = false;
    }
    it = active_.erase(it);
  }

  if (level_ < 1.0f) {
    if (auto saved = save_journal(); !saved) return core::unexpected(std::move(saved).error());
    const bool holding = std::fabs(level_ - (1.0f - config_.strength)) < kEpsilon;
    // Small steps are left out while the level moves, but not the last one: a
    // ramp whose step before last came within a write step of the floor (ticks
    // of uneven length on a loaded machine) would otherwise hold short of it.
    const float skip_below = holding ? kEpsilon : kWriteStep;
    for (auto& [key, ducked] : active_) {
      if (ducked.pinned) continue;
      const float wanted = ducked.original * level_;
      if (std::fabs(wanted - ducked.applied) <= skip_below) continue;
      if (auto set = backend_->set_app_stream_volume(key, wanted); !set) return core::unexpected(std::move(set).error());
      if (ducked.unconfirmed.size() == kUnconfirmedWrites) ducked.unconfirmed.erase(ducked.unconfirmed.begin());
      ducked.unconfirmed.push_back(ducked.applied);
      ducked.applied = wanted;
      ducked.written_at = now;
    }
    if (!holding) return Wait(kTickWhileMoving);
    // The slow tick must not outlast the release hold or the speaking
    // signal: either would start the release up to 400 ms late.
    core::Clock::duration wait = kTickWhileHolding;
    if (quiet_since_ && now < *quiet_since_ + kReleaseHold) wait = std::min(wait, *quiet_since_ + kReleaseHold - now);
    if (speaking_ && last_signal_ && now < *last_signal_ + kSignalLifetime) {
      wait = std::min(wait, *last_signal_ + kSignalLifetime - now);
    }
    return Wait(wait);
  }

  for (auto& [key, ducked] : active_) {
    if (ducked.pinned || std::fabs(ducked.applied - ducked.original) <= kEpsilon) continue;
    if (auto set = restore_volume(key, ducked.original); !set) return core::unexpected(std::move(set).error());
  }
  active_.clear();
  last_tick_.reset();
  return upkeep(now);
}

core::Expected<AttenuationWorker::Wait, std::string> AttenuationWorker::upkeep(Instant now) {
  if (!idle_since_) idle_since_ = now;
  Wait wait;
  const bool any_live = std::any_of(journal_.begin(), journal_.end(), [](const JournalEntry& e) { return e.live; });
  if (any_live) {
    const auto idle = now < *idle_since_ ? core::Clock::duration::zero() : now - *idle_since_;
    if (idle < kLiveEntriesKept && config_.enabled && !ended_) {
      wait = core::Clock::duration(kLiveEntriesKept) - idle;
    } else if (auto confirmed = confirm_restores(); !confirmed) {
      return core::unexpected(std::move(confirmed).error());
    } else {
      std::erase_if(journal_, [](const JournalEntry& e) { return e.live; });
      dirty_ = true;
    }
  }
  auto any_leftover = [&] {
    return std::any_of(journal_.begin(), journal_.end(), [](const JournalEntry& e) { return !e.live; });
  };
  if (any_leftover() && !(last_repair_ && now < *last_repair_ + kRepairInterval)) {
    last_repair_ = now;
    auto listed = backend_->list_app_streams();
    if (!listed) return core::unexpected(std::move(listed).error());
    std::set<std::string> seen;
    for (const auto& entry : journal_) {
      if (entry.live) continue;
      for (const auto& stream : listed.value()) {
        if (stream.own || stream.app != entry.app) continue;
        if (looks_lowered(stream.volume, entry)) {
          if (auto set = restore_volume(stream.key, entry.original); !set) {
            return core::unexpected(std::move(set).error());
          }
        }
        seen.insert(entry.app);
      }
    }
    // A repaired leftover is forgotten only once its repair has surely landed.
    if (auto confirmed = confirm_restores(); !confirmed) return core::unexpected(std::move(confirmed).error());
    const std::uint64_t now_seconds = unix_now();
    const std::uint64_t cutoff = now_seconds > kLeftoverLifetimeSeconds ? now_seconds - kLeftoverLifetimeSeconds : 0;
    // A leftover stamped after now was written under a clock that ran ahead
    // (or by hand): it is counted from now, or it would never grow old.
    for (JournalEntry& entry : journal_) {
      if (!entry.live && entry.at > now_seconds) {
        entry.at = now_seconds;
        dirty_ = true;
      }
    }
    const auto before = journal_.size();
    std::erase_if(journal_, [&](const JournalEntry& e) { return !e.live && (seen.contains(e.app) || e.at < cutoff); });
    if (journal_.size() != before) dirty_ = true;
  }
  if (any_leftover()) {
    wait = wait ? std::min<core::Clock::duration>(*wait, kRepairInterval) : core::Clock::duration(kRepairInterval);
  }
  if (auto saved = save_journal(); !saved) return core::unexpected(std::move(saved).error());
  return wait;
}

void AttenuationWorker::restore_all() {
  std::set<std::string> failed;
  for (const auto& [key, ducked] : active_) {
    if (ducked.pinned || std::fabs(ducked.applied - ducked.original) <= kEpsilon) continue;
    if (!restore_volume(key, ducked.original)) failed.insert(ducked.app);
  }
  // Unconfirmed restores keep every live entry, as leftovers.
  (void)confirm_restores();
  active_.clear();
  level_ = 1.0f;
  last_tick_.reset();
  quiet_since_.reset();
  std::erase_if(journal_, [&](const JournalEntry& e) { return e.live && !failed.contains(e.app); });
  for (auto& entry : journal_) entry.live = false;
  dirty_ = true;
  (void)save_journal();
}

core::Expected<void, std::string> AttenuationWorker::restore_volume(const std::string& key, float original) {
  auto set = backend_->set_app_stream_volume(key, original);
  if (set) unconfirmed_restores_ = true;
  return set;
}

core::Expected<void, std::string> AttenuationWorker::confirm_restores() {
  if (!unconfirmed_restores_) return {};
  unconfirmed_restores_ = false;
  auto confirmed = backend_->confirm_volumes();
  if (!confirmed) {
    // Which restore went missing is not known: every live entry stays, as a
    // leftover that a later repair (or the next start) looks at again.
    for (auto& entry : journal_) {
      if (!entry.live) continue;
      entry.live = false;
      dirty_ = true;
    }
  }
  return confirmed;
}

void AttenuationWorker::drop_backend() {
  if (backend_) (void)confirm_restores();
  backend_.reset();
  unconfirmed_restores_ = false;
}

core::Expected<void, std::string> AttenuationWorker::save_journal() {
  if (!dirty_) return {};
  if (!env_.journal_path) {
    dirty_ = false;
    return {};
  }
  if (auto written = write_journal(*env_.journal_path, journal_); !written) return written;
  dirty_ = false;
  return {};
}

AppsResult AttenuationWorker::list_apps() {
  if (!backend_) {
    auto opened = env_.connect ? env_.connect() : core::unexpected(std::string("no app volume backend"));
    if (!opened) return core::unexpected(std::move(opened).error());
    backend_ = std::move(opened).value();
  }
  auto listed = backend_->list_app_streams();
  if (!listed) {
    drop_backend();
    return core::unexpected(std::move(listed).error());
  }
  std::vector<AttenuationApp> apps;
  std::set<std::string> keys;
  for (const auto& stream : listed.value()) {
    if (stream.own || stream.app.empty() || !keys.insert(stream.app).second) continue;
    apps.push_back({stream.app, stream.label});
  }
  std::vector<std::pair<std::string, AttenuationApp>> keyed;
  for (auto& app : apps) keyed.emplace_back(unicode::to_lower_unicode(app.name), std::move(app));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  apps.clear();
  for (auto& [sort_key, app] : keyed) {
    if (apps.size() == kMaxApps) break;
    apps.push_back(std::move(app));
  }
  return apps;
}

std::uint64_t AttenuationWorker::unix_now() const {
  const auto since = env_.wall().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void run_attenuation(AttenuationReceiver receiver, WorkerEnv env) {
  const core::ClockPtr clock = env.clock;
  AttenuationWorker worker(std::move(env));
  while (true) {
    auto received = receiver.receive(worker.wait());
    if (std::holds_alternative<AttenuationReceiver::Closed>(received)) return;
    const auto now = clock->now();
    if (auto* message = std::get_if<AttenuationMessage>(&received)) {
      if (std::holds_alternative<message::Stop>(*message)) receiver.close();
      if (!worker.handle(std::move(*message), now)) return;
    } else {
      worker.wait_over(now);
    }
  }
}

} // namespace vorn::attenuation
