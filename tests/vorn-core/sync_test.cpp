/*
 * Checks the primitives that tasks and threads use to wait for one another: a one-shot reply, a
 * notifier that wakes its waiters, and a mutex for coroutines. Coroutines run on an io_context
 * that the test drives by hand: a first poll takes them to their suspension point, the test then
 * triggers an event, and a further poll or run lets them finish. That makes the order of events
 * fixed without sleeping. Plain-thread waits block for real, so they get long bounds where another
 * event should end them.
 */
#include "vorn/core/sync.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/core/clock.h"

namespace vorn::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::testing::ElementsAre;

TEST(Reply, DeliveredToAwaitingTaskAndToPlainThread) {
  asio::io_context io;
  auto [tx, rx] = make_reply<std::string>();
  std::optional<Expected<std::string, ReplyError>> got;
  // The lambda itself is passed, not the awaitable it returns, so co_spawn keeps it and its
  // captured receiver alive while the coroutine runs.
  asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    got = co_await rx.receive();
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(got.has_value());
  std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); }).join();
  // The suspended coroutine counts as outstanding work, so run returns only after it has received
  // the reply and ended.
  io.run();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(got->value(), "done");

  auto [tx2, rx2] = make_reply<int>();
  std::thread sender([tx2 = std::move(tx2)]() mutable { tx2.send(42); });
  auto plain = rx2.wait_for(10s);
  sender.join();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain.value(), 42);
}

TEST(Reply, DroppedSenderClosesTheReply) {
  asio::io_context io;
  std::optional<Expected<int, ReplyError>> got;
  {
    auto [tx, rx] = make_reply<int>();
    asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
      got = co_await rx.receive();
    }, asio::detached);
    // Takes the coroutine into its wait before the sender is destroyed, so the closing has to wake
    // a receiver that is already waiting.
    io.poll();
  }  // tx dropped unsent
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), ReplyError::closed);
  EXPECT_EQ(reply_error_text(got->error()), "reply channel closed");

  auto [tx2, rx2] = make_reply<int>();
  { auto dropped = std::move(tx2); }
  // Here the sender is gone before the wait begins, and the answer is closed, not a timeout after
  // 10s.
  auto plain = rx2.wait_for(10s);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), ReplyError::closed);
}

// A plain-thread wait that its owner gives up ends then, whether asked before
// or during the wait, and a reply that came first still wins.
TEST(Reply, PlainWaitEndsWhenGivenUp) {
  {
    // The sender stays in scope, so the reply cannot be closed instead. With a limit of 1h, a stop
    // request that went unnoticed would show as a hang.
    auto [tx, rx] = make_reply<int>();
    std::stop_source give_up;
    give_up.request_stop();
    auto got = rx.wait_for(1h, give_up.get_token());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ReplyError::given_up);
    EXPECT_EQ(reply_error_text(got.error()), "gave up waiting for reply");
  }
  {
    auto [tx, rx] = make_reply<int>();
    std::stop_source give_up;
    std::thread asker([&] {
      std::this_thread::sleep_for(20ms);  // lets the wait begin; the result does not depend on it
      give_up.request_stop();
    });
    auto got = rx.wait_for(1h, give_up.get_token());
    asker.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ReplyError::given_up);
  }
  {
    auto [tx, rx] = make_reply<int>();
    std::stop_source give_up;
    // Both the reply and the stop request are there before the wait starts, so this fixes which of
    // them takes precedence.
    tx.send(7);
    give_up.request_stop();
    auto got = rx.wait_for(1h, give_up.get_token());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
  }
}

TEST(Reply, TimesOutOnPlainThreadAndOnManualClock) {
  auto [tx, rx] = make_reply<int>();
  // The sender is alive but silent, which leaves the time limit as the only way out.
  auto plain = rx.wait_for(1ms);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), ReplyError::timed_out);

  asio::io_context io;
  ManualClock clock;
  std::optional<bool> timed_out;
  asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    auto r = co_await with_timeout(clock, 20s, rx.receive());
    timed_out = !r.has_value();
  }, asio::detached);
  // The task has to reach with_timeout before the clock moves, so that its 20s are counted from
  // the time before the advance.
  io.poll();
  clock.advance(20s);
  io.poll();
  // Comparing the optional with true also fails if the task never got as far as storing a result.
  EXPECT_EQ(timed_out, true);
  // The receiver went away with the task: a late send is refused.
  EXPECT_FALSE(tx.send(1));
}

TEST(Notifier, WakesEveryCurrentWaiterOnce) {
  asio::io_context io;
  Notifier notifier;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await notifier.wait();
      ++woken;
    }, asio::detached);
  }
  // One poll parks all three coroutines, and none may pass before the notification.
  io.poll();
  EXPECT_EQ(notifier.waiter_count(), 3u);
  EXPECT_EQ(woken, 0);
  notifier.notify_all();
  io.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(notifier.waiter_count(), 0u);
}

TEST(Notifier, CancelledWaiterIsRemoved) {
  asio::io_context io;
  Notifier notifier;
  asio::cancellation_signal signal;
  bool aborted = false;
  // The slot bound to the completion token is how the signal reaches the coroutine and the wait it
  // is suspended in.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await notifier.wait();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  ASSERT_EQ(notifier.waiter_count(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted);
  // An aborted wait must also leave the list, or the count would stay at 1.
  EXPECT_EQ(notifier.waiter_count(), 0u);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  // The lock is not recursive: a second attempt fails even on the thread that holds it.
  EXPECT_FALSE(mutex.try_lock().has_value());
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the coroutine first runs in the poll after the loop,
    // when the loop variable is gone.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
      // Nobody else may hold it while we do.
      EXPECT_FALSE(mutex.try_lock().has_value());
    }, asio::detached);
  }
  io.poll();
  EXPECT_TRUE(order.empty());
  held->unlock();
  // A single poll serves all three: each guard is released as its coroutine ends, which lets the
  // next waiter go on.
  io.poll();
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

} // namespace
} // namespace vorn::core
