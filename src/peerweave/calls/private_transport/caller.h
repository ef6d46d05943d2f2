#pragma once

// The caller's side of a private call stream: the device whose loopback ICE
// dials. connect_private_call_stream resolves the peer device in the Tor
// runtime's private-call configuration, dials every onion address of the
// peer at once (the first stream whose TLS proves the pinned device key and
// the protocol "vorn/peerweave/1" wins), runs the caller's half of the keyed
// handshake, then binds the loopback listener its own ICE will connect to.
// private_call_caller_task waits for that one connection and forwards it.
//
// The listener admits only a connection from a socket of this process: any
// other local program that finds the port is closed unheard, and the wait
// goes on within its 15 seconds.
//
// Thread-safety: coroutines on the transport's executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "peerweave/calls/private_transport/private_call_peer.h"
#include "peerweave/calls/private_transport/stream_key.h"
#include "peerweave/calls/private_transport/transport.h"

namespace vorn::peerweave {

// What a successful set-up hands to the caller's task.
struct PrivateCallerStream {
  std::unique_ptr<ByteStream> stream;  // TLS, after the handshake
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener;  // 127.0.0.1, a port the system chose
  core::Clock::time_point accept_deadline{};
  core::WatchReceiver<bool> tor_end;
  ChangeWatcher admission;
};

// The call's media ended first: no stream, and no error to tell.
struct PrivateCallSetupEnded {};

using PrivateCallSetup = std::variant<PrivateCallSetupEnded, PrivateCallerStream>;

// Writes every byte, then pushes them out of every layer; a failure is
// "Peerweave Tor unavailable".
[[nodiscard]] boost::asio::awaitable<TorExpected<void>> send_all_and_flush(ByteStream& stream,
                                                                          std::span<const std::uint8_t> bytes);

// The caller's half of the keyed handshake on an established TLS stream.
[[nodiscard]] boost::asio::awaitable<TorExpected<void>> run_caller_handshake(ByteStream& stream,
                                                                            const PrivateStreamRecord& record);

// Every address at once; the winner's stream after the caller's handshake.
[[nodiscard]] boost::asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>> dial_private_call_stream(
    const PrivateCallTransport& transport, const PrivateCallPeerRecord& peer, const PrivateStreamRecord& record);

[[nodiscard]] boost::asio::awaitable<TorExpected<PrivateCallSetup>> connect_private_call_stream(
    const PrivateCallTransport& transport, std::string scope, std::string peer_account, std::string peer_device,
    PrivateStreamRecord record, ChangeWatcher call_admission, core::WatchReceiver<bool> media_watch);

// Accepts the first connection of this process on the listener within the
// accept deadline and forwards it; ends early on the media watch, the Tor
// runtime's end or the admission's.
[[nodiscard]] boost::asio::awaitable<void> private_call_caller_task(PrivateCallTransport transport,
                                                                   PrivateCallerStream setup,
                                                                   core::WatchReceiver<bool> media_watch);

// Whether the loopback TCP connection from `peer_port` to `listener_port`
// was made by a socket this process holds (its inode in /proc/net/tcp among
// the descriptors of /proc/self/fd).
[[nodiscard]] bool connection_from_this_process(std::uint16_t peer_port, std::uint16_t listener_port);

} // namespace vorn::peerweave
