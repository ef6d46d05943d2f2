#pragma once

// The streams of onion sockets, both ways:
//
// - connect_peer_stream: the account's Tor client, then one attempt per
//   candidate address, all at once; the first attempt whose TLS handshake
//   proves the expected device key and the protocol vorn/peerweave/1 wins and
//   every other attempt is dropped at once. No attempt has a deadline of its
//   own: the socket task bounds the whole open.
// - open_onion_stream: one attempt. The Tor client must hold a client
//   authorization key for the target; when it holds none ours is stored, and
//   a failed store is absorbed when another attempt stored one meanwhile.
// - accept_onion_stream: an incoming stream request is kept only for the
//   expected virtual port; anything else is refused by closing it (the peer
//   sees the stream end).
// - accept_peer_stream: accept_onion_stream on port 443, then the TLS server
//   handshake; the result carries the client's device key.
//
// Every failure is "Peerweave Tor unavailable".
//
// Thread-safety: coroutines on the layer's executor; the Tor client and the
// TLS configurations are shared, immutable handles.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peerweave/tor/tls.h"
#include "peerweave/tor/tor_layer.h"
#include "vorn/tor_client/tor_client.h"

namespace vorn::peerweave {

inline constexpr std::uint16_t kPeerSocketPort = 443;
inline constexpr std::uint16_t kPrivateCallPort = 4443;

// One candidate address: its text (62 characters) and its identity.
struct OnionTarget {
  std::string address;
  tor_client::OnionIdentity identity{};
};

using TorDataByteStream = AsioByteStream<tor_client::DataStream>;

// The Tor data stream of one attempt, before any TLS: the client
// authorization key is made sure of first, then the stream to `port` opened.
[[nodiscard]] boost::asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>> open_onion_transport(
    SharedTorClient client, SecretSeed client_auth_key, OnionTarget target, std::uint16_t port);

[[nodiscard]] boost::asio::awaitable<TorExpected<std::unique_ptr<TlsStream>>> open_onion_stream(
    SharedTorClient client, TlsConfigPtr config, SecretSeed client_auth_key, OnionTarget target);

[[nodiscard]] boost::asio::awaitable<TorExpected<std::unique_ptr<TlsStream>>> connect_peer_stream(
    TorLayer& layer, TorRuntimePtr runtime, DeviceKey expected_device_key, std::vector<OnionTarget> targets);

[[nodiscard]] TorExpected<tor_client::DataStream> accept_onion_stream(tor_client::IncomingStream request,
                                                                     std::uint16_t expected_port);

struct AcceptedPeerStream {
  std::unique_ptr<TlsStream> stream;
  DeviceKey remote_device_key{};
};

[[nodiscard]] boost::asio::awaitable<TorExpected<AcceptedPeerStream>> accept_peer_stream(
    tor_client::IncomingStream request, TlsConfigPtr server_config);

} // namespace vorn::peerweave
