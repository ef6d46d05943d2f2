#pragma once

// The bounded queue of the native streams: the kit's delivering thread pushes,
// a reader pops with a time-out; when full, the oldest frame makes room.
//
// Thread-safety: any thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vorn::media_bindings {

template <typename Frame>
class DropOldestQueue {
 public:
  explicit DropOldestQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

  // Ignored once closed.
  void push(Frame frame) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        return;
      }
      if (frames_.size() >= capacity_) {
        frames_.pop_front();
      }
      frames_.push_back(std::move(frame));
    }
    ready_.notify_one();
  }

  // The oldest frame; nullopt after `timeout`, or once closed and empty.
  [[nodiscard]] std::optional<Frame> pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return closed_ || !frames_.empty(); });
    if (frames_.empty()) {
      return std::nullopt;
    }
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  // True once closed; frames already queued can still be popped.
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Wakes every reader; true for the call that closed it.
  bool close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        return false;
      }
      closed_ = true;
    }
    ready_.notify_all();
    return true;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Frame> frames_;
  bool closed_ = false;
};

} // namespace vorn::media_bindings
