#pragma once

// A bounded message queue between tasks: senders never wait, try_send() puts a
// message in or refuses it at once (queue full, or the receiver gone); the one
// receiver awaits messages in the order they were sent.
//
// - make_bounded_queue<T>(capacity) gives a sender and the receiver.
// - Senders are copyable; the queue ends for the receiver once every sender
//   is gone and the queued messages are taken (receive() then gives nothing).
// - Destroying the receiver, or close(), refuses every later try_send; the
//   messages still queued are dropped with the receiver.
//
// Awaiting honours the coroutine's cancellation (operation_aborted); a
// cancelled receive() takes no message.
//
// Thread-safety: senders and the receiver may live on any threads.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn/core/expected.h"
#include "vorn/core/sync.h"
#include "vorn/core/wait_queue.h"

namespace vorn::core {

enum class TrySendError {
  full,    // capacity messages are waiting already
  closed,  // the receiver is gone or closed the queue
};

namespace detail {

template <typename T>
struct BoundedQueueState : WaitableState {
  explicit BoundedQueueState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_closed = false;
};

template <typename T>
void wake_receiver(BoundedQueueState<T>& state, std::unique_lock<std::mutex>& lock) {
  auto waiters = state.queue.take_all();
  lock.unlock();
  for (auto& waiter : waiters) WaitQueue::complete(std::move(waiter));
}

} // namespace detail

template <typename T>
class QueueReceiver;

template <typename T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) *this = QueueSender(other);
    return *this;
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { drop(); }

  // Queues the message without waiting; on refusal the message is dropped.
  [[nodiscard]] Expected<void, TrySendError> try_send(T message) {
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_closed) return unexpected(TrySendError::closed);
    if (state_->items.size() >= state_->capacity) return unexpected(TrySendError::full);
    state_->items.push_back(std::move(message));
    detail::wake_receiver(*state_, lock);
    return {};
  }

  // True once the receiver is gone or closed the queue.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

 private:
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t);
  explicit QueueSender(std::shared_ptr<detail::BoundedQueueState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    if (--state->senders == 0) detail::wake_receiver(*state, lock);
  }

  std::shared_ptr<detail::BoundedQueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The oldest message; nothing once every sender is gone and the queue is
  // empty. Waits while the queue is empty and a sender remains.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    auto ready = [](const detail::BoundedQueueState<T>& s) { return !s.items.empty() || s.senders == 0; };
    auto wait = detail::wait_until_ready(state, ready);
    co_await std::move(wait);
    co_return take(*state);
  }

  // The oldest message if one is queued; never waits.
  [[nodiscard]] std::optional<T> try_receive() { return take(*state_); }

  // Refuses further messages; queued ones can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_closed = true;
  }

 private:
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::BoundedQueueState<T>> state) : state_(std::move(state)) {}

  static std::optional<T> take(detail::BoundedQueueState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (state.items.empty()) return std::nullopt;
    T message = std::move(state.items.front());
    state.items.pop_front();
    return message;
  }

  std::shared_ptr<detail::BoundedQueueState<T>> state_;
};

// A queue holding at most `capacity` messages (capacity 0 refuses every send).
template <typename T>
[[nodiscard]] std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedQueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

} // namespace vorn::core
