#pragma once

// The real Tor client: one `tor` process per client, started as
// `tor -f <torrc> --defaults-torrc <empty file>` and driven over its control
// port on 127.0.0.1 with cookie authentication.
//
// - launch_tor_client() makes the state and cache directories private (0700),
//   writes the torrc beside tor's own files, starts tor offline, connects and
//   authenticates; tor is told to exit when the control connection or this
//   process goes away. Nothing is bootstrapped yet.
// - bootstrap() turns the network on and follows status/bootstrap-phase.
// - Streams are SOCKS5 CONNECTs to the SOCKS port tor chose (GETINFO
//   net/listeners/socks).
// - Client authorization: ONION_CLIENT_AUTH_VIEW / ONION_CLIENT_AUTH_ADD,
//   never Permanent, so tor writes no key to disk.
// - Each service: ADD_ONION with the expanded identity key on a control
//   connection of its own, which lives as long as the service handle; closing
//   it makes tor drop the service.
//
// Control replies are outside input: lines are bounded to kMaxControlLine
// bytes and replies to kMaxControlReply bytes; more closes the connection.
// A closed control connection (EOF) is a failure, never an empty answer.
//
// Destroying the client closes its control connection, stops tor (SIGTERM,
// then SIGKILL after kTorStopGrace) and reaps it by pid.
//
// Thread-safety: see TorClient. launch_tor_client runs on the runtime; it
// waits on the injected clock while tor starts.

#include <chrono>
#include <cstddef>
#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorn/core/clock.h"
#include "vorn/tor_client/tor_client.h"
#include "vorn/tor_client/torrc.h"

namespace vorn::tor_client {

inline constexpr std::size_t kMaxControlLine = 16 * 1024;
inline constexpr std::size_t kMaxControlReply = 256 * 1024;
// How long tor may take to open its control port after start.
inline constexpr std::chrono::seconds kTorStartLimit{30};
inline constexpr std::chrono::seconds kTorStopGrace{5};
// How often bootstrap progress is read.
inline constexpr std::chrono::milliseconds kBootstrapPoll{250};

struct TorLaunchOptions {
  std::filesystem::path tor_program = "/usr/bin/tor";
  TorrcOptions torrc;
};

[[nodiscard]] boost::asio::awaitable<TorResult<TorClientPtr>> launch_tor_client(
    boost::asio::any_io_executor executor, core::Clock& clock, TorLaunchOptions options);

} // namespace vorn::tor_client
