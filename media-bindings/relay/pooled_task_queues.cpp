#include "pooled_task_queues.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "api/task_queue/task_queue_base.h"

namespace vorn::media_bindings {
namespace {

using Clock = std::chrono::steady_clock;
using Task = absl::AnyInvocable<void() &&>;

class PooledQueue;

// One pool thread's sleep: a condition variable of its own, which only that
// thread ever waits on, rather than one shared by the pool. With several
// threads waiting on one condition variable, glibc's can leave a notifying
// thread waiting inside pthread_cond_signal for a waiter that it never woke
// (one asleep until a far delayed task, or with none due) for as long as
// that waiter sleeps. The notifier is whichever thread posts a task, the
// room's audio clock among them, and every sender fed from it stopped.
struct Sleeper {
  std::condition_variable wake;
  bool woken = false;  // guarded by the pool's mutex
};

// The shared threads and their work: queues with tasks ready, in turn, and
// delayed tasks by due time.
struct Pool {
  std::mutex mutex;
  std::deque<std::shared_ptr<PooledQueue>> ready;
  std::multimap<Clock::time_point, std::pair<std::weak_ptr<PooledQueue>, Task>> delayed;
  std::vector<Sleeper*> sleeping;  // threads asleep, the latest last
  bool stopping = false;

  // With the lock held. Waking costs a system call: only when a thread
  // sleeps. A woken thread has left `sleeping`, so no two wakes go to one.
  void wake_one() {
    if (sleeping.empty()) return;
    sleeping.back()->woken = true;
    sleeping.back()->wake.notify_one();
    sleeping.pop_back();
  }

