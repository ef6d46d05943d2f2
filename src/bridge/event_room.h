#pragma once

// Waiting for a page to catch up before reading on from a peer.
//
// A producer that turns a peer's traffic into channel events asks for room
// after each event: while the page is behind it does not read, so the peer's
// own transport (TCP, a Tor stream, SCTP) fills up and slows the peer. The
// events themselves are never held back or dropped.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "bridge/command_call.h"

namespace vorn {

// Returns once `events` has room. Honours the coroutine's cancellation, so a
// socket whose end is raced against this wait ends at once. Async runtime.
[[nodiscard]] boost::asio::awaitable<void> wait_for_room(EventChannel& events);

// The same for a channel reached only through its `when_room`. Producers
// that are handed their peer's traffic on a thread they share with others
// (the WebRTC kit's) queue it instead and wait here, on a task of their own,
// before they hand on the next event: a lagging page then holds its own
// queue and nobody else's.
using WhenRoom = std::function<void(std::function<void()>)>;
[[nodiscard]] boost::asio::awaitable<void> wait_for_room(const WhenRoom& when_room);

} // namespace vorn
