#pragma once

// A counting semaphore taken without waiting: try_acquire() hands out a permit
// or nothing at once, so a request beyond the limit is refused instead of
// queued. A permit gives itself back when destroyed; permits may outlive the
// Semaphore object that made them.
//
// Thread-safety: all members may be used from any thread; one permit object
// by one thread at a time.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn::core {

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t available = 0;
};
} // namespace detail

// One taken permit. Move-only; destroying or release()-ing it gives it back.
class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Gives the permit back early; the object then holds nothing.
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    ++state->available;
  }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
    state_->available = permits;
  }

  // A permit when one is free, else nothing; never waits.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->available == 0) return std::nullopt;
    --state_->available;
    return SemaphorePermit(state_);
  }

  [[nodiscard]] std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
  }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

} // namespace vorn::core