  void wake_all() {
    for (auto* sleeper : sleeping) {
      sleeper->woken = true;
      sleeper->wake.notify_one();
    }
    sleeping.clear();
  }
};

class PooledQueue final : public webrtc::TaskQueueBase, public std::enable_shared_from_this<PooledQueue> {
 public:
  explicit PooledQueue(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // The factory's reference; Delete gives it up.
  void keep_alive() { self_ = shared_from_this(); }

  void Delete() override {
    std::deque<Task> dropped;
    {
      std::unique_lock lock(pool_->mutex);
      deleted_ = true;
      // A task of this queue deleting it does not wait for itself.
      if (!IsCurrent()) idle_.wait(lock, [&] { return !running_; });
      dropped.swap(tasks_);
    }
    dropped.clear();  // their captures may post elsewhere: outside the lock
    self_.reset();
  }

  void PostTask(Task task) override {
    std::lock_guard lock(pool_->mutex);
    enqueue_locked(std::move(task));
  }

  void PostDelayedTask(Task task, webrtc::TimeDelta delay) override {
    const auto due = Clock::now() + std::chrono::microseconds(std::max<std::int64_t>(delay.us(), 0));
    std::lock_guard lock(pool_->mutex);
    if (deleted_ || pool_->stopping) return;
    const bool earliest = pool_->delayed.empty() || due < pool_->delayed.begin()->first;
    pool_->delayed.emplace(due, std::pair{weak_from_this(), std::move(task)});
    if (earliest) pool_->wake_one();
  }

  void PostDelayedHighPrecisionTask(Task task, webrtc::TimeDelta delay) override {
    PostDelayedTask(std::move(task), delay);
  }

  // With the pool's lock held: queues the task and puts the queue in turn
  // when it was idle.
  void enqueue_locked(Task task) {
    if (deleted_ || pool_->stopping) return;
    tasks_.push_back(std::move(task));
    if (!running_ && !scheduled_) {
      scheduled_ = true;
      pool_->ready.push_back(shared_from_this());
      pool_->wake_one();
    }
  }

  // On a pool thread, with the lock held on entry and exit: runs the next
  // task with the lock released, then puts the queue back in turn if more wait.
  void run_next(std::unique_lock<std::mutex>& lock) {
    scheduled_ = false;
    if (deleted_ || tasks_.empty()) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    running_ = true;
    lock.unlock();
    {
      CurrentTaskQueueSetter current(this);
      std::move(task)();
      task = nullptr;  // captures go while the queue is still current
    }
    lock.lock();
    running_ = false;
    idle_.notify_all();
    if (!deleted_ && !tasks_.empty() && !pool_->stopping) {
      scheduled_ = true;
      pool_->ready.push_back(shared_from_this());
      pool_->wake_one();
    }
  }

 private:
  const std::shared_ptr<Pool> pool_;
  std::shared_ptr<PooledQueue> self_;
  // Guarded by the pool's mutex.
  std::deque<Task> tasks_;
  bool running_ = false;
  bool scheduled_ = false;  // in the pool's ready list
  bool deleted_ = false;
  std::condition_variable idle_;
};

void run_pool(const std::shared_ptr<Pool>& pool) {
  Sleeper sleeper;
  std::unique_lock lock(pool->mutex);
  while (!pool->stopping) {
    // The clock is read only when a delayed task waits: with a crowd's
    // senders this loop runs for every task, under the lock.
    const auto now = pool->delayed.empty() ? Clock::time_point{} : Clock::now();
    while (!pool->delayed.empty() && pool->delayed.begin()->first <= now) {
      auto node = pool->delayed.extract(pool->delayed.begin());
      if (const auto queue = node.mapped().first.lock()) {
        queue->enqueue_locked(std::move(node.mapped().second));
      } else {
        lock.unlock();
        node = {};  // a deleted queue's task: its captures go outside the lock
        lock.lock();
      }
    }
    if (!pool->ready.empty()) {
      auto queue = std::move(pool->ready.front());
      pool->ready.pop_front();
      queue->run_next(lock);
      continue;
    }
    sleeper.woken = false;
    pool->sleeping.push_back(&sleeper);
    if (pool->delayed.empty()) {
      sleeper.wake.wait(lock, [&] { return sleeper.woken; });
    } else {
      // A copy: the wait reads its deadline again once it has the lock back,
      // and by then another thread may have taken that task and freed its entry.
      const auto due = pool->delayed.begin()->first;
      sleeper.wake.wait_until(lock, due, [&] { return sleeper.woken; });
    }
    // Woken by its deadline, it is still listed.
    std::erase(pool->sleeping, &sleeper);
  }
}

class PooledTaskQueueFactory final : public webrtc::TaskQueueFactory {
 public:
  explicit PooledTaskQueueFactory(std::size_t threads) : pool_(std::make_shared<Pool>()) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      threads_.emplace_back([pool = pool_] { run_pool(pool); });
      const std::string name = "kit-queues-" + std::to_string(i);
      pthread_setname_np(threads_.back().native_handle(), name.c_str());
    }
  }

  ~PooledTaskQueueFactory() override {
    {
      std::lock_guard lock(pool_->mutex);
      pool_->stopping = true;
      pool_->wake_all();
    }
    for (auto& thread : threads_) thread.join();
    std::deque<std::shared_ptr<PooledQueue>> ready;
    std::multimap<Clock::time_point, std::pair<std::weak_ptr<PooledQueue>, Task>> delayed;
    {
      std::lock_guard lock(pool_->mutex);
      ready.swap(pool_->ready);
      delayed.swap(pool_->delayed);
    }
  }

  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(
      absl::string_view /*name*/, Priority /*priority*/) const override {
    auto queue = std::make_shared<PooledQueue>(pool_);
    queue->keep_alive();
    return std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>(queue.get());
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::vector<std::thread> threads_;
};

} // namespace

std::unique_ptr<webrtc::TaskQueueFactory> CreatePooledTaskQueueFactory(std::size_t threads) {
  return std::make_unique<PooledTaskQueueFactory>(threads);
}

} // namespace vorn::media_bindings
