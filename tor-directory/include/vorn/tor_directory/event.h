#pragma once

// What the directory manager tells its client while it works:
//
// - DirectoryStatus: how far bootstrapping has come, for at most two attempts
//   (the one whose directory is in use and a newer one), published through a
//   latest-value cell. From it come a completion fraction, a diagnosis of a
//   stuck bootstrap (DirectoryBlockage) and a line of text.
// - DirEvent: what changed in the directory, through an EventFlagPublisher that
//   coalesces repeated publications of one kind into one report per listener.
//
// Thread-safety: status values are plain copies. A publisher and its listeners
// may be used from any threads; one listener object by one task at a time.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vorn/core/sync.h"
#include "vorn/core/wait_queue.h"
#include "vorn/tor_directory/docid.h"
#include "vorn/tor_directory/storage.h"

namespace vorn::tor_directory {

// One bootstrap attempt; process-wide, positive, increasing.
struct AttemptId {
  std::uint64_t value = 0;
  [[nodiscard]] static AttemptId next();
  friend auto operator<=>(const AttemptId&, const AttemptId&) = default;
};

struct DirectoryProgress {
  struct AwaitingConsensus {};
  struct FetchingCertificates {
    std::uint16_t have = 0;
    std::uint16_t needed = 0;
    Lifetime lifetime;
    UsableLifetime usable_lifetime;
  };
  struct ConsensusValidated {
    bool usable = false;
    std::uint32_t have = 0;
    std::uint32_t needed = 0;
    Lifetime lifetime;
    UsableLifetime usable_lifetime;
  };
  std::variant<AwaitingConsensus, FetchingCertificates, ConsensusValidated> value;
};

struct AttemptStatus {
  AttemptId attempt;
  DirectoryProgress progress{DirectoryProgress::AwaitingConsensus{}};
  std::uint64_t n_resets = 0;
  std::uint64_t n_errors = 0;
  std::uint64_t n_stalls = 0;

  [[nodiscard]] std::string text() const;
};

enum class DirectoryBlockage { ResetLimit, ErrorLimit, StallLimit };
[[nodiscard]] std::string_view describe(DirectoryBlockage blockage);

class DirectoryStatus {
 public:
  // NotDownloading until the first bookkeeping call.
  [[nodiscard]] bool not_downloading() const { return !current_.has_value(); }
  [[nodiscard]] const std::optional<AttemptStatus>& current() const { return current_; }
  [[nodiscard]] const std::optional<AttemptStatus>& next() const { return next_; }

  // The entry for `attempt`, starting to track it when it is newer than every
  // tracked one; nullptr for an older attempt no longer tracked.
  [[nodiscard]] AttemptStatus* status_entry(AttemptId attempt);
  // Records progress: the fraction must rise or it counts as a stall.
  void apply_progress(AttemptId attempt, const DirectoryProgress& progress);

  // 0..1; never NaN.
  [[nodiscard]] float fraction_at(SystemTime now) const;
  [[nodiscard]] std::optional<DirectoryBlockage> blockage(SystemTime now) const;
  [[nodiscard]] std::string text() const;

 private:
  std::optional<AttemptStatus> current_;
  std::optional<AttemptStatus> next_;
};

// The plain fraction of one progress record. A phase that needs nothing (0 of
// 0) counts as complete rather than as NaN.
[[nodiscard]] float progress_fraction(const DirectoryProgress& progress);
// The fraction as seen at `now`: full inside the consensus lifetime, 0.9 of it
// inside the usable lifetime only, none outside both (or while awaiting).
[[nodiscard]] std::optional<float> progress_fraction_at(const DirectoryProgress& progress, SystemTime now);

// "YYYY-MM-DD HH:MM:SS UTC".
[[nodiscard]] std::string format_status_time(SystemTime time);

namespace detail {
struct StatusCellState : core::detail::WaitableState {
  DirectoryStatus value;
  std::uint64_t version = 0;
  bool closed = false;
};
} // namespace detail

class DirStatusStream;

// The sending side of the status cell. Changes happen in place under the
// cell's lock; every change is a publication. Destroying the sender ends the
// streams once they have read the last value.
class DirStatusSender {
 public:
  DirStatusSender() : state_(std::make_shared<detail::StatusCellState>()) {}
  DirStatusSender(DirStatusSender&&) noexcept = default;
  DirStatusSender& operator=(DirStatusSender&&) = delete;
  ~DirStatusSender();

  // Applies `change` to the value, then publishes it.
  template <typename F>
  void modify(F&& change) {
    std::unique_lock lock(state_->mutex);
    change(state_->value);
    ++state_->version;
    wake(lock);
  }
  [[nodiscard]] DirectoryStatus get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  [[nodiscard]] DirStatusStream subscribe() const;

