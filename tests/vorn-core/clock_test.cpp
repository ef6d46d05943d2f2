/*
 * Drives sleeps and timeouts by hand: a test spawns a coroutine, polls until it suspends, advances
 * the manual clock or sends a reply, then polls again to let it resume. Sleeper and waiter counts
 * show that the losing side of a timeout is cleaned up. The last test uses the steady clock and
 * runs the context until no work is left.
 */
#include "vorn/core/clock.h"

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vorn/core/sync.h"

namespace vorn::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// All coroutines run on the test thread through poll(), so every step is
// deterministic and no test waits for real time.
struct ClockFixture : ::testing::Test {
  asio::io_context io;
  ManualClock clock;
};

TEST_F(ClockFixture, SleepWakesOnlyWhenAdvancedPastDeadline) {
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep_for(5s);
    woke = true;
  }, asio::detached);
  // Runs the coroutine up to its sleep, which must be registered before the clock moves.
  io.poll();
  EXPECT_EQ(clock.sleeper_count(), 1u);
  clock.advance(4999ms);
  io.poll();
  EXPECT_FALSE(woke);
  // 4999 ms plus 1 ms reaches the 5 s deadline exactly, and that is enough to wake.
  clock.advance(1ms);
  io.poll();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST_F(ClockFixture, TwentySecondTimeoutFiresByAdvancingTheClock) {
  constexpr auto kHandshakeTimeout = 20s;
  Notifier never;
  // Empty until with_timeout returns; the inner Expected then tells a result from a timeout.
  std::optional<Expected<void, TimedOut>> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await with_timeout(clock, kHandshakeTimeout, never.wait());
  }, asio::detached);
  io.poll();
  clock.advance(19s);
  io.poll();
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(never.waiter_count(), 1u);

  clock.advance(1s);
  // A context that ran out of work is stopped, and poll() would run nothing until restarted.
  io.restart();
  io.poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  // The losing wait was cancelled and left no waiter behind.
  EXPECT_EQ(never.waiter_count(), 0u);
}

TEST_F(ClockFixture, OperationThatFinishesFirstWinsAndCancelsTheSleep) {
  auto [tx, rx] = make_reply<int>();
  // From outside in: finished or not, timed out or not, reply or reply error.
  std::optional<Expected<Expected<int, ReplyError>, TimedOut>> result;
  asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    result = co_await with_timeout(clock, 20s, rx.receive());
  }, asio::detached);
  io.poll();
  EXPECT_EQ(clock.sleeper_count(), 1u);
  tx.send(7);
  io.poll();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(result->value().value(), 7);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST_F(ClockFixture, OperationExceptionIsRethrownNotReportedAsTimeout) {
  bool caught = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto failing = []() -> asio::awaitable<int> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine, so the throw happens when awaited
      // inside with_timeout and not at the call.
      co_return 0;
    };
    try {
      (void)co_await with_timeout(clock, 20s, failing());
    } catch (const std::runtime_error&) {
      caught = true;
    }
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(caught);
}

TEST(SteadyClock, ZeroSleepCompletes) {
  asio::io_context io;
  SteadyClock clock;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep_until(clock.now());
    done = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

} // namespace
} // namespace vorn::core
