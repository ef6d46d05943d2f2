#pragma once

// The multi-threaded async runtime: one io_context run by N worker threads,
// plus a separate, bounded pool of threads for blocking work.
//
// - spawn() starts a coroutine task on a strand of its own (one task never runs
//   on two workers at once) and returns a Task handle for its result and its
//   cancellation. Dropping the handle detaches the task; it keeps running.
// - run_blocking() runs one closure on the blocking pool, never on a worker,
//   and gives its result back as an awaitable. The closure cannot be
//   interrupted: cancelling the awaiting task leaves it running to its end.
// - shutdown() refuses new tasks, cancels the running ones, waits up to
//   kShutdownGrace for them to end, then stops the workers and the pool.
//
// Thread-safety: every member may be called from any thread, except that
// shutdown() and the destructor must not run on a worker or pool thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "vorn/core/expected.h"
#include "vorn/core/sync.h"

namespace vorn::core {

// How long shutdown() lets cancelled tasks finish before it stops the workers.
inline constexpr std::chrono::seconds kShutdownGrace{5};
// Upper bound of blocking pool threads.
inline constexpr std::size_t kDefaultMaxBlockingThreads = 64;
// An idle blocking thread ends after this long without work.
inline constexpr std::chrono::seconds kBlockingIdleKeepAlive{10};

struct RuntimeConfig {
  unsigned worker_threads = 4;
  std::size_t max_blocking_threads = kDefaultMaxBlockingThreads;
};

// The configuration the process runtime uses: workers from VORN_WORKER_THREADS.
[[nodiscard]] RuntimeConfig runtime_config_from_env();

enum class TaskErrorKind {
  cancelled,        // the task was cancelled
  failed,           // the task threw
  runtime_stopped,  // the runtime shut down before the task could finish
};

struct TaskError {
  TaskErrorKind kind;
  std::string message;  // readable English
};

// A thread pool that grows on demand up to a bound and runs one closure per
// submission. Closures queue when every thread is busy.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the closure; returns false (dropping it) after shutdown().
  bool submit(std::function<void()> job);

  // Runs what is queued, then joins the threads. Called once, not from a pool
  // thread.
  void shutdown();

  // True on a thread of any BlockingPool.
  [[nodiscard]] static bool on_pool_thread();

 private:
  void thread_main();
  // Joins threads that ended after idling. Called with mutex_ held.
  void reap_finished();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

template <typename T>
class Task;

class Runtime {
 public:
  explicit Runtime(RuntimeConfig config);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  [[nodiscard]] unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // True when the calling thread is one of this runtime's workers.
  [[nodiscard]] bool on_worker_thread() const;

  template <typename T>
  [[nodiscard]] Task<T> spawn(boost::asio::awaitable<T> task);

  // Runs `job` on the blocking pool; the awaitable yields its result or
  // rethrows its exception. Throws boost::system::system_error
  // (operation_aborted) when the runtime is shutting down.
  template <typename F>
  [[nodiscard]] auto run_blocking(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>>;

  void shutdown();

 private:
  template <typename T>
  friend class Task;

  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // What a spawned task shares with its handle and with the runtime. The
  // coroutine's cancellation state lives inside `signal` (co_spawn installs
  // it in the signal's slot), so the state must stay until the coroutine is
  // fully unwound on its strand, whatever the handle does. Lives on the task's
  // strand: the signal is only emitted or cleared there.
  struct TaskState {
    explicit TaskState(Strand s) : strand(std::move(s)) {}
    Strand strand;
    boost::asio::cancellation_signal signal;
  };

  // Completion handler of a spawned coroutine; co-owns the task state. It runs
  // on the task's strand before the coroutine's outermost frame is torn down,
  // so it hands the state to a later strand handler, which detaches the
  // signal's slot and only then lets the task count as ended.
  struct TaskDone {
    Runtime* runtime;
    std::uint64_t id;
    std::shared_ptr<TaskState> state;
    void operator()(std::exception_ptr /*unused: run_task reports failures*/);
  };

  static void cancel_task(const std::shared_ptr<TaskState>& state);
  void release_task(std::uint64_t id);

  template <typename T>
  static boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> task,
                                               ReplySender<Expected<T, TaskError>> reply);

  // Declared before io_ so that the states of tasks still suspended at
  // destruction outlive the coroutine frames io_ destroys.
  std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskState>> tasks_;
  std::uint64_t next_task_id_ = 1;
  bool accepting_ = true;
  bool shut_down_ = false;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
};

// The handle of a spawned task. Move-only; dropping it detaches the task.
template <typename T>
class [[nodiscard]] Task {
 public:
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  // Asks the task to stop: its current wait throws operation_aborted. Safe to
  // call any number of times, also after the task ended.
  void cancel() {
    if (state_) {
      Runtime::cancel_task(state_);
    }
  }

