#pragma once

// The private call transport: each media lane of a private call travels as
// one TLS 1.3 stream inside a Tor stream to the peer device's onion service
// (virtual port 4443). The device whose loopback ICE dials (the caller)
// opens it; the device whose loopback ICE listens (the receiver) registered
// the lane beforehand and takes it. After the TLS handshake, with both raw
// device keys pinned, the two run a fixed keyed handshake inside it:
//
//   caller   -> receiver  25 bytes  the lane's salt
//   receiver -> caller    32 bytes  a random challenge
//   caller   -> receiver  32 bytes  the caller proof
//   receiver -> caller    32 bytes  the receiver proof, sent only once the
//                                   caller proof held, the registration was
//                                   claimed and the receiver's own loopback
//                                   ICE listener answered
//
// then the forwarder carries the loopback ICE-TCP frames.
//
// Everything reaches Tor through `PrivateCallTransport`: the product's
// opener dials through the account's Tor client, a test's over a plain
// loopback TCP stream, so the same code runs on both.
//
// Every failure is "Peerweave Tor unavailable".
//
// Thread-safety: coroutines on the transport's executor, each task on a
// strand of its own; the lookups take the Tor layer's locks briefly and never
// across a wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "peerweave/tor/byte_stream.h"
#include "peerweave/tor/device_record.h"
#include "peerweave/tor/tor_layer.h"
#include "vorn/core/clock.h"
#include "vorn/core/expected.h"
#include "vorn/core/unique_fd.h"

namespace vorn::peerweave {

inline constexpr std::uint16_t kPrivateCallStreamPort = 4443;
// Dialling every address plus the caller's half of the handshake.
inline constexpr std::chrono::seconds kPrivateCallDialLimit{45};
// The receiver's accept and handshake.
inline constexpr std::chrono::seconds kPrivateCallReceiverLimit{15};
// How long the caller's loopback listener waits for its own ICE.
inline constexpr std::chrono::seconds kPrivateCallAcceptWindow{15};
// How long a registered receiver waits for its stream.
inline constexpr std::chrono::seconds kPrivateCallReceiverLifetime{28'800};
// Loopback ICE ports below this are never dialled (9 is the marker's).
inline constexpr std::uint16_t kMinLoopbackIcePort = 10;

// The transport of one dial, before TLS.
using PrivateCallStreamOpener = std::function<boost::asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>>(
    TorRuntimePtr runtime, std::string onion_address)>;

// Connects to this device's own loopback ICE listener of a lane. Blocks.
using LoopbackDial = std::function<core::Expected<core::UniqueFd, std::string>()>;
// Runs a LoopbackDial off the async workers (the blocking pool).
using LoopbackDialRunner =
    std::function<boost::asio::awaitable<core::Expected<core::UniqueFd, std::string>>(LoopbackDial)>;

struct PrivateCallTransport {
  TorLayer* layer = nullptr;
  core::Clock* clock = nullptr;
  // Where the stream tasks run, each on a strand of its own.
  boost::asio::any_io_executor executor;
  PrivateCallStreamOpener open_stream;
  LoopbackDialRunner run_blocking;
};

// The product's opener: the account's Tor client, the account's client
// authorization key stored for the peer's onion service when none is, then
// a stream to (address, 4443).
[[nodiscard]] PrivateCallStreamOpener tor_private_call_opener(TorLayer& layer);

[[nodiscard]] core::Unexpected<std::string> private_call_unavailable();

} // namespace vorn::peerweave
