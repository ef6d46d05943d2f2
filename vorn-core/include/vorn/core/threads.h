#pragma once

// Threads the host starts outside the runtime's pools, and their names.
//
// Every thread the host starts carries a name beginning "vorn-", so that
// crash reports, /proc and debuggers tell them apart. The kernel keeps at most
// 15 bytes of a name: longer names are cut here rather than refused (the
// system call refuses the whole name otherwise, and the thread stays unnamed).
//
// Thread-safety: free functions, any thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "vorn/core/expected.h"

namespace vorn::core {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// Hands a task to whoever runs it (the runtime's workers or blocking pool).
using TaskSpawner = std::function<void(std::function<void()>)>;

// Names the calling thread with the first 15 bytes of `name`.
void name_current_thread(std::string_view name);

// A std::thread that names itself `name` before running `body`. Throws
// std::system_error, as std::thread does, when no thread can be started.
[[nodiscard]] std::thread start_named_thread(std::string_view name, std::function<void()> body);

// Runs `body` on a detached thread named `name`. False when no thread can be
// started (then `body` never runs).
[[nodiscard]] bool start_named_detached_thread(std::string_view name, std::function<void()> body);

// A task nobody waits for: on `spawner` when there is one, otherwise on a
// detached thread named `thread_name`. The error is the system's description
// when that thread cannot be started (then `task` never runs).
Expected<void, std::string> spawn_task(const TaskSpawner& spawner, std::string_view thread_name,
                                       std::function<void()> task);

// A thread with a stack of a chosen size, joined by join() or when dropped.
class StackThread {
 public:
  StackThread() = default;
  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&& other) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread();

  // Waits for the thread's work to end; nothing when there is no thread.
  void join();

 private:
  friend Expected<StackThread, std::string> start_stack_thread(std::size_t, std::string_view, std::function<void()>);
  unsigned long handle_ = 0;
  bool joinable_ = false;
};

// Starts `work` on a new thread named `name` with `stack_bytes` of stack: for
// work that needs more stack than a default thread is sure to have. The error
// is the system's description when the thread cannot be made.
[[nodiscard]] Expected<StackThread, std::string> start_stack_thread(std::size_t stack_bytes, std::string_view name,
                                                                    std::function<void()> work);

// start_stack_thread, then join.
[[nodiscard]] Expected<void, std::string> run_on_joined_thread(std::size_t stack_bytes, std::string_view name,
                                                               const std::function<void()>& work);

} // namespace vorn::core
