#pragma once

// The task of one relay socket, shared by card, lifeline and mailbox sockets:
// connect within a deadline (or until closed), send "open", then loop over
// the close signal, the idle deadline, queued frames and inbound frames in
// that fixed order, checking and counting every frame; end without a closing
// handshake and send "close" as the last record. The classes differ only in
// their rules (frame check, lifetime, budgets).
//
// Thread-safety: the task runs on one strand of the async runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/command_call.h"
#include "peerweave/relay_frames/socket_registry.h"
#include "peerweave/tor/relay_connection.h"
#include "vorn/core/clock.h"

namespace vorn::peerweave {

inline constexpr std::size_t kRelayOutboundFrames = 512;

struct RelaySocketRules {
  std::string_view label;  // "mailbox", "card" or "room"
  bool (*check)(std::string_view frame, std::string_view url) = nullptr;
  core::Clock::duration lifetime{};
  // Mailbox sockets end after this long without traffic; card sockets live
  // out their lifetime.
  std::optional<core::Clock::duration> idle;
  std::uint64_t outbound_bytes = 0;
  std::uint64_t inbound_bytes = 0;
  // Mailbox sockets count inbound bytes (ping and pong payloads too) per
  // window; card sockets over their whole life.
  std::optional<core::Clock::duration> inbound_window;
};

using RelayConnector = std::function<boost::asio::awaitable<std::optional<RelayStreamPtr>>()>;

struct RelaySocketTask {
  std::string socket_id;
  std::string url;
  RelaySocketRules rules;
  core::Clock::duration connect_deadline{};
  RelayConnector connect;
  std::shared_ptr<EventChannel> events;
  RelaySocketEnds ends;
  RelaySocketRegistry* registry = nullptr;
  core::Clock* clock = nullptr;
};

// Runs the socket to its end: its registry entry removed (when still its
// own) and "close" sent.
[[nodiscard]] boost::asio::awaitable<void> run_relay_socket(RelaySocketTask task);

} // namespace vorn::peerweave
