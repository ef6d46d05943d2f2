#include "vorn/core/runtime.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Generous bound for results that arrive at once; never reached when correct.
constexpr auto kResultWait = 30s;

// A plain function, not a capturing lambda: a coroutine's captures die with
// the lambda object, long before the spawned frame runs.
asio::awaitable<int> five_on_a_worker_of(Runtime& runtime) {
  co_return runtime.on_worker_thread() ? 5 : -1;
}

TEST(Runtime, SpawnedTaskResultAndFailure) {
  Runtime runtime(RuntimeConfig{.worker_threads = 2});
  EXPECT_EQ(runtime.worker_count(), 2u);
  auto ok = runtime.spawn(five_on_a_worker_of(runtime));
  auto result = ok.wait_for(kResultWait);
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(result->value(), 5);

  auto bad = runtime.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("disk on fire");
    co_return;
  }());
  auto failed = bad.wait_for(kResultWait);
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_EQ(failed->error().kind, TaskErrorKind::failed);
  EXPECT_EQ(failed->error().message, "disk on fire");
}

TEST(Runtime, CancelStopsAWaitingTask) {
  Runtime runtime(RuntimeConfig{.worker_threads = 2});
  Notifier never;
  auto task = runtime.spawn(never.wait());
  task.cancel();
  auto result = task.wait_for(kResultWait);
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().kind, TaskErrorKind::cancelled);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersWithinTheThreadBound) {
  Runtime runtime(RuntimeConfig{.worker_threads = 2, .max_blocking_threads = 2});
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};
  std::atomic<bool> release{false};
  std::atomic<int> off_worker{0};
  auto job = [&] {
    const int now = ++active;
    int seen = max_active.load();
    while (seen < now && !max_active.compare_exchange_weak(seen, now)) {
    }
    if (!runtime.on_worker_thread() && BlockingPool::on_pool_thread()) {
      ++off_worker;
    }
    while (!release.load()) {
      std::this_thread::yield();
    }
    --active;
    return 1;
  };
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(runtime.spawn(runtime.run_blocking(job)));
  }
  while (active.load() < 2) {
    std::this_thread::yield();
  }
  release = true;
  int sum = 0;
  for (auto& task : tasks) {
    auto result = task.wait_for(kResultWait);
    ASSERT_TRUE(result && result->has_value());
    sum += result->value();
  }
  EXPECT_EQ(sum, 4);
  EXPECT_EQ(max_active.load(), 2);
  EXPECT_EQ(off_worker.load(), 4);
}

TEST(Runtime, ShutdownCancelsRunningTasksAndRefusesNewOnes) {
  Runtime runtime(RuntimeConfig{.worker_threads = 2});
  Notifier never;
  auto task = runtime.spawn(never.wait());
  runtime.shutdown();
  auto result = task.wait_for(kResultWait);
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().kind, TaskErrorKind::cancelled);

  auto late = runtime.spawn([]() -> asio::awaitable<int> { co_return 1; }());
  auto refused = late.wait_for(kResultWait);
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().kind, TaskErrorKind::runtime_stopped);
}

// A coroutine that returns its argument without ever suspending.
asio::awaitable<int> value_of(int value) { co_return value; }

// Each handle goes away right after its result arrived, while the finished
// coroutine may still be unwinding on its worker and the next spawn reuses
// the memory. The loop is what makes the window likely to be hit.
TEST(Runtime, HandlesDroppedRightAfterTheResultLeaveTheTasksSound) {
  constexpr int kCycles = 400;
  Runtime runtime(RuntimeConfig{.worker_threads = 4});
  for (int i = 0; i < kCycles; ++i) {
    {
      auto blocking = runtime.spawn(runtime.run_blocking([i] { return i; }));
      auto result = blocking.wait_for(kResultWait);
      ASSERT_TRUE(result && result->has_value());
      EXPECT_EQ(result->value(), i);
    }
    {
      auto immediate = runtime.spawn(value_of(i));
      auto result = immediate.wait_for(kResultWait);
      ASSERT_TRUE(result && result->has_value());
      EXPECT_EQ(result->value(), i);
    }
  }
}

// cancel() may land before, during or after the task's end: the outcome is
// either the value or a cancellation, and a late cancel is harmless.
TEST(Runtime, CancelRacingCompletionGivesValueOrCancelled) {
  constexpr int kCycles = 300;
  Runtime runtime(RuntimeConfig{.worker_threads = 4});
  int finished = 0;
  for (int i = 0; i < kCycles; ++i) {
    auto task = i % 2 == 0 ? runtime.spawn(runtime.run_blocking([i] { return i; }))
                           : runtime.spawn(value_of(i));
    std::thread canceller([&task] { task.cancel(); });
    auto result = task.wait_for(kResultWait);
    canceller.join();
    task.cancel();
    ASSERT_TRUE(result.has_value());
    if (result->has_value()) {
      EXPECT_EQ(result->value(), i);
      ++finished;
    } else {
      EXPECT_EQ(result->error().kind, TaskErrorKind::cancelled);
    }
  }
  // Immediate tasks cannot be interrupted, so some cycles always finish.
  EXPECT_GT(finished, 0);
}

// Detached tasks run to their end and shutdown waits for all of them.
TEST(Runtime, TasksWhoseHandleIsDroppedUnwaitedStillRun) {
  constexpr int kTasks = 300;
  std::atomic<int> ran{0};
  {
    Runtime runtime(RuntimeConfig{.worker_threads = 4});
    for (int i = 0; i < kTasks; ++i) {
      (void)runtime.spawn(runtime.run_blocking([&ran] { ++ran; }));
      (void)runtime.spawn(value_of(i));
    }
    runtime.shutdown();
  }
  // Shutdown cancels the waiting tasks but still runs their blocking work.
  EXPECT_EQ(ran.load(), kTasks);
}

// Tasks spawned while another thread shuts down are either refused or
// cancelled; none is left waiting for the grace period.
TEST(Runtime, ShutdownRacingSpawnLeavesNoTaskBehind) {
  constexpr int kRounds = 50;
  constexpr int kTasksPerRound = 20;
  for (int round = 0; round < kRounds; ++round) {
    Runtime runtime(RuntimeConfig{.worker_threads = 2});
    Notifier never;
    std::vector<Task<void>> tasks;
    std::thread stopper([&runtime] { runtime.shutdown(); });
    for (int i = 0; i < kTasksPerRound; ++i) {
      tasks.push_back(runtime.spawn(never.wait()));
    }
    stopper.join();
    for (auto& task : tasks) {
      auto result = task.wait_for(kResultWait);
      ASSERT_TRUE(result && !result->has_value());
      EXPECT_TRUE(result->error().kind == TaskErrorKind::cancelled ||
                  result->error().kind == TaskErrorKind::runtime_stopped);
    }
  }
}

} // namespace
} // namespace vorn::core
