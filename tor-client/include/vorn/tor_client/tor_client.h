#pragma once

// The Tor client as the Peerweave layer sees it: one client per account slot,
// built without touching the network and bootstrapped on request; data streams
// to onion services (or through an exit); the client-authorization key store;
// onion services launched under a given identity, with restricted discovery
// and virtual ports delivered to our own unix sockets.
//
// Two implementations: the real one drives a `tor` process over its control
// port (tor_process_client.h); the fake one runs in memory on an injected
// clock for unit tests (fake_tor_client.h).
//
// Streams are plain stream sockets (TCP for outgoing SOCKS streams, unix or
// socket pairs otherwise), so TLS and framing code works on any of them.
//
// Thread-safety: a client's members may be called from any task of the async
// runtime, concurrently; control commands are serialised inside. A client and
// its services must be destroyed on a plain thread or a worker, never inside
// one of their own pending operations.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "vorn/core/expected.h"
#include "vorn/tor_client/error.h"
#include "vorn/tor_client/onion_keys.h"

namespace vorn::tor_client {

using DataStream = boost::asio::generic::stream_protocol::socket;

template <typename T>
using TorResult = core::Expected<T, TorError>;

// Streams per rendezvous circuit that our services allow (tor's own default
// would be unlimited).
inline constexpr std::uint16_t kServiceStreamsPerCircuit = 4;

struct BootstrapStatus {
  int progress = 0;     // 0 to 100
  std::string tag;      // tor's phase tag, e.g. "conn_done", "done"
  std::string summary;  // tor's English summary
  [[nodiscard]] bool done() const { return progress >= 100; }
};

// One virtual port of a service and the unix socket its streams arrive at.
// The library creates the socket (an existing socket file is replaced; any
// other file there is an error) and removes it when the service ends.
struct PortMapping {
  std::uint16_t virtual_port = 0;
  std::filesystem::path socket_path;
};

struct OnionServiceConfig {
  // Our name for the service, for logs and our records; tor has no nicknames.
  std::string nickname;
  std::uint16_t max_streams_per_circuit = kServiceStreamsPerCircuit;
  // Restricted discovery: only holders of these x25519 keys' secrets find
  // the service. Nothing: open to anybody who knows the address.
  std::optional<std::vector<Key32>> client_keys;
  // Streams to any other virtual port are refused by tor itself.
  std::vector<PortMapping> ports;
};

// A stream a client opened to one of a service's virtual ports. Accepting it
// means keeping the stream; closing it refuses it (the client sees the stream
// end, as with an END cell of reason DONE).
struct IncomingStream {
  std::uint16_t virtual_port = 0;
  DataStream stream;
};

// A running onion service. Destroying the handle stops the service: tor
// unpublishes it and drops its circuits.
class OnionService {
 public:
  virtual ~OnionService() = default;

  // The identity tor reports for the running service.
  [[nodiscard]] virtual const OnionIdentity& identity() const = 0;

  // The next incoming stream, in arrival order. service_ended once the
  // service has stopped (tor went away); streams not taken promptly are
  // refused when more than a small backlog waits.
  [[nodiscard]] virtual boost::asio::awaitable<TorResult<IncomingStream>> accept() = 0;
};
using OnionServicePtr = std::unique_ptr<OnionService>;

class TorClient {
 public:
  virtual ~TorClient() = default;

  // True once the client can no longer work: tor exited or its control
  // connection broke. Whoever holds it should build a new one.
  [[nodiscard]] virtual bool ended() const = 0;

  // Lets the client reach the network and waits until tor reports 100 %.
  // No time limit of its own: the caller races it against its deadline.
  // Calling it again after success answers at once.
  [[nodiscard]] virtual boost::asio::awaitable<TorResult<void>> bootstrap() = 0;

  [[nodiscard]] virtual boost::asio::awaitable<TorResult<BootstrapStatus>> bootstrap_status() = 0;

  // A data stream to host:port through Tor: an onion address reaches that
  // service (with the client authorization key stored for it, if any),
  // any other host goes through an exit. Needs a bootstrapped client.
  [[nodiscard]] virtual boost::asio::awaitable<TorResult<DataStream>> connect(std::string host,
                                                                            std::uint16_t port) = 0;

  // The client authorization secret stored for a service, or nothing.
  [[nodiscard]] virtual boost::asio::awaitable<TorResult<std::optional<SecretKey32>>> client_auth_view(
      const OnionIdentity& service) = 0;

  // Stores a client authorization secret for a service, in memory only.
  [[nodiscard]] virtual boost::asio::awaitable<TorResult<void>> client_auth_add(
      const OnionIdentity& service, const SecretKey32& secret) = 0;

  // Publishes a service under the given identity. The result's identity() is
  // what tor runs; callers compare it with keys.public_key. Works before
  // bootstrap (tor publishes once it is online).
  [[nodiscard]] virtual boost::asio::awaitable<TorResult<OnionServicePtr>> launch_onion_service(
      OnionServiceConfig config, const OnionKeyPair& keys) = 0;
};
using TorClientPtr = std::unique_ptr<TorClient>;

} // namespace vorn::tor_client
