#pragma once

// Waiting for a page to catch up before reading on from a peer.
//
// A producer that turns a peer's traffic into channel events asks for room
// after each event: while the page is behind it does not read, so the peer's
// own transport (TCP, a Tor stream, SCTP) fills up and slows the peer. The
// events themselves are never held back or dropped.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "bridge/command_call.h"

namespace vorn {

// Returns once `events` has room. Honours the coroutine's cancellation, so a
// socket whose end is raced against this wait ends at once. Async runtime.
[[nodiscard]] boost::asio::awaitable<void> wait_for_room(EventChannel& events);

// The same on a plain thread, for a channel reached through its `when_room`:
// true once there is room, false as soon as `still_wanted` (asked every
// `poll`) says no. For producers that run on a thread of their own, such as
// the WebRTC kit's network thread.
using WhenRoom = std::function<void(std::function<void()>)>;
[[nodiscard]] bool wait_for_room_blocking(const WhenRoom& when_room, const std::function<bool()>& still_wanted,
                                          std::chrono::milliseconds poll = std::chrono::milliseconds(100));

} // namespace vorn
