// The kit's task queues on a few shared threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/units/time_delta.h"
#include "src/pooled_task_queues.h"

namespace vorn::media_bindings {
namespace {

using namespace std::chrono_literals;

// Counts tasks that ran and whether each ran with its own queue current.
struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  int ran = 0;
  int off_queue = 0;

  void add(const webrtc::TaskQueueBase* queue) {
    std::lock_guard lock(mutex);
    ++ran;
    if (!queue->IsCurrent()) ++off_queue;
    changed.notify_all();
  }

  // Guards against a task that never runs; not a measure.
  [[nodiscard]] bool wait_for(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return ran >= count; });
  }
};

// Each idle thread sleeps until the earliest delayed task is due. A later
// task due sooner wakes one of them, so two threads can end up asleep until
// the same task; whichever wakes first takes it, and the other must not look
// at that task's entry again.
TEST(PooledTaskQueues, DelayedTasksTwoThreadsSleepOnAllRunOnTheirQueue) {
  const auto factory = CreatePooledTaskQueueFactory(2);
  std::vector<std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>> queues;
  for (int i = 0; i < 2; ++i) queues.push_back(factory->CreateTaskQueue("pool-test", webrtc::TaskQueueFactory::Priority::NORMAL));
  Tally tally;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    webrtc::TaskQueueBase* later = queues[0].get();
    webrtc::TaskQueueBase* sooner = queues[1].get();
    later->PostDelayedTask([&tally, later] { tally.add(later); }, webrtc::TimeDelta::Millis(20));
    sooner->PostDelayedTask([&tally, sooner] { tally.add(sooner); }, webrtc::TimeDelta::Millis(1));
    ASSERT_TRUE(tally.wait_for(2 * (round + 1))) << "round " << round;
  }
  EXPECT_EQ(tally.ran, 2 * kRounds);
  EXPECT_EQ(tally.off_queue, 0);
}

// A queue deleted with delayed tasks still pending never runs them, and the
// pool's threads go on with the other queues.
TEST(PooledTaskQueues, DeletedQueueDelayedTasksDoNotRun) {
  const auto factory = CreatePooledTaskQueueFactory(2);
  auto kept = factory->CreateTaskQueue("pool-test", webrtc::TaskQueueFactory::Priority::NORMAL);
  auto gone = factory->CreateTaskQueue("pool-test", webrtc::TaskQueueFactory::Priority::NORMAL);
  Tally tally;
  std::atomic<bool> dropped_ran = false;
  gone->PostDelayedTask([&dropped_ran] { dropped_ran = true; }, webrtc::TimeDelta::Millis(5));
  gone.reset();
  webrtc::TaskQueueBase* queue = kept.get();
  // Due after the deleted queue's task: once this has run, that one was due too.
  queue->PostDelayedTask([&tally, queue] { tally.add(queue); }, webrtc::TimeDelta::Millis(10));
  ASSERT_TRUE(tally.wait_for(1));
  EXPECT_FALSE(dropped_ran);
  EXPECT_EQ(tally.off_queue, 0);
}

} // namespace
} // namespace vorn::media_bindings
