#include "vorn/core/runtime.h"

#include <cstdlib>

#include <pthread.h>

#include "vorn/core/threads.h"
#include "vorn/core/worker_count.h"

namespace vorn::core {

namespace {

thread_local const Runtime* current_runtime = nullptr;
thread_local bool on_blocking_thread = false;

} // namespace

RuntimeConfig runtime_config_from_env() {
  RuntimeConfig config;
  config.worker_threads =
      runtime_worker_count(std::getenv(kWorkerThreadsEnv), available_processors());
  return config;
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    return false;
  }
  jobs_.push_back(std::move(job));
  if (idle_ == 0 && live_ < max_threads_) {
    reap_finished();
    ++live_;
    threads_.emplace_back([this] { thread_main(); });
  } else {
    wake_.notify_one();
  }
  return true;
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

bool BlockingPool::on_pool_thread() { return on_blocking_thread; }

void BlockingPool::thread_main() {
  name_current_thread("vorn-blocking");
  on_blocking_thread = true;
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // drop captures before taking the lock again
      lock.lock();
      continue;
    }
    if (stopping_) {
      break;
    }
    ++idle_;
    const bool woke = wake_.wait_for(lock, kBlockingIdleKeepAlive,
                                     [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) {
      // Idle too long: leave; the thread object stays until shutdown joins it.
      break;
    }
  }
  --live_;
  finished_.push_back(std::this_thread::get_id());
}

void BlockingPool::reap_finished() {
  for (const auto id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        // The thread has left its loop; the join only waits for its return.
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

Runtime::Runtime(RuntimeConfig config)
    : work_(boost::asio::make_work_guard(io_)), blocking_(config.max_blocking_threads) {
  const unsigned count = std::max(1u, config.worker_threads);
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    workers_.emplace_back([this] {
      name_current_thread("vorn-worker");
      current_runtime = this;
      io_.run();
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::on_worker_thread() const { return current_runtime == this; }

void Runtime::TaskDone::operator()(std::exception_ptr /*unused*/) {
  // We run inside the coroutine's last strand handler; its frames (and the
  // cancellation state they point at inside the signal) go away when that
  // handler returns. The next handler on the strand runs after that.
  auto strand = state->strand;
  boost::asio::post(strand, [runtime = runtime, id = id, state = std::move(state)] {
    state->signal.slot().clear();
    runtime->release_task(id);
  });
}

void Runtime::release_task(std::uint64_t id) {
  std::lock_guard lock(tasks_mutex_);
  tasks_.erase(id);
  if (tasks_.empty()) {
    tasks_done_.notify_all();
  }
}

void Runtime::cancel_task(const std::shared_ptr<TaskState>& state) {
  // A cancellation signal is not thread-safe: emit it on the task's strand.
  // Once the task has ended its slot is empty and the emit does nothing.
  boost::asio::post(state->strand, [state] {
    state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void Runtime::shutdown() {
  std::vector<std::shared_ptr<TaskState>> running;
  {
    std::lock_guard lock(tasks_mutex_);
    if (shut_down_) {
      return;
    }
    shut_down_ = true;
    accepting_ = false;
    for (const auto& [id, state] : tasks_) {
      running.push_back(state);
    }
  }
  for (const auto& state : running) {
    cancel_task(state);
  }
  {
    std::unique_lock lock(tasks_mutex_);
    tasks_done_.wait_for(lock, kShutdownGrace, [this] { return tasks_.empty(); });
  }
  // Blocking closures may still hand results to tasks: finish them first.
  blocking_.shutdown();
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
}

} // namespace vorn::core
