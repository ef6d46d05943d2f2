#include "bridge/event_room.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "vorn/core/sync.h"

namespace vorn {

boost::asio::awaitable<void> wait_for_room(EventChannel& events) {
  auto reply = core::make_reply<bool>();
  auto held = std::make_shared<core::ReplySender<bool>>(std::move(reply.first));
  auto receiver = std::move(reply.second);
  events.when_room([held] { held->send(true); });
  (void)co_await receiver.receive();
}

bool wait_for_room_blocking(const WhenRoom& when_room, const std::function<bool()>& still_wanted,
                            std::chrono::milliseconds poll) {
  struct Room {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
  };
  auto room = std::make_shared<Room>();
  when_room([room] {
    {
      std::lock_guard lock(room->mutex);
      room->ready = true;
    }
    room->changed.notify_all();
  });
  std::unique_lock lock(room->mutex);
  for (;;) {
    if (room->changed.wait_for(lock, poll, [&] { return room->ready; })) return true;
    lock.unlock();
    const bool wanted = still_wanted();
    lock.lock();
    if (!wanted) return room->ready;
  }
}

} // namespace vorn