  // Awaits the result. Take the result once, through join() or wait_for().
  [[nodiscard]] boost::asio::awaitable<Expected<T, TaskError>> join() {
    auto result = co_await reply_.receive();
    co_return unwrap(std::move(result));
  }

  // Blocks a plain thread (never a worker) for the result, up to `timeout`;
  // a time-out leaves the task running and is reported as nullopt.
  [[nodiscard]] std::optional<Expected<T, TaskError>> wait_for(
      std::chrono::steady_clock::duration timeout) {
    auto result = reply_.wait_for(timeout);
    if (!result && result.error() == ReplyError::timed_out) {
      return std::nullopt;
    }
    return unwrap(std::move(result));
  }

 private:
  friend class Runtime;
  Task(ReplyReceiver<Expected<T, TaskError>> reply, std::shared_ptr<Runtime::TaskState> state)
      : reply_(std::move(reply)), state_(std::move(state)) {}

  static Expected<T, TaskError> unwrap(Expected<Expected<T, TaskError>, ReplyError> result) {
    if (!result) {
      return unexpected(TaskError{TaskErrorKind::runtime_stopped,
                                  "the runtime stopped before the task finished"});
    }
    return std::move(result).value();
  }

  ReplyReceiver<Expected<T, TaskError>> reply_;
  std::shared_ptr<Runtime::TaskState> state_;  // null when the runtime refused the task
};

template <typename T>
boost::asio::awaitable<void> Runtime::run_task(boost::asio::awaitable<T> task,
                                               ReplySender<Expected<T, TaskError>> reply) {
  std::optional<Expected<T, TaskError>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace();
    } else {
      result.emplace(co_await std::move(task));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      result.emplace(unexpected(TaskError{TaskErrorKind::cancelled, "the task was cancelled"}));
    } else {
      result.emplace(unexpected(TaskError{TaskErrorKind::failed, e.what()}));
    }
  } catch (const std::exception& e) {
    result.emplace(unexpected(TaskError{TaskErrorKind::failed, e.what()}));
  } catch (...) {
    result.emplace(unexpected(TaskError{TaskErrorKind::failed, "the task failed"}));
  }
  reply.send(std::move(*result));
}

template <typename T>
Task<T> Runtime::spawn(boost::asio::awaitable<T> task) {
  auto [sender, receiver] = make_reply<Expected<T, TaskError>>();
  auto state = std::make_shared<TaskState>(boost::asio::make_strand(io_));
  {
    // Spawning under the lock: shutdown() only sees tasks whose cancellation
    // slot is already installed, so its cancellation cannot be lost.
    std::lock_guard lock(tasks_mutex_);
    if (!accepting_) {
      sender.send(unexpected(TaskError{TaskErrorKind::runtime_stopped, "the runtime is shutting down"}));
      return Task<T>(std::move(receiver), nullptr);
    }
    const auto id = next_task_id_++;
    boost::asio::co_spawn(state->strand, run_task<T>(std::move(task), std::move(sender)),
                          boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                              TaskDone{this, id, state}));
    tasks_.emplace(id, state);
  }
  return Task<T>(std::move(receiver), std::move(state));
}

template <typename F>
auto Runtime::run_blocking(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  using Outcome = Expected<Stored, std::exception_ptr>;
  auto [sender, receiver] = make_reply<Outcome>();
  auto shared_sender = std::make_shared<ReplySender<Outcome>>(std::move(sender));
  blocking_.submit([job = std::move(job), shared_sender]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        shared_sender->send(Outcome(true));
      } else {
        shared_sender->send(Outcome(job()));
      }
    } catch (...) {
      shared_sender->send(unexpected(std::current_exception()));
    }
  });
  shared_sender.reset();
  auto received = co_await receiver.receive();
  if (!received) {
    throw boost::system::system_error(boost::asio::error::operation_aborted,
                                      "the blocking pool is shut down");
  }
  auto outcome = std::move(received).value();
  if (!outcome) {
    std::rethrow_exception(outcome.error());
  }
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(outcome).value();
  }
}

// run_blocking for a job that answers an Expected with a text error: a job
// that throws, or that the pool drops at shutdown, answers `failure` instead.
template <typename F>
[[nodiscard]] auto run_blocking_or_fail(Runtime& runtime, F job, std::string failure)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  // Kept in named locals: temporaries inside a co_await expression are not
  // safe with every compiler we build with.
  auto blocking = runtime.run_blocking(std::move(job));
  std::optional<Result> result;
  try {
    Result outcome = co_await std::move(blocking);
    result.emplace(std::move(outcome));
  } catch (...) {
    result.reset();
  }
  if (!result) co_return Result(unexpected(std::move(failure)));
  co_return std::move(*result);
}

} // namespace vorn::core
