#include "vorn/core/deferred_flush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::core {
namespace {

// A flush that records its calls and, while held, blocks inside the call.
class HeldFlush {
 public:
  DeferredFlush::Flush fn() {
    return [this](const std::filesystem::path& file) {
      std::unique_lock lock(mutex_);
      calls_.push_back(file);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void wait_for_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_.size() >= n; });
  }
  std::vector<std::filesystem::path> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  std::vector<std::filesystem::path> calls_;
  std::vector<std::thread::id> threads_;
};

// Requests return while a flush is stuck on the disk; those made meanwhile for
// a waiting file merge, and wait_idle covers every request made before it.
TEST(DeferredFlush, RequestsReturnWhileAFlushIsHeldAndWaitingOnesMerge) {
  HeldFlush held;
  DeferredFlush flush("vorn-test-sync", held.fn());
  flush.request("a");
  held.wait_for_calls(1);
  flush.request("a");
  flush.request("b");
  flush.request("a");
  held.release();
  flush.wait_idle();
  EXPECT_EQ(held.calls(), (std::vector<std::filesystem::path>{"a", "a", "b"}));
  for (const auto id : held.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(DeferredFlush, DestructionFlushesWhatIsStillQueued) {
  HeldFlush held;
  held.release();
  {
    DeferredFlush flush("vorn-test-sync", held.fn());
    flush.request("a");
    flush.request("b");
  }
  const auto calls = held.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "a"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "b"), calls.end());
}

} // namespace
} // namespace vorn::core
