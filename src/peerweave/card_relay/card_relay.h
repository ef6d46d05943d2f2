#pragma once

// Card relay sockets: short-lived WebSocket connections (30 s) between the
// web interface and one relay, to publish and read contact cards and room
// records. A card socket reaches a healthy relay of the built-in pool and
// sends only card frames; a lifeline socket (label "room") reaches any public
// wss relay and sends only room frames. Both go through the account's Tor
// client (via "tor") or directly while the Tor settings allow it.
//
// Every refusal of a command answers "card relay unavailable" (the account
// scope parser's own text passes through); after the open has answered, a
// socket reports only by its records: "open", "message" per inbound text, and
// exactly one "close", last.
//
// Thread-safety: the command bodies may run on any thread; socket tasks run
// on the async runtime, one strand each.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "bridge/command_call.h"
#include "peerweave/relay_frames/socket_registry.h"
#include "peerweave/tor/relay_connection.h"
#include "peerweave/tor/relay_pool.h"
#include "peerweave/tor/tor_layer.h"
#include "vorn/core/clock.h"
#include "vorn/core/expected.h"
#include "vorn/core/runtime.h"

namespace vorn::peerweave {

inline constexpr std::string_view kCardRelayUnavailable = "card relay unavailable";
inline constexpr std::size_t kMaxCardSockets = 4;
inline constexpr std::size_t kMaxLifelineSockets = 12;

// What the relay socket commands share: the runtime their tasks run on, the
// Tor layer, the pool, the trust store and the clock.
struct RelaySocketDeps {
  core::Runtime* runtime = nullptr;
  std::shared_ptr<TorLayer> layer;
  std::shared_ptr<const RelayPool> pool;
  RelayTrustPtr tls;
  core::Clock* clock = nullptr;
  OnionTwinRests* rests = nullptr;
  // For lifeline sockets on the direct path: every resolved address must be
  // public. Tests that serve a lifeline relay on loopback turn it off.
  bool lifeline_public_addresses_only = true;
};

// The product's dependencies: the built-in pool, the system roots, the
// steady clock and the process's resting table.
[[nodiscard]] RelaySocketDeps process_relay_socket_deps(core::Runtime& runtime, std::shared_ptr<TorLayer> layer);

struct CardRelayOpenArgs {
  std::string window;
  std::string socket_id;
  std::string url;
  std::shared_ptr<EventChannel> on_event;
  std::optional<bool> lifeline;
  std::optional<std::string> account_id;
  std::optional<std::string> via;
};

using RelayCommandResult = core::Expected<std::nullptr_t, std::string>;

[[nodiscard]] RelayCommandResult peerweave_card_relay_open(const RelaySocketDeps& deps, CardRelayOpenArgs args);
[[nodiscard]] RelayCommandResult peerweave_card_relay_send(std::string_view window, const std::string& socket_id,
                                                           std::string message);
[[nodiscard]] RelayCommandResult peerweave_card_relay_close(std::string_view window, const std::string& socket_id);

// Shared with the mailbox sockets.
[[nodiscard]] bool valid_relay_socket_id(std::string_view socket_id);

} // namespace vorn::peerweave

namespace vorn::peerweave {

// The route of a socket: through the account's Tor client, or direct under
// the Tor epoch read at open.
struct RelayRoute {
  bool via_tor = false;
  std::string account_id;
  std::optional<std::uint64_t> direct_epoch;  // none without a Tor layer
};

// `via` absent or "direct": allowed while relays may go direct; "tor": the
// account must be given and be a central account (its text passes through);
// anything else is refused with `unavailable`.
[[nodiscard]] core::Expected<RelayRoute, std::string> choose_relay_route(TorLayer* layer, std::string_view window,
                                                                         const std::optional<std::string>& via,
                                                                         const std::optional<std::string>& account_id,
                                                                         std::string_view unavailable);

// Whether an open may still register: a socket whose page is being left
// would outlive the page-load drain. Without a channel there is no page.
[[nodiscard]] inline bool page_still_current(const EventChannel* caller) {
  return caller == nullptr || caller->page_current();
}

// The connection a route makes for an admitted URL.
[[nodiscard]] boost::asio::awaitable<std::optional<RelayStreamPtr>> connect_relay_route(RelaySocketDeps deps,
                                                                                      RelayRoute route,
                                                                                      std::string url);

} // namespace vorn::peerweave
