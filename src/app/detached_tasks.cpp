#include "app/detached_tasks.h"

#include <chrono>
#include <utility>

namespace vorn {

namespace {

// A plain function, not a lambda coroutine: the closure must live in the
// coroutine frame, not in a lambda object that is gone once spawn returns.
boost::asio::awaitable<void> run_job(std::function<void()> job) {
  job();
  co_return;
}

boost::asio::awaitable<void> run_blocking_job(core::Runtime& runtime, std::function<void()> job) {
  auto pending = runtime.run_blocking(std::move(job));
  co_await std::move(pending);
}

} // namespace

void DetachedTasks::spawn(std::function<void()> job) { hold(runtime_.spawn(run_job(std::move(job)))); }

void DetachedTasks::spawn_blocking(std::function<void()> job) {
  hold(runtime_.spawn(run_blocking_job(runtime_, std::move(job))));
}

void DetachedTasks::hold(core::Task<void> task) {
  std::lock_guard lock(mutex_);
  release_finished();
  tasks_.push_back(std::move(task));
}

std::size_t DetachedTasks::pending() {
  std::lock_guard lock(mutex_);
  release_finished();
  return tasks_.size();
}

void DetachedTasks::release_finished() {
  std::erase_if(tasks_, [](core::Task<void>& task) {
    // A zero wait only asks whether the result is there; it takes it if so.
    return task.wait_for(std::chrono::steady_clock::duration::zero()).has_value();
  });
}

} // namespace vorn
