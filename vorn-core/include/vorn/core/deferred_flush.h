#pragma once

// Flushes to disk on a thread of its own: for files that must be in place at
// once (renamed whole, for their readers and for the next run after a crash
// of this process) but whose trip to the disk, which only a crash of the
// machine would miss, need not hold up the writer.
//
// A request for a file that is already waiting merges with it: the flush
// reads whatever the file holds by then. The thread starts at the first
// request; the destructor runs the flushes still queued and joins it.
//
// Thread-safety: every method, any thread.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::core {

class DeferredFlush {
 public:
  using Flush = std::function<void(const std::filesystem::path&)>;

  // `flush` does the work for one file (default: flush_file_and_directory,
  // its failure ignored: the file stays in place, only less durable). When
  // no thread can be started, requests are flushed on the caller's thread.
  explicit DeferredFlush(std::string thread_name, Flush flush = {});
  DeferredFlush(const DeferredFlush&) = delete;
  DeferredFlush& operator=(const DeferredFlush&) = delete;
  ~DeferredFlush();

  void request(const std::filesystem::path& file);
  // Returns once every request made before the call has been flushed.
  void wait_idle();

 private:
  void run();
  // Flushes what is waiting with the lock let go meanwhile, then marks every
  // request made before it done.
  void flush_waiting(std::unique_lock<std::mutex>& lock);

  std::string thread_name_;
  Flush flush_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::filesystem::path> waiting_;  // guarded by mutex_, no path twice
  std::uint64_t requested_ = 0;                 // guarded by mutex_
  std::uint64_t done_ = 0;                      // guarded by mutex_
  bool stopping_ = false;                       // guarded by mutex_
  bool started_ = false;                        // guarded by mutex_
  std::thread thread_;
};

} // namespace vorn::core
