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

TEST(Runtime, SpawnedTaskResultAndFailure) {
  Runtime runtime(RuntimeConfig{.worker_threads = 2});
  EXPECT_EQ(runtime.worker_count(), 2u);
  auto ok = runtime.spawn([&]() -> asio::awaitable<int> { co_return runtime.on_worker_thread() ? 5 : -1; }());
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

} // namespace
} // namespace vorn::core
