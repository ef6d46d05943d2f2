#pragma once

// Mailbox relay sockets: WebSocket connections of up to an hour between the
// web interface and one relay, for the account's mailbox traffic: gift wraps
// addressed by "p" tags (1059, 21059), their deletion, NIP-42 AUTH and "#p"
// subscriptions. A socket ends after five minutes without traffic.
//
// A pool relay may be reached through Tor or directly; a relay of the user's
// own choosing (`personal`) only through Tor, and then its URL must still be
// a plain wss URL (no user, password or fragment, at most 2,048 bytes; onion
// hosts allowed).
//
// Every refusal answers "mailbox relay unavailable" (the account scope
// parser's text passes through); after the open, a socket reports only by
// its records, exactly one "close" last.
//
// Thread-safety: command bodies on any thread; socket tasks on the async
// runtime, one strand each.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "peerweave/card_relay/card_relay.h"

namespace vorn::peerweave {

inline constexpr std::string_view kMailboxRelayUnavailable = "mailbox relay unavailable";
inline constexpr std::size_t kMaxMailboxSockets = 16;

struct MailboxRelayOpenArgs {
  std::string window;
  std::string socket_id;
  std::string url;
  std::shared_ptr<EventChannel> on_event;
  std::optional<std::string> account_id;
  std::optional<std::string> via;
  std::optional<bool> personal;
};

[[nodiscard]] RelayCommandResult peerweave_mailbox_relay_open(const RelaySocketDeps& deps, MailboxRelayOpenArgs args);
// Waits up to 10 s for room in the socket's queue.
[[nodiscard]] boost::asio::awaitable<RelayCommandResult> peerweave_mailbox_relay_send(core::Clock& clock,
                                                                                      std::string window,
                                                                                      std::string socket_id,
                                                                                      std::string message);
[[nodiscard]] RelayCommandResult peerweave_mailbox_relay_close(std::string_view window, const std::string& socket_id);

// A relay URL of the user's own choosing, reached through Tor only.
[[nodiscard]] bool personal_relay_url(std::string_view url);

} // namespace vorn::peerweave
