// The connection workers: a fixed set of threads, however many jobs come,
// a queue that makes the submitter wait when full, and a stop that may come
// from one of its own threads.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <vorn/core/connection_workers.h>

namespace vorn::core {
namespace {

// Holds every job that waits on it until opened.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Invariant: whatever the number of jobs, quick or held, at most `threads`
// threads are ever started, and every job accepted runs once.
TEST(ConnectionWorkers, NeverMoreThreadsThanTheSetWhateverTheJobs) {
  constexpr std::size_t kThreads = 4;
  for (const int jobs : {1, 4, 40, 4000}) {
    std::atomic<int> ran{0};
    {
      ConnectionWorkers workers("vorn-test-pool", kThreads, kThreads);
      for (int i = 0; i < jobs; ++i) ASSERT_TRUE(workers.submit([&] { ++ran; }));
      workers.stop();
      EXPECT_LE(workers.threads_started(), kThreads) << jobs << " jobs";
      EXPECT_GE(workers.threads_started(), 1u);
      EXPECT_FALSE(workers.submit([&] { ++ran; })) << "refused once stopped";
    }
    EXPECT_EQ(ran.load(), jobs);
  }
  // Every thread held, the queue full: the next submit waits for a place,
  // and starts no thread; one that gives up is refused and its job never runs.
  Latch latch;
  std::atomic<int> ran{0};
  ConnectionWorkers workers("vorn-test-pool", kThreads, 2);
  for (std::size_t i = 0; i < kThreads + 2; ++i) ASSERT_TRUE(workers.submit([&] { latch.wait(); ++ran; }));
  latch.wait_for_waiting(kThreads);
  EXPECT_FALSE(workers.submit([&] { ran += 100; }, [] { return true; }));
  std::thread late([&] { EXPECT_TRUE(workers.submit([&] { ++ran; })); });
  latch.release();
  late.join();
  workers.stop();
  EXPECT_EQ(ran.load(), static_cast<int>(kThreads) + 3);
  EXPECT_EQ(workers.threads_started(), kThreads);
  // A set of none takes no job at all, rather than queueing it for nobody.
  ConnectionWorkers none("vorn-test-pool", 0, 4);
  EXPECT_FALSE(none.submit([&] { ++ran; }));
  EXPECT_EQ(none.threads_started(), 0u);
}

// The record owning the pool may be let go by the last job that held it:
// the pool stops on its own thread, joins the others and ends cleanly.
TEST(ConnectionWorkers, StopsFromItsOwnThread) {
  struct Owner {
    ConnectionWorkers workers{"vorn-test-pool", 3, 3};
  };
  for (int round = 0; round < 50; ++round) {
    auto owner = std::make_shared<Owner>();
    std::atomic<bool> done{false};
    std::weak_ptr<Owner> watch = owner;
    ASSERT_TRUE(owner->workers.submit([held = owner, &done]() mutable {
      held.reset();
      done = true;
    }));
    owner.reset();  // the job may now hold the last reference
    while (!watch.expired() || !done.load()) std::this_thread::yield();
  }
}

} // namespace
} // namespace vorn::core
