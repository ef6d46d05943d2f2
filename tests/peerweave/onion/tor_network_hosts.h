#pragma once

// Hosts on the private Tor network of tests/tor-client: the client lines the
// running network hands out, a Tor layer whose clients are real tor daemons
// owned by this process, and the configure call of such a host.

#include <unistd.h>

#include <sstream>

#include "tor_network_lines.h"
#include "two_hosts.h"
#include "vorn/tor_client/tor_process_client.h"

namespace vorn::peerweave::testing {

// The torrc lines of the running network; none when it is not running.
inline std::vector<std::string> network_lines() { return vorn::testing::tor_network_lines("VORN_TOR_NETWORK_DIR"); }

// A Tor layer for `host` whose clients are tor daemons on the network.
inline std::unique_ptr<TorLayer> network_layer(Host& host, asio::io_context& io, core::Clock& clock,
                                               const std::vector<std::string>& lines) {
  TorLayerDeps deps;
  deps.executor = io.get_executor();
  deps.clock = &clock;
  deps.app_data_dir = [&host]() -> core::DirResult { return host.data.path(); };
  deps.make_client = [&io, &clock, &lines](tor_client::TorrcOptions torrc) {
    tor_client::TorLaunchOptions options;
    options.torrc = std::move(torrc);
    options.torrc.owning_process = ::getpid();
    options.torrc.extra_lines = lines;
    return tor_client::launch_tor_client(io.get_executor(), clock, std::move(options));
  };
  deps.snowflake_program = [] { return std::optional<std::filesystem::path>(); };
  deps.stop_onion_holder = [&host] { host.holder_slot->stop_onion_holder(); };
  deps.close_relay_sockets = [] {};
  return std::make_unique<TorLayer>(std::move(deps));
}

// peerweave_tor_configure for `host`, listening, with its stored seeds.
inline void configure_on_network(asio::io_context& io, Host& host, nlohmann::json friends) {
  auto address = configure_host(io, host, std::move(friends));
  ASSERT_TRUE(address.has_value()) << address.error();
}

} // namespace vorn::peerweave::testing
