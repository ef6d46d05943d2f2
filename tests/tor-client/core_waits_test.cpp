// The waiting primitives the Peerweave tasks share: watch cell, try-acquire
// semaphore, bounded queue and the fixed-order race.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vorn/core/bounded_queue.h"
#include "vorn/core/clock.h"
#include "vorn/core/race.h"
#include "vorn/core/semaphore.h"
#include "vorn/core/watch.h"

namespace vorn::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Watch, ReceiversSeeChangesFromTheirStartAndTheClose) {
  asio::io_context io;
  auto [tx, early] = make_watch<bool>(false);
  tx.send(true);  // before `late` exists: pending for `early` only
  auto late = tx.subscribe();
  EXPECT_TRUE(early.has_changed());
  EXPECT_FALSE(late.has_changed());

  std::vector<bool> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    seen.push_back(co_await early.changed());  // pending: at once
    seen.push_back(co_await late.changed());   // waits for the next send
    seen.push_back(co_await late.changed());   // waits for the close
  }, asio::detached);
  io.poll();
  EXPECT_EQ(seen, (std::vector<bool>{true}));
  tx.send(true);  // same value still counts as a change
  io.poll();
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  EXPECT_TRUE(late.get());
  { auto gone = std::move(tx); }
  io.run();
  EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
}

TEST(Semaphore, RefusesBeyondTheLimitAndTakesPermitsBack) {
  Semaphore permits(2);
  auto a = permits.try_acquire();
  auto b = permits.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(permits.try_acquire().has_value());
  a.reset();
  auto c = permits.try_acquire();
  EXPECT_TRUE(c.has_value());
  c->release();
  EXPECT_EQ(permits.available(), 1u);
}

TEST(BoundedQueue, TrySendRefusesWhenFullOrClosedAndEndsWithTheSenders) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<std::string>(2);
  EXPECT_TRUE(tx.try_send("a").has_value());
  auto copy = tx;
  EXPECT_TRUE(copy.try_send("b").has_value());
  auto full = tx.try_send("c");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), TrySendError::full);

  std::vector<std::optional<std::string>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) got.push_back(co_await rx.receive());
  }, asio::detached);
  io.poll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "b");
  EXPECT_TRUE(tx.try_send("d").has_value());
  io.poll();
  EXPECT_EQ(got.size(), 3u);
  { auto gone = std::move(tx); }
  io.poll();
  EXPECT_EQ(got.size(), 3u);  // `copy` still sends
  { auto gone = std::move(copy); }
  io.run();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], std::nullopt);

  auto [tx2, rx2] = make_bounded_queue<int>(8);
  rx2.close();
  auto closed = tx2.try_send(1);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), TrySendError::closed);
}

TEST(Race, FirstListedReadyBranchWinsAndLosersAreCancelled) {
  asio::io_context io;
  ManualClock clock;
  auto [stop, stopped] = make_watch<bool>(false);
  stop.send(true);  // the stop signal is pending before the race starts
  bool loser_cancelled = false;
  std::optional<std::size_t> first;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto ready_work = []() -> asio::awaitable<int> { co_return 7; };
    auto result = co_await race(stopped.changed(), ready_work());
    first = result.index();
    // A branch that never finishes is cancelled when another wins.
    auto slow = [&]() -> asio::awaitable<void> {
      try {
        co_await clock.sleep_for(1h);
      } catch (...) {
        loser_cancelled = true;
        throw;
      }
    };
    auto second = co_await race(slow(), clock.sleep_for(1s));
    EXPECT_EQ(second.index(), 1u);
  }, asio::detached);
  io.poll();
  EXPECT_EQ(first, 0u);
  clock.advance(1s);
  io.run();
  EXPECT_TRUE(loser_cancelled);
}

} // namespace
} // namespace vorn::core
