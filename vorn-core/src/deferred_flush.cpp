#include "vorn/core/deferred_flush.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "vorn/core/atomic_file.h"
#include "vorn/core/threads.h"

namespace vorn::core {

DeferredFlush::DeferredFlush(std::string thread_name, Flush flush)
    : thread_name_(std::move(thread_name)), flush_(std::move(flush)) {
  if (!flush_) flush_ = [](const std::filesystem::path& file) { (void)flush_file_and_directory(file); };
}

DeferredFlush::~DeferredFlush() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DeferredFlush::request(const std::filesystem::path& file) {
  std::unique_lock lock(mutex_);
  // A request counts as done when the batch that holds its path is flushed:
  // one merged into a waiting path shares that path's batch.
  ++requested_;
  if (std::find(waiting_.begin(), waiting_.end(), file) == waiting_.end()) waiting_.push_back(file);
  if (!started_) {
    started_ = true;
    try {
      thread_ = start_named_thread(thread_name_, [this] { run(); });
    } catch (const std::system_error&) {
      started_ = false;
    }
  }
  if (!started_) {
    // No thread: the caller flushes, as if nothing were deferred.
    flush_waiting(lock);
    return;
  }
  changed_.notify_all();
}

void DeferredFlush::wait_idle() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = requested_;
  changed_.wait(lock, [&] { return done_ >= target; });
}

void DeferredFlush::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, nothing left
    flush_waiting(lock);
  }
}

void DeferredFlush::flush_waiting(std::unique_lock<std::mutex>& lock) {
  std::vector<std::filesystem::path> batch = std::exchange(waiting_, {});
  const std::uint64_t upto = requested_;
  lock.unlock();
  for (const auto& path : batch) flush_(path);
  lock.lock();
  done_ = std::max(done_, upto);
  changed_.notify_all();
}

} // namespace vorn::core
