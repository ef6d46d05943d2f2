#pragma once

// A bridge's own router descriptor, asked of the bridge itself. Bridges have
// no directory port: they answer directory requests only on a stream that a
// client begins with BEGIN_DIR on a circuit to their OR port. This source
// builds that one-hop circuit itself:
//
//   TLS to the bridge's first address, the Tor link handshake (link protocol
//   4 or 5; we prove no identity of our own, and our NETINFO carries no
//   time), a CREATE_FAST circuit, a BEGIN_DIR stream, and one HTTP/1.0 GET of
//   /tor/server/authority.
//
// The answer's cells are acknowledged with stream and circuit SENDMEs as they
// come, so an answer longer than one window keeps flowing up to kMaxAnswer.
// A relay cell that does not verify, claims more than a cell holds, or a
// DESTROY ends the fetch at once.
//
// The link's certificates are not checked: the descriptor that comes back is
// signed by the bridge's identity key, and validation compares that key with
// the bridge line, so an impostor on the path can at most withhold it.
//
// Failures map to the bridge descriptor errors: no TCP/TLS link, handshake or
// circuit: NoCircuit (retried after a back-off delay); the bridge refuses the
// directory stream: NoDirStream; an answer that is not a 200 with a body:
// RequestError.
//
// Thread-safety: own_descriptor() may run concurrently; each call has its own
// connection.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn/core/clock.h"
#include "vorn/tor_directory/bridgedesc.h"

namespace vorn::tor_directory {

class OrPortBridgeDescSource final : public BridgeDescSource {
 public:
  explicit OrPortBridgeDescSource(core::ClockPtr clock, std::chrono::seconds timeout = std::chrono::seconds(60))
      : clock_(std::move(clock)), timeout_(timeout) {}
  boost::asio::awaitable<core::Expected<std::string, BridgeDescError>> own_descriptor(
      const BridgeConfig& bridge) override;

  // A bridge's own descriptor is a few kilobytes; more is no descriptor.
  static constexpr std::size_t kMaxAnswer = 1024 * 1024;

 private:
  core::ClockPtr clock_;
  std::chrono::seconds timeout_;
};

} // namespace vorn::tor_directory
