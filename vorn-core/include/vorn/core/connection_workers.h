#pragma once

// The threads that serve the connections of a small blocking loopback
// server: a fixed set, at most `threads` of them, made once for the server's
// life. Its accept loop hands each connection over as a job through a queue
// of at most `queue_places`; a thread is started only when a job finds every
// thread started so far busy, and it then stays until stop(). So however many
// connections come and go, the server never starts more than `threads`
// threads (a caller connecting and closing in a loop costs no thread start,
// and no process id).
//
// Unlike the runtime's BlockingPool, whose idle threads end and are made
// again and whose queue has no bound, the set never shrinks and a full queue
// makes the accept loop wait: the server's own connection limit, not this
// queue, decides which connection is served.
//
// Thread-safety: any thread. stop() (and so the destructor) may run on one
// of the pool's own threads, when the last owner of the record holding the
// pool lets go there: that thread is then left to end by itself once its
// job returns, and every other one is joined.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::core {

class ConnectionWorkers {
 public:
  // `name` names every thread (cut to the kernel's 15 bytes).
  ConnectionWorkers(std::string_view name, std::size_t threads, std::size_t queue_places);
  ~ConnectionWorkers();
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

  // Queues `job` for the next free thread, starting one when none is free
  // and fewer than `threads` run; waits while the queue is full. False, with
  // `job` dropped unrun, after stop(), when no thread runs and none can be
  // started, or when `give_up` (asked again at least every
  // kGiveUpRecheck while waiting, with the pool's lock held) says the
  // caller stops waiting.
  [[nodiscard]] bool submit(std::function<void()> job, const std::function<bool()>& give_up = {});

  // Refuses later jobs, lets the queued and running ones finish, and joins
  // the threads. Later calls do nothing.
  void stop();

  // Threads started so far; never more than `threads`.
  [[nodiscard]] std::size_t threads_started() const;

  static constexpr std::chrono::milliseconds kGiveUpRecheck{50};

 private:
  struct State {
    std::string name;
    std::size_t max_threads = 0;
    std::size_t queue_places = 0;
    mutable std::mutex mutex;
    std::condition_variable work;   // a job queued, or the stop
    std::condition_variable space;  // a job taken off a full queue
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    std::size_t started = 0;
    std::size_t idle = 0;  // threads waiting for a job
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  // Shared with the threads: one left to end by itself still reads it.
  std::shared_ptr<State> state_;
};

} // namespace vorn::core
