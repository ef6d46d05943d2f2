// The kit's task queues on a few shared threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/units/time_delta.h"
#include "relay/pooled_task_queues.h"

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

// A thread that posts never waits for the pool's threads, whatever they
// sleep on: until a delayed task an hour away, until one due in a moment,
// or with nothing due. A crowded room's audio clock posts this way, hundreds
// of tasks each 10 ms to as many queues, while other threads post theirs,
// and every sender it feeds stops while a post waits.
TEST(PooledTaskQueues, PostsFromSeveralThreadsAllRunWhileThreadsSleep) {
  const auto factory = CreatePooledTaskQueueFactory(2);
  auto distant = factory->CreateTaskQueue("pool-test", webrtc::TaskQueueFactory::Priority::NORMAL);
  distant->PostDelayedTask([] {}, webrtc::TimeDelta::Seconds(3600));
  constexpr int kPosters = 4;
  constexpr int kQueuesEach = 4;
  constexpr int kRounds = 3000;
  std::vector<std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>> queues;
  for (int i = 0; i < kPosters * kQueuesEach; ++i) {
    queues.push_back(factory->CreateTaskQueue("pool-test", webrtc::TaskQueueFactory::Priority::NORMAL));
  }
  Tally tally;
  std::vector<std::thread> posters;
  for (int poster = 0; poster < kPosters; ++poster) {
    posters.emplace_back([&, poster] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kQueuesEach; ++i) {
          webrtc::TaskQueueBase* target = queues[poster * kQueuesEach + i].get();
          if ((round + i) % 7 == 0) {
            target->PostDelayedTask([&tally, target] { tally.add(target); }, webrtc::TimeDelta::Millis(1 + i));
          } else {
            target->PostTask([&tally, target] { tally.add(target); });
          }
        }
        // Now and then the pool runs dry and its threads sleep again.
        if (round % 50 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(tally.wait_for(kPosters * kQueuesEach * kRounds));
  EXPECT_EQ(tally.off_queue, 0);
}

} // namespace
} // namespace vorn::media_bindings
