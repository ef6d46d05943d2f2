// Two real tor clients on the private test network: one publishes an onion
// service with restricted discovery, the other (holding the client key)
// reaches it through a SOCKS stream.

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tor_test_support.h"
#include "vorn/tor_client/tor_process_client.h"

namespace vorn::tor_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::random_key;
using testing::run_on;

// The descriptor needs a while to reach the directories after bootstrap.
constexpr int kConnectAttempts = 90;
constexpr auto kConnectPause = 1s;

std::vector<std::string> network_lines() {
  const char* dir = std::getenv("VORN_TOR_NETWORK_DIR");
  if (dir == nullptr) return {};
  std::istringstream in(vorn::testing::read_all(std::filesystem::path(dir) / "client-torrc"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(TorNetwork, AClientReachesAnotherClientsRestrictedService) {
  const auto lines = network_lines();
  ASSERT_FALSE(lines.empty()) << "the private Tor network is not running";
  vorn::testing::TempDir dir;
  asio::io_context io;
  core::SteadyClock clock;
  auto launch = [&](const std::string& name) {
    TorLaunchOptions options;
    options.torrc.state_directory = dir / name / "state";
    options.torrc.cache_directory = dir / name / "cache";
    options.torrc.owning_process = ::getpid();
    options.torrc.extra_lines = lines;
    return run_on(io, launch_tor_client(io.get_executor(), clock, options));
  };
  auto host = launch("host");
  ASSERT_TRUE(host.has_value()) << host.error().message;
  auto guest = launch("guest");
  ASSERT_TRUE(guest.has_value()) << guest.error().message;

  const auto auth = random_key();
  const auto keys = onion_key_pair_from_seed(random_key());
  OnionServiceConfig config{"peer", kServiceStreamsPerCircuit, std::vector<Key32>{x25519_public_key(auth)},
                            {{443, dir / "host-443.sock"}}};
  auto service = run_on(io, (*host)->launch_onion_service(config, keys));
  ASSERT_TRUE(service.has_value()) << service.error().message;

  // Both bootstrap side by side.
  std::optional<TorResult<void>> host_ready;
  std::optional<TorResult<void>> guest_ready;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { host_ready = co_await (*host)->bootstrap(); }, asio::detached);
  auto guest_up = run_on(io, (*guest)->bootstrap());
  ASSERT_TRUE(guest_up.has_value()) << guest_up.error().message;
  while (!host_ready) run_on(io, clock.sleep_for(100ms));
  ASSERT_TRUE(host_ready->has_value()) << host_ready->error().message;
  EXPECT_TRUE(run_on(io, (*guest)->bootstrap_status())->done());

  ASSERT_TRUE(run_on(io, (*guest)->client_auth_add(keys.public_key, auth)).has_value());
  std::optional<TorResult<IncomingStream>> incoming;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { incoming = co_await (*service)->accept(); }, asio::detached);

  const auto address = onion_address_from_identity(keys.public_key);
  TorResult<DataStream> stream = core::unexpected(TorError{});
  for (int attempt = 0; attempt < kConnectAttempts && !stream; ++attempt) {
    stream = run_on(io, (*guest)->connect(address, 443));
    if (!stream) run_on(io, clock.sleep_for(kConnectPause));
  }
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  run_on(io, asio::async_write(*stream, asio::buffer(std::string("hello")), asio::use_awaitable));
  while (!incoming) run_on(io, clock.sleep_for(50ms));
  ASSERT_TRUE(incoming->has_value()) << incoming->error().message;
  EXPECT_EQ((*incoming)->virtual_port, 443);
  std::string got(5, '\0');
  run_on(io, asio::async_read((*incoming)->stream, asio::buffer(got), asio::use_awaitable));
  EXPECT_EQ(got, "hello");
  run_on(io, asio::async_write((*incoming)->stream, asio::buffer(std::string("back")), asio::use_awaitable));
  std::string answer(4, '\0');
  run_on(io, asio::async_read(*stream, asio::buffer(answer), asio::use_awaitable));
  EXPECT_EQ(answer, "back");

  // tor itself refuses a virtual port the service does not map.
  auto unmapped = run_on(io, (*guest)->connect(address, 80));
  ASSERT_FALSE(unmapped.has_value());
  EXPECT_EQ(unmapped.error().kind, TorErrorKind::stream);

  service->reset();
  host->reset();
  guest->reset();
  testing::drain(io);
}

} // namespace
} // namespace vorn::tor_client