 private:
  void wake(std::unique_lock<std::mutex>& lock);
  std::shared_ptr<detail::StatusCellState> state_;
};

// The latest-value stream of statuses: the first read yields the value
// current then, each later read the newest after a new publication (values in
// between are not queued); the end (nullopt) comes once the sender is gone and
// the last value was read.
class DirStatusStream {
 public:
  [[nodiscard]] boost::asio::awaitable<std::optional<DirectoryStatus>> next();
  // Without waiting: the value when one is due now.
  [[nodiscard]] std::optional<DirectoryStatus> try_next();
  // True when the stream has ended.
  [[nodiscard]] bool ended() const;

 private:
  friend class DirStatusSender;
  explicit DirStatusStream(std::shared_ptr<detail::StatusCellState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StatusCellState> state_;
  std::uint64_t expected_ = 0;
};

enum class DirEvent : std::size_t { DirectoryChanged = 0, DescriptorsChanged = 1, NewProtocolRecommendation = 2 };

namespace detail {
template <std::size_t N>
struct EventFlagState : core::detail::WaitableState {
  std::array<std::atomic<std::size_t>, N> counters{};
  std::atomic<std::size_t> publishers{1};
};
} // namespace detail

template <std::size_t N>
class EventFlagListener;

// Copies share one publisher record; the last copy gone ends every listener.
template <std::size_t N>
class EventFlagPublisher {
 public:
  EventFlagPublisher() : state_(std::make_shared<detail::EventFlagState<N>>()) {}
  EventFlagPublisher(const EventFlagPublisher& other) : state_(other.state_) { state_->publishers.fetch_add(1); }
  EventFlagPublisher& operator=(const EventFlagPublisher&) = delete;
  ~EventFlagPublisher() {
    if (state_ && state_->publishers.fetch_sub(1) == 1) wake();
  }

  void publish(std::size_t kind) {
    state_->counters[kind].fetch_add(1);
    wake();
  }
  // Publications before this call are never reported to the new listener.
  [[nodiscard]] EventFlagListener<N> subscribe() const { return EventFlagListener<N>(state_); }

 private:
  void wake() {
    std::unique_lock lock(state_->mutex);
    auto waiters = state_->queue.take_all();
    lock.unlock();
    for (auto& w : waiters) core::detail::WaitQueue::complete(std::move(w));
  }
  std::shared_ptr<detail::EventFlagState<N>> state_;
};

template <std::size_t N>
class EventFlagListener {
 public:
  // The lowest-index kind published since it was last reported; none when
  // nothing is pending. `ended` says whether no publisher is left.
  [[nodiscard]] std::optional<std::size_t> poll(bool* ended = nullptr) {
    for (std::size_t k = 0; k < N; ++k) {
      std::size_t now = state_->counters[k].load();
      if (now != seen_[k]) {
        seen_[k] = now;
        return k;
      }
    }
    if (ended != nullptr) *ended = state_->publishers.load() == 0;
    return std::nullopt;
  }

  // Waits for the next kind; nullopt at the end of the stream.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::size_t>> next() {
    for (;;) {
      bool ended = false;
      if (auto kind = poll(&ended)) co_return kind;
      if (ended) co_return std::nullopt;
      auto state = state_;
      auto seen = seen_;
      auto ready = [seen](const detail::EventFlagState<N>& s) {
        if (s.publishers.load() == 0) return true;
        for (std::size_t k = 0; k < N; ++k) {
          if (s.counters[k].load() != seen[k]) return true;
        }
        return false;
      };
      auto wait = core::detail::wait_until_ready(state, ready);
      co_await std::move(wait);
    }
  }

 private:
  friend class EventFlagPublisher<N>;
  explicit EventFlagListener(std::shared_ptr<detail::EventFlagState<N>> state) : state_(std::move(state)) {
    for (std::size_t k = 0; k < N; ++k) seen_[k] = state_->counters[k].load();
  }
  std::shared_ptr<detail::EventFlagState<N>> state_;
  std::array<std::size_t, N> seen_{};
};

using DirEventPublisher = EventFlagPublisher<3>;

// DirEvent values from a listener.
class DirEventStream {
 public:
  explicit DirEventStream(EventFlagListener<3> listener) : listener_(std::move(listener)) {}
  [[nodiscard]] std::optional<DirEvent> poll() {
    auto k = listener_.poll();
    if (!k) return std::nullopt;
    return static_cast<DirEvent>(*k);
  }
  [[nodiscard]] boost::asio::awaitable<std::optional<DirEvent>> next() {
    auto k = co_await listener_.next();
    if (!k) co_return std::nullopt;
    co_return static_cast<DirEvent>(*k);
  }

 private:
  EventFlagListener<3> listener_;
};

} // namespace vorn::tor_directory
