/*
 * Tracks directory download attempts and publishes their status to subscribers. DirectoryStatus
 * holds a current attempt and possibly a newer one, which takes over once it is usable; from these
 * it derives a completion fraction, a blockage reason and a text. DirStatusSender and
 * DirStatusStream share a mutex-guarded cell with a value, a version and a closed flag, and each
 * stream remembers the version it expects next.
 */
#include "vorn/tor_directory/event.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace vorn::tor_directory {

// The first id is 1, and later ones grow, which lets status_entry() treat a larger id as a newer
// attempt. The atomic counter keeps ids distinct across threads.
AttemptId AttemptId::next() {
  static std::atomic<std::uint64_t> counter{0};
  return AttemptId{counter.fetch_add(1) + 1};
}

std::string_view describe(DirectoryBlockage blockage) {
  switch (blockage) {
    case DirectoryBlockage::ResetLimit:
      return "Had to reset bootstrapping too many times.";
    case DirectoryBlockage::ErrorLimit:
      return "Too many errors without making progress.";
    case DirectoryBlockage::StallLimit:
      return "Can't make progress.";
  }
  return {};
}

std::string format_status_time(SystemTime time) {
  // floor rounds towards the past, so times before 1970 also get the right day and a non-negative
  // time of day.
  auto secs = std::chrono::floor<std::chrono::seconds>(time);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  if (!ymd.ok()) return "(could not format)";
  std::chrono::hh_mm_ss hms{secs - days};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

namespace {

// have/needed, with nothing needed counting as complete.
float ratio(double have, double needed) {
  if (needed == 0) return 1.0f;
  return static_cast<float>(have / needed);
}

bool within(SystemTime start, SystemTime end, SystemTime now) { return start <= now && now <= end; }

} // namespace

// Each phase owns a band: certificates 0.25 to 0.35, microdescriptors 0.35 up to 1. With 2 of 4
// certificates the result is 0.25 + 0.10 * 0.5 = 0.30. A usable directory counts as 1 even if some
// are still lacking.
float progress_fraction(const DirectoryProgress& progress) {
  if (std::holds_alternative<DirectoryProgress::AwaitingConsensus>(progress.value)) return 0.0f;
  if (auto c = std::get_if<DirectoryProgress::FetchingCertificates>(&progress.value)) {
    return 0.25f + 0.10f * ratio(c->have, c->needed);
  }
  const auto& v = std::get<DirectoryProgress::ConsensusValidated>(progress.value);
  if (v.usable) return 1.0f;
  return 0.35f + 0.65f * ratio(v.have, v.needed);
}

std::optional<float> progress_fraction_at(const DirectoryProgress& progress, SystemTime now) {
  const Lifetime* lifetime = nullptr;
  const UsableLifetime* usable = nullptr;
  if (auto c = std::get_if<DirectoryProgress::FetchingCertificates>(&progress.value)) {
    lifetime = &c->lifetime;
    usable = &c->usable_lifetime;
  } else if (auto v = std::get_if<DirectoryProgress::ConsensusValidated>(&progress.value)) {
    lifetime = &v->lifetime;
    usable = &v->usable_lifetime;
  } else {
    return std::nullopt;
  }
  if (within(lifetime->valid_after(), lifetime->valid_until(), now)) return progress_fraction(progress);
  // Outside its own lifetime but within the usable one, progress is scaled down, so a usable
  // directory shows 0.9.
  if (within(usable->valid_after, usable->valid_until, now)) return 0.9f * progress_fraction(progress);
  return std::nullopt;
}

std::string AttemptStatus::text() const {
  if (std::holds_alternative<DirectoryProgress::AwaitingConsensus>(progress.value)) return "fetching a consensus";
  if (auto c = std::get_if<DirectoryProgress::FetchingCertificates>(&progress.value)) {
    return fmt::format("fetching authority certificates ({}/{})", c->have, c->needed);
  }
  const auto& v = std::get<DirectoryProgress::ConsensusValidated>(progress.value);
  if (v.usable) {
    return "usable, fresh until " + format_status_time(v.lifetime.fresh_until()) + ", and valid until " +
           format_status_time(v.lifetime.valid_until());
  }
  return fmt::format("fetching microdescriptors ({}/{})", v.have, v.needed);
}

// Finds or creates the entry for an attempt. With current 3 and next 4, attempt 5 replaces 4,
// while attempt 2 gets nullptr and its report is dropped.
AttemptStatus* DirectoryStatus::status_entry(AttemptId attempt) {
  if (!current_) {
    current_ = AttemptStatus{attempt};
  } else {
    AttemptId newest = next_ ? next_->attempt : current_->attempt;
    if (attempt > newest) next_ = AttemptStatus{attempt};
  }
  if (current_->attempt == attempt) return &*current_;
  if (next_ && next_->attempt == attempt) return &*next_;
  return nullptr;
}

void DirectoryStatus::apply_progress(AttemptId attempt, const DirectoryProgress& progress) {
  AttemptStatus* entry = status_entry(attempt);
  if (entry == nullptr) return;
  // Must be read before the new progress overwrites the old.
  float old_fraction = progress_fraction(entry->progress);
  entry->progress = progress;
  float new_fraction = progress_fraction(entry->progress);
  // No gain counts as a stall; a gain clears both stalls and errors, but not resets.
  if (std::holds_alternative<DirectoryProgress::AwaitingConsensus>(progress.value) || !(new_fraction > old_fraction)) {
    ++entry->n_stalls;
  } else {
    entry->n_errors = 0;
    entry->n_stalls = 0;
  }
  if (next_) {
    auto* v = std::get_if<DirectoryProgress::ConsensusValidated>(&next_->progress.value);
    if (v != nullptr && v->usable) {
      current_ = std::move(next_);
      // A moved-from optional still holds a value, so it has to be emptied explicitly.
      next_.reset();
    }
  }
}

// The current attempt wins whenever its lifetimes cover now, even if the next one is further
// along.
float DirectoryStatus::fraction_at(SystemTime now) const {
  if (!current_) return 0.0f;
  if (auto f = progress_fraction_at(current_->progress, now)) return *f;
  if (next_) {
    if (auto f = progress_fraction_at(next_->progress, now)) return *f;
  }
  return 0.0f;
}

std::optional<DirectoryBlockage> DirectoryStatus::blockage(SystemTime now) const {
  if (!current_) return std::nullopt;
  if (auto v = std::get_if<DirectoryProgress::ConsensusValidated>(&current_->progress.value)) {
    // A usable directory within its lifetime hides any limits reached by either attempt.
    if (v->usable && within(v->lifetime.valid_after(), v->lifetime.valid_until(), now)) return std::nullopt;
  }
  for (const auto* entry : {&current_, &next_}) {
    if (!entry->has_value()) continue;
    const AttemptStatus& s = **entry;
    // Limits trip at 2 resets, 6 errors or 8 stalls, checked in that order and for the current
    // attempt first.
    if (s.n_resets > 1) return DirectoryBlockage::ResetLimit;
    if (s.n_errors > 5) return DirectoryBlockage::ErrorLimit;
    if (s.n_stalls > 7) return DirectoryBlockage::StallLimit;
  }
  return std::nullopt;
}

std::string DirectoryStatus::text() const {
  if (!current_) return "not downloading";
  std::string out = "directory is " + current_->text();
  if (next_) out += "; next directory is " + next_->text();
  return out;
}

// Marks the cell closed before waking, so waiting streams see the end instead of sleeping on.
DirStatusSender::~DirStatusSender() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  wake(lock);
}

