#pragma once

// The onion socket commands that need no socket task of their own:
//   peerweave_tor_prepare                 -> the account's primary onion address
//   peerweave_tor_addresses               -> the addresses of the account's services
//   peerweave_tor_private_call_supported  -> true
//   peerweave_tor_close                   -> null (also for an unknown id)
//   peerweave_tor_send                    -> null once the packet is flushed
// Every one checks the window (`main` only) and the central account id
// first; every other failure is "Peerweave Tor unavailable".
//
// Thread-safety: the synchronous ones from any thread; the coroutines on the
// layer's executor.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peerweave/tor/configure.h"
#include "peerweave/tor/tor_layer.h"

namespace vorn::peerweave {

inline constexpr std::size_t kMaxOnionPacket = 262'220;

[[nodiscard]] boost::asio::awaitable<TorExpected<std::string>> peerweave_tor_prepare(OnionSeedLoader load,
                                                                                    std::string window,
                                                                                    std::string account_id);

[[nodiscard]] TorExpected<std::vector<std::string>> peerweave_tor_addresses(TorLayer& layer,
                                                                          std::string_view window,
                                                                          std::string_view account_id);

[[nodiscard]] TorExpected<bool> peerweave_tor_private_call_supported(std::string_view window,
                                                                     std::string_view account_id);

[[nodiscard]] TorExpected<std::nullptr_t> peerweave_tor_close(TorLayer& layer, std::string_view window,
                                                              std::string_view account_id,
                                                              const std::string& socket_id);

[[nodiscard]] boost::asio::awaitable<TorExpected<std::nullptr_t>> peerweave_tor_send(
    TorLayer& layer, std::string window, std::string account_id, std::string socket_id,
    std::vector<std::uint8_t> packet);

} // namespace vorn::peerweave
