#pragma once

// A page's room for one link that the test can stop and start: while behind,
// each wait for room is held and given, in order, once the page reads again.
// Any thread.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn::testing {

class PausableRoom {
public:
  void set_behind(bool on) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      behind_ = on;
      if (!on) ready.swap(waiting_);
    }
    for (auto& run : ready) run();
  }

  // The link's `when_room`; the room must outlive the link.
  std::function<void(std::function<void()>)> when_room() {
    return [this](std::function<void()> ready) {
      std::unique_lock lock(mutex_);
      if (!behind_) {
        lock.unlock();
        ready();
        return;
      }
      waiting_.push_back(std::move(ready));
    };
  }

private:
  std::mutex mutex_;
  bool behind_ = false;
  std::vector<std::function<void()>> waiting_;
};

} // namespace vorn::testing
