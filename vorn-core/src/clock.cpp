#include "vorn/core/clock.h"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vorn::core {

Clock::time_point SteadyClock::now() const { return std::chrono::steady_clock::now(); }

boost::asio::awaitable<void> SteadyClock::sleep_until(time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

ManualClock::ManualClock() : state_(std::make_shared<State>()) {
  // A fixed, non-zero start keeps "time_point{}" distinct from any clock reading.
  state_->now = time_point{} + std::chrono::hours(1);
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

boost::asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  // Not a coroutine: g++ 12 destroys lambda captures inside a co_await
  // expression twice.
  auto state = state_;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
      [state, deadline](auto handler) {
        std::unique_lock lock(state->mutex);
        if (deadline <= state->now) {
          lock.unlock();
          detail::WaitQueue::complete_now(std::move(handler));
          return;
        }
        const auto id = state->queue.push(detail::WaitQueue::make_waiter(std::move(handler)), state);
        state->deadlines.emplace_back(id, deadline);
      },
      boost::asio::use_awaitable);
}

void ManualClock::advance(duration delta) {
  std::vector<detail::WaitQueue::Waiter> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += delta;
    const auto now = state_->now;
    auto& deadlines = state_->deadlines;
    // Earliest deadline first; equal deadlines keep their arrival order.
    std::stable_sort(deadlines.begin(), deadlines.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    auto it = deadlines.begin();
    for (; it != deadlines.end() && it->second <= now; ++it) {
      // A missing waiter was cancelled earlier; its deadline just goes.
      if (auto waiter = state_->queue.remove(it->first)) {
        due.push_back(std::move(*waiter));
      }
    }
    deadlines.erase(deadlines.begin(), it);
  }
  for (auto& waiter : due) {
    detail::WaitQueue::complete(std::move(waiter));
  }
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

} // namespace vorn::core
