/*
 * Checks how closures reach the main thread: posted from a worker, called on the main thread
 * itself, and waited for by a worker with and without a deadline. The test thread is the main
 * thread here, so work queued by a worker runs only while the test pumps the harness.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace vorn::shell::testing {
namespace {

TEST(MainThreadTest, ClosurePostedFromAnotherThreadRunsOnTheMainThread) {
  auto& h = Harness::get();
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_FALSE(h.app().on_main_thread());
    h.app().run_on_main_thread([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  // The join comes before any pumping, so posting must return without waiting for the closure.
  worker.join();
  ASSERT_TRUE(h.pump_until([&] { return ran.load(); }));
  EXPECT_EQ(ran_on, main_id);
}

TEST(MainThreadTest, OnTheMainThreadAClosureRunsAtOnce) {
  auto& h = Harness::get();
  bool ran = false;
  h.app().run_on_main_thread([&] { ran = true; });
  EXPECT_TRUE(ran);
  auto value = h.app().run_on_main_thread_wait([] { return 7; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
}

TEST(MainThreadTest, WaitingCallerGetsTheResultOrATimeOut) {
  auto& h = Harness::get();
  std::optional<Result<std::thread::id>> answered;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    answered.emplace(h.app().run_on_main_thread_wait([] { return std::this_thread::get_id(); }));
    finished = true;
  });
  // Here the order is reversed: the worker blocks until the main thread answers, so joining first
  // would hold up its own answer.
  ASSERT_TRUE(h.pump_until([&] { return finished.load(); }));
  worker.join();
  ASSERT_TRUE(*answered);
  EXPECT_EQ(answered->value(), std::this_thread::get_id());

  // The main thread is busy joining, so nobody runs the closure before the deadline.
  std::optional<Result<std::monostate>> timed_out;
  // The closure holds a reference to this local, so the last pump also keeps it alive until the
  // late run is over.
  bool late_run = false;
  std::thread impatient([&] {
    timed_out.emplace(h.app().run_on_main_thread_wait([&] { late_run = true; }, std::chrono::milliseconds(20)));
  });
  impatient.join();
  ASSERT_FALSE(*timed_out);
  EXPECT_EQ(timed_out->error(), "The main thread did not answer within 20 ms");
  // The closure still runs later, harmlessly.
  ASSERT_TRUE(h.pump_until([&] { return late_run; }));
}

} // namespace
} // namespace vorn::shell::testing
