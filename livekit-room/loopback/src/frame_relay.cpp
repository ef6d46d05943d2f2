#include "frame_relay.h"

namespace vorn::livekit_room::loopback {

void RoomAudioClock::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || (!held_ && !due_.empty()); });
    if (stop_) return;
    auto due = std::exchange(due_, {});
    lock.unlock();
    for (const auto& weak : due) {
      if (const auto relay = weak.lock()) relay->run_clock();
    }
    lock.lock();
  }
}

} // namespace vorn::livekit_room::loopback
