#include "vorn/core/sync.h"

namespace vorn::core {

std::string_view reply_error_text(ReplyError error) {
  switch (error) {
    case ReplyError::closed:
      return "reply channel closed";
    case ReplyError::timed_out:
      return "timed out waiting for reply";
    case ReplyError::given_up:
      return "gave up waiting for reply";
  }
  return "reply failed";
}

Notifier::Notifier() : state_(std::make_shared<detail::WaitableState>()) {}

boost::asio::awaitable<void> Notifier::wait() {
  co_await detail::wait_until_ready(state_, [](const detail::WaitableState&) { return false; });
}

void Notifier::notify_all() {
  std::vector<detail::WaitQueue::Waiter> waiters;
  {
    std::lock_guard lock(state_->mutex);
    waiters = state_->queue.take_all();
  }
  for (auto& waiter : waiters) {
    detail::WaitQueue::complete(std::move(waiter));
  }
}

std::size_t Notifier::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutexGuard::~AsyncMutexGuard() { unlock(); }

void AsyncMutexGuard::unlock() {
  if (mutex_ != nullptr) {
    std::exchange(mutex_, nullptr)->unlock();
  }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  // Ownership is handed straight to the first waiter on unlock, so waking up
  // means holding the lock.
  co_await acquire();
  co_return AsyncMutexGuard(this);
}

boost::asio::awaitable<void> AsyncMutex::acquire() {
  auto state = state_;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
      [state](auto handler) {
        std::unique_lock lock(state->mutex);
        if (!state->locked) {
          state->locked = true;
          lock.unlock();
          detail::WaitQueue::complete_now(std::move(handler));
          return;
        }
        state->queue.push(detail::WaitQueue::make_waiter(std::move(handler)), state);
      },
      boost::asio::use_awaitable);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) {
    return std::nullopt;
  }
  state_->locked = true;
  return AsyncMutexGuard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lock(state_->mutex);
  auto next = state_->queue.pop_front();
  if (!next) {
    state_->locked = false;
  }
  lock.unlock();
  if (next) {
    detail::WaitQueue::complete(std::move(*next));
  }
}

} // namespace vorn::core
