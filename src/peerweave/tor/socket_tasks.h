#pragma once

// Onion sockets: `peerweave_tor_open` and the task of every socket.
//
// - peerweave_tor_open checks its arguments (candidate list of at most 8
//   distinct addresses in byte order, `onion` always among them; lowercase
//   device key of a friend; lowercase 32-hex socket id; a live, listening
//   runtime), registers the socket and starts its task. From then on the
//   socket speaks only through TorSocketEvent records on the call's channel:
//   "ready", packets, then "close"; or "close" alone.
// - outgoing_socket_task: connect_peer_stream within 45 s, raced against the
//   socket's and the runtime's closed signals, then the pump.
// - incoming_socket_task: accept_peer_stream within 15 s, raced against the
//   runtime's closed signal; the incoming-stream permit goes back as soon as
//   the stream is accepted; a fresh random socket id, then the pump. Nothing
//   reaches the page unless the socket was registered.
// - tor_socket_pump: the runtime's closed signal, then the socket's, then the
//   traffic, in that priority. Traffic: "ready", then reading and writing run
//   side by side on the one TLS stream, so neither direction waits for the
//   other; the end of either ends the socket. 100 s per read, 15 s per
//   write, at most 2,097,152 bytes received per window of at least 1 s; a
//   send is answered once its packet has been flushed.
//
// Both tasks end by unregistering their own registration (never a newer one
// under the same id) and sending "close"; a failure to send it is ignored.
// A socket the runtime's end cut off then sends the TLS close alert and keeps
// the runtime, and so its tor client, until the peer has ended its side or
// kStreamEndLimit has passed: tor would otherwise exit with the stream's end
// unsent.
//
// Thread-safety: each socket's task runs on a strand of the layer's
// executor; the layer must outlive every task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "peerweave/tor/onion_streams.h"
#include "peerweave/tor/tls.h"
#include "peerweave/tor/tor_layer.h"
#include "vorn/core/semaphore.h"

namespace vorn::peerweave {

inline constexpr std::size_t kMaxOpenCandidates = 8;
inline constexpr std::chrono::seconds kConnectDeadline{45};
inline constexpr std::chrono::seconds kAcceptDeadline{15};
inline constexpr std::chrono::seconds kReadDeadline{100};
inline constexpr std::chrono::seconds kWriteDeadline{15};
inline constexpr std::size_t kInboundWindowBytes = 2'097'152;
inline constexpr std::chrono::seconds kInboundWindow{1};

// The sorted, repeat-free candidate list of an open, or unavailable.
[[nodiscard]] TorExpected<std::vector<OnionTarget>> open_candidates(const std::string& onion,
                                                                    const std::vector<std::string>& onions);

[[nodiscard]] TorExpected<std::nullptr_t> peerweave_tor_open(TorLayer& layer, std::string_view window,
                                                             std::string_view account_id, std::string socket_id,
                                                             const std::string& onion,
                                                             std::string_view expected_device_key,
                                                             std::shared_ptr<EventChannel> events,
                                                             const std::optional<std::vector<std::string>>& onions);

[[nodiscard]] boost::asio::awaitable<void> tor_socket_pump(core::Clock& clock, std::unique_ptr<TlsStream> stream,
                                                           DeviceKey remote_device_key, std::string socket_id,
                                                           std::shared_ptr<EventChannel> events,
                                                           core::QueueReceiver<OnionSocketSend> messages,
                                                           core::WatchReceiver<bool> runtime_closed,
                                                           core::WatchReceiver<bool> socket_closed);

[[nodiscard]] boost::asio::awaitable<void> outgoing_socket_task(TorLayer& layer, TorRuntimePtr runtime,
                                                                std::string socket_id,
                                                                std::vector<OnionTarget> targets,
                                                                DeviceKey expected_device_key,
                                                                std::shared_ptr<EventChannel> events,
                                                                OnionSocketHandle handle);

[[nodiscard]] boost::asio::awaitable<void> incoming_socket_task(TorLayer& layer, TorRuntimePtr runtime,
                                                                tor_client::IncomingStream request,
                                                                TlsConfigPtr server_config,
                                                                core::SemaphorePermit permit,
                                                                std::shared_ptr<EventChannel> events);

// 32 lowercase hexadecimal characters of a random version 4 UUID: the ids of
// incoming sockets and of holder requests.
[[nodiscard]] std::string random_uuid_hex();

} // namespace vorn::peerweave
