#include "bridge/event_room.h"

#include <memory>

#include "vorn/core/sync.h"

namespace vorn {

boost::asio::awaitable<void> wait_for_room(const WhenRoom& when_room) {
  auto reply = core::make_reply<bool>();
  auto held = std::make_shared<core::ReplySender<bool>>(std::move(reply.first));
  auto receiver = std::move(reply.second);
  when_room([held] { held->send(true); });
  (void)co_await receiver.receive();
}

boost::asio::awaitable<void> wait_for_room(EventChannel& events) {
  // Named local: g++ 12 mishandles lambda temporaries inside co_await.
  WhenRoom when_room = [&events](std::function<void()> ready) { events.when_room(std::move(ready)); };
  co_await wait_for_room(when_room);
}

} // namespace vorn
