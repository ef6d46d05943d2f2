#pragma once

// Starts closures as tasks on the async runtime and keeps each task's handle
// until the task has ended, so that nothing waits for them and no handle is
// dropped while its task still runs. Finished handles are released the next
// time a task is started.
//
// Thread-safety: spawn() and pending() may be called from any thread; they
// hold the owner's lock only briefly and never wait for a task.

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "vorn/core/runtime.h"

namespace vorn {

class DetachedTasks {
 public:
  // `runtime` must outlive this owner.
  explicit DetachedTasks(core::Runtime& runtime) : runtime_(runtime) {}
  DetachedTasks(const DetachedTasks&) = delete;
  DetachedTasks& operator=(const DetachedTasks&) = delete;

  // Starts `job` on the runtime; its exceptions end only the task.
  void spawn(std::function<void()> job);
  // Runs `job` on the runtime's blocking pool, never on a worker: for work that
  // waits on files, the keyring or other processes.
  void spawn_blocking(std::function<void()> job);

  // Handles still held (tasks running, or finished and not yet released).
  [[nodiscard]] std::size_t pending();

 private:
  void hold(core::Task<void> task);
  void release_finished();  // mutex_ held

  core::Runtime& runtime_;
  std::mutex mutex_;
  std::vector<core::Task<void>> tasks_;
};

} // namespace vorn