// Needs the lock held and returns with it released. Waiters are completed after unlocking because
// resumed readers take the same mutex.
void DirStatusSender::wake(std::unique_lock<std::mutex>& lock) {
  auto waiters = state_->queue.take_all();
  lock.unlock();
  for (auto& w : waiters) core::detail::WaitQueue::complete(std::move(w));
}

DirStatusStream DirStatusSender::subscribe() const { return DirStatusStream(state_); }

// Delivers only the latest value: a stream expecting version 3 when the cell is at 5 gets 5 and
// then expects 6.
std::optional<DirectoryStatus> DirStatusStream::try_next() {
  std::lock_guard lock(state_->mutex);
  if (expected_ > state_->version) return std::nullopt;
  expected_ = state_->version + 1;
  return state_->value;
}

// Stays false after closing until the last unread value has been taken.
bool DirStatusStream::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed && expected_ > state_->version;
}

// Waits for a new version or closure; closure with nothing unread yields nullopt. The predicate
// uses copies, but try_next() runs on this stream after the wait, so the stream must outlive the
// coroutine.
boost::asio::awaitable<std::optional<DirectoryStatus>> DirStatusStream::next() {
  auto state = state_;
  auto expected = expected_;
  auto ready = [expected](const detail::StatusCellState& s) { return expected <= s.version || s.closed; };
  auto wait = core::detail::wait_until_ready(state, ready);
  co_await std::move(wait);
  co_return try_next();
}

} // namespace vorn::tor_directory
