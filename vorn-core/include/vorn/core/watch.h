#pragma once

// A watch cell: one sender publishes a value, any number of receivers read the
// latest one and await changes. Receivers see the last value only, never a
// history: several sends between two waits count as one change.
//
// - make_watch<T>(initial) gives the sender and a first receiver.
// - WatchSender::send() replaces the value and wakes every waiting receiver;
//   sending the same value again still counts as a change. Destroying the
//   sender closes the cell: waiting receivers wake and changed() says false.
// - A receiver remembers which version it has seen. A receiver made by
//   subscribe() or copied from another has seen the version current at that
//   moment, so it observes changes "from now on".
//
// Awaiting honours the coroutine's cancellation (operation_aborted).
//
// Thread-safety: sender and receivers may live on any threads; one receiver
// object is used by one task at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn/core/sync.h"
#include "vorn/core/wait_queue.h"

namespace vorn::core {

namespace detail {

template <typename T>
struct WatchState : WaitableState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};

template <typename T>
void wake_all(WatchState<T>& state, std::unique_lock<std::mutex>& lock) {
  auto waiters = state.queue.take_all();
  lock.unlock();
  for (auto& waiter : waiters) WaitQueue::complete(std::move(waiter));
}

} // namespace detail

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A copy of the current value; does not mark it as seen.
  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // True when a value was sent since this receiver last saw one.
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Completes at once when a change is pending, else at the next send: true,
  // and the new version counts as seen. False once the sender is gone and no
  // change is pending.
  [[nodiscard]] boost::asio::awaitable<bool> changed() {
    auto state = state_;
    const auto seen = seen_;
    // Named locals: g++ 12 mishandles lambda temporaries in co_await.
    auto ready = [seen](const detail::WatchState<T>& s) { return s.version != seen || s.closed; };
    auto wait = detail::wait_until_ready(state, ready);
    co_await std::move(wait);
    std::lock_guard lock(state->mutex);
    if (state->version == seen_) co_return false;
    seen_ = state->version;
    co_return true;
  }

 private:
  template <typename U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(state_->version) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiting receiver.
  void send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    detail::wake_all(*state_, lock);
  }

  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that observes changes from now on.
  [[nodiscard]] WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_);
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->closed = true;
    detail::wake_all(*state, lock);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> sender(std::move(initial));
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

} // namespace vorn::core
