#pragma once

// Injected time. Code that waits or measures takes a Clock& so that tests can
// drive time by hand: a ManualClock's sleepers wake only when the test calls
// advance(), which makes a 20 s deadline a matter of microseconds.
//
// sleep_until/sleep_for are awaitables that honour the awaiting coroutine's
// cancellation (they then throw boost::system::system_error with
// operation_aborted). with_timeout races an awaitable against the clock and
// cancels the loser.
//
// Thread-safety: every Clock may be used from any thread; a sleeper resumes on
// its own coroutine's executor.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn/core/expected.h"
#include "vorn/core/wait_queue.h"

namespace vorn::core {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic now.
  [[nodiscard]] virtual time_point now() const = 0;

  // Completes once now() >= deadline; at once when it already is.
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

  [[nodiscard]] boost::asio::awaitable<void> sleep_for(duration delay) {
    return sleep_until(now() + delay);
  }
};
using ClockPtr = std::shared_ptr<Clock>;

// The real monotonic clock; sleeps on Asio's steady timers.
class SteadyClock final : public Clock {
 public:
  [[nodiscard]] time_point now() const override;
  [[nodiscard]] boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

// A clock that moves only when told to. Starts at an arbitrary fixed point.
class ManualClock final : public Clock {
 public:
  ManualClock();

  [[nodiscard]] time_point now() const override;
  [[nodiscard]] boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves time forward and wakes every sleeper whose deadline has come, in
  // deadline order. Callable from any thread; the sleepers resume on their own
  // executors afterwards.
  void advance(duration delta);

  // Sleepers still waiting; lets a test know a task has reached its sleep.
  [[nodiscard]] std::size_t sleeper_count() const;

 private:
  struct State : detail::WaitableState {
    time_point now;
    // Deadline of each queued sleeper, by waiter id.
    std::vector<std::pair<std::uint64_t, time_point>> deadlines;
  };
  std::shared_ptr<State> state_;
};

// The error of an awaitable that did not finish in time.
struct TimedOut {};

// Runs `operation` and a sleep of `timeout` on `clock` side by side; the first
// to finish cancels the other. Returns the operation's value, TimedOut when the
// sleep won, and rethrows the operation's exception.
template <typename T>
[[nodiscard]] boost::asio::awaitable<Expected<T, TimedOut>> with_timeout(
    Clock& clock, Clock::duration timeout, boost::asio::awaitable<T> operation) {
  using boost::asio::experimental::make_parallel_group;
  using boost::asio::experimental::wait_for_one;
  using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

  auto executor = co_await boost::asio::this_coro::executor;
  // Wrapped so the parallel group can carry values that have no default.
  auto wrapped = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<Slot> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return true;
    } else {
      co_return Slot(co_await std::move(op));
    }
  };
  auto [order, op_error, op_value, sleep_error] =
      co_await make_parallel_group(
          boost::asio::co_spawn(executor, wrapped(std::move(operation)), boost::asio::deferred),
          boost::asio::co_spawn(executor, clock.sleep_for(timeout), boost::asio::deferred))
          .async_wait(wait_for_one(), boost::asio::deferred);

  if (order[0] == 0) {
    if (op_error) {
      std::rethrow_exception(op_error);
    }
    if constexpr (std::is_void_v<T>) {
      co_return Expected<T, TimedOut>{};
    } else {
      co_return Expected<T, TimedOut>(std::move(*op_value));
    }
  }
  // The sleep finished first; a failed sleep means we were cancelled ourselves.
  if (sleep_error) {
    std::rethrow_exception(sleep_error);
  }
  co_return unexpected(TimedOut{});
}

} // namespace vorn::core
