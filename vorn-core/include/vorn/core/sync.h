#pragma once

// Small awaitable synchronisation primitives for tasks on the async runtime.
//
// - make_reply<T>(): a one-shot reply. The sender delivers one value; the
//   receiver awaits it on the runtime or waits with a time-out on a plain
//   thread. A sender dropped without sending closes the reply.
// - Notifier: notify_all() wakes every task waiting at that moment.
// - AsyncMutex: a FIFO mutex for tasks; lock() is awaitable, try_lock() is not,
//   both hand out an RAII guard.
//
// Awaiting any of them honours the coroutine's cancellation: the wait then
// throws boost::system::system_error with operation_aborted. A waiting task
// resumes on its own executor, never on the thread that woke it.
//
// Thread-safety: all of them may be used from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn/core/expected.h"
#include "vorn/core/wait_queue.h"

namespace vorn::core {

enum class ReplyError {
  closed,     // the sender went away without sending
  timed_out,  // wait_for ran out of time
  given_up,   // wait_for was asked to stop before a reply came
};

// "reply channel closed", "timed out waiting for reply" or "gave up waiting for reply".
[[nodiscard]] std::string_view reply_error_text(ReplyError error);

namespace detail {

template <typename T>
struct ReplyState : WaitableState {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::condition_variable ready;  // for plain-thread waits
};

// Completes now (posting to the handler's executor) or queues the handler.
// Deliberately not a coroutine: g++ 12 mishandles lambda temporaries inside a
// co_await expression (their captures are destroyed twice).
template <typename State, typename Ready>
boost::asio::awaitable<void> wait_until_ready(std::shared_ptr<State> state, Ready ready) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
      [state, ready](auto handler) {
        std::unique_lock lock(state->mutex);
        if (ready(*state)) {
          lock.unlock();
          detail::WaitQueue::complete_now(std::move(handler));
          return;
        }
        state->queue.push(detail::WaitQueue::make_waiter(std::move(handler)), state);
      },
      boost::asio::use_awaitable);
}

} // namespace detail

template <typename T>
class ReplyReceiver;

// Sends the one reply. Move-only; destroying it unsent closes the reply.
template <typename T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // Delivers the reply. Returns false (dropping the value) when the receiver is
  // gone or a reply was already sent.
  bool send(T value) {
    if (!state_) {
      return false;
    }
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    if (state->receiver_gone) {
      return false;
    }
    state->value.emplace(std::move(value));
    state->sender_gone = true;
    auto waiter = state->queue.pop_front();
    lock.unlock();
    state->ready.notify_all();
    if (waiter) {
      detail::WaitQueue::complete(std::move(*waiter));
    }
    return true;
  }

  // True while the receiver still exists.
  [[nodiscard]] bool receiver_alive() const {
    if (!state_) {
      return false;
    }
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) {
      return;
    }
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    auto waiter = state->queue.pop_front();
    lock.unlock();
    state->ready.notify_all();
    if (waiter) {
      detail::WaitQueue::complete(std::move(*waiter));
    }
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

// Receives the one reply. Move-only; take the reply once, with receive() or
// wait_for().
template <typename T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
  }

  // Awaits the reply on the runtime: the value, or closed.
  [[nodiscard]] boost::asio::awaitable<Expected<T, ReplyError>> receive() {
    auto state = state_;
    co_await detail::wait_until_ready(
        state, [](const detail::ReplyState<T>& s) { return s.value.has_value() || s.sender_gone; });
    co_return take(*state);
  }

  // Blocks the calling plain thread (never a runtime worker) for at most
  // `timeout`: the value, closed, or timed_out.
  [[nodiscard]] Expected<T, ReplyError> wait_for(std::chrono::steady_clock::duration timeout) {
    return wait_for(timeout, std::stop_token{});
  }

  // As wait_for, but ends as soon as `give_up` is asked to stop: given_up
  // unless the value came first.
  [[nodiscard]] Expected<T, ReplyError> wait_for(std::chrono::steady_clock::duration timeout, std::stop_token give_up) {
    // Declared before the lock: a callback that runs now takes the lock
    // itself, and the callback's end is awaited after the lock is let go.
    std::stop_callback wake(give_up, [state = state_] {
      std::lock_guard lock(state->mutex);
      state->ready.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    const auto settled = [&] { return state_->value.has_value() || state_->sender_gone; };
    if (!state_->ready.wait_for(lock, timeout, [&] { return settled() || give_up.stop_requested(); })) {
      return unexpected(ReplyError::timed_out);
    }
    if (!settled()) return unexpected(ReplyError::given_up);
    lock.unlock();
    return take(*state_);
  }

 private:
  template <typename U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  static Expected<T, ReplyError> take(detail::ReplyState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (!state.value) {
      return unexpected(ReplyError::closed);
    }
    T value = std::move(*state.value);
    state.value.reset();
    return value;
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

// Wakes all current waiters at once. A notify_all with nobody waiting is lost;
// wait() only sees notifications that come after it started waiting.
class Notifier {
 public:
  Notifier();

  [[nodiscard]] boost::asio::awaitable<void> wait();
  void notify_all();

  // Tasks waiting right now.
  [[nodiscard]] std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::WaitableState> state_;
};

class AsyncMutex;

// Holds an AsyncMutex; unlocks on destruction. Move-only.
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  ~AsyncMutexGuard();

  // Unlocks early; the guard then holds nothing.
  void unlock();

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutex* mutex_;
};

// A mutex for tasks: waiters get it in the order they asked. The mutex must
// outlive its guards and waiters.
class AsyncMutex {
 public:
  AsyncMutex();

  [[nodiscard]] boost::asio::awaitable<AsyncMutexGuard> lock();
  [[nodiscard]] std::optional<AsyncMutexGuard> try_lock();

 private:
  // Completes once the lock is ours; see wait_until_ready for why this is
  // not a coroutine.
  [[nodiscard]] boost::asio::awaitable<void> acquire();
  friend class AsyncMutexGuard;
  struct State : detail::WaitableState {
    bool locked = false;
  };
  void unlock();

  std::shared_ptr<State> state_;
};

} // namespace vorn::core
