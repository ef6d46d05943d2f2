#pragma once

// A bounded multi-producer multi-consumer queue that never locks and never
// allocates after construction: the hand-over between real-time device
// callbacks and ordinary threads. try_push() and try_pop() answer at once;
// a full queue refuses the push, an empty one gives nothing. close() makes
// every later push fail with `closed` (the receiving side is gone); messages
// already queued can still be taken.
//
// Each slot carries a sequence number (the classic bounded MPMC ring): a
// producer claims a position with one compare-and-swap and publishes the slot
// by storing its sequence; consumers do the same on the other side.
//
// Thread-safety: every member may be called from any thread at once.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace vorn::core {

enum class RingPush { accepted, full, closed };

template <typename T>
class RingQueue {
 public:
  explicit RingQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), slots_(new Slot[capacity_]) {
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // Moves `value` in when there is room; on refusal `value` is left as it was.
  RingPush try_push(T& value) {
    if (closed_.load(std::memory_order_acquire)) return RingPush::closed;
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % capacity_];
      const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          slot.value.emplace(std::move(value));
          slot.sequence.store(pos + 1, std::memory_order_release);
          return RingPush::accepted;
        }
      } else if (diff < 0) {
        return RingPush::full;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }
  RingPush try_push(T&& value) { return try_push(value); }

  std::optional<T> try_pop() {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % capacity_];
      const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::optional<T> out(std::move(slot.value));
          slot.value.reset();
          slot.sequence.store(pos + capacity_, std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Messages waiting now; exact only while nobody pushes or pops.
  [[nodiscard]] std::size_t size() const noexcept {
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t head = head_.load(std::memory_order_acquire);
    return tail > head ? tail - head : 0;
  }

  void close() noexcept { closed_.store(true, std::memory_order_release); }
  [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    std::atomic<std::size_t> sequence{0};
    std::optional<T> value;
  };
  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::atomic<bool> closed_{false};
};

} // namespace vorn::core
