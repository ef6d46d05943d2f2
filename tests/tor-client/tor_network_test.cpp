// Two real tor clients on the private test network: one publishes an onion
// service with restricted discovery, the other (holding the client key)
// reaches it through a SOCKS stream.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tor_network_lines.h"
#include "tor_test_support.h"
#include "vorn/tor_client/tor_process_client.h"

namespace vorn::tor_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::random_key;
using testing::run_on;
using testing::run_within;

// Every wait on the network has a deadline of its own, so a stall on a loaded
// machine fails with a message naming the step long before ctest's timeout.
// Unloaded, the whole test takes some 15 s.
constexpr auto kBootstrapLimit = 100s;  // both clients, side by side
// One SOCKS connect: tor itself would hold a stalled one for two minutes.
constexpr auto kAttemptLimit = 30s;
constexpr auto kConnectLimit = 130s;  // every attempt together
// A service whose descriptor nobody has found by then is published again
// under a fresh identity: tor re-uploads a descriptor only on its own
// schedule, and the guest may have cached that the old one was missing.
constexpr auto kRepublishAfter = 60s;
constexpr auto kConnectPause = 1s;
constexpr auto kExchangeLimit = 30s;  // one read, write or accept over the circuit
constexpr auto kPoll = 50ms;

std::vector<std::string> network_lines() { return vorn::testing::tor_network_lines("VORN_TOR_NETWORK_DIR"); }

// Polls `done` on the clock until it holds or `limit` has passed.
template <typename Predicate>
bool wait_for(asio::io_context& io, core::Clock& clock, core::Clock::duration limit, Predicate done) {
  const auto give_up = clock.now() + limit;
  while (!done()) {
    if (clock.now() >= give_up) return false;
    run_on(io, clock.sleep_for(kPoll));
  }
  return true;
}

using Incoming = std::shared_ptr<std::optional<TorResult<IncomingStream>>>;

TEST(TorNetwork, AClientReachesAnotherClientsRestrictedService) {
  using namespace asio::experimental::awaitable_operators;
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

  // Both bootstrap side by side.
  auto both = run_within(io, clock, kBootstrapLimit, (*host)->bootstrap() && (*guest)->bootstrap());
  ASSERT_TRUE(both.has_value()) << "the two clients did not bootstrap within "
                                << std::chrono::seconds(kBootstrapLimit).count() << " s";
  auto& [host_up, guest_up] = *both;
  ASSERT_TRUE(host_up.has_value()) << host_up.error().message;
  ASSERT_TRUE(guest_up.has_value()) << guest_up.error().message;
  EXPECT_TRUE(run_on(io, (*guest)->bootstrap_status())->done());

  // The service is launched on a bootstrapped client, as the account's
  // onion-service tasks do. Old services stay up until the end: dropping one
  // under its pending accept would end that accept mid-way.
  std::vector<OnionServicePtr> services;
  std::vector<Incoming> accepts;
  std::string address;
  Incoming incoming;
  auto publish = [&](int index) -> std::string {
    const auto auth = random_key();
    const auto keys = onion_key_pair_from_seed(random_key());
    OnionServiceConfig config{"peer", kServiceStreamsPerCircuit, std::vector<Key32>{x25519_public_key(auth)},
                              {{443, dir / ("host-" + std::to_string(index) + ".sock")}}};
    auto service = run_within(io, clock, kExchangeLimit, (*host)->launch_onion_service(config, keys));
    if (!service) return "ADD_ONION got no answer";
    if (!*service) return (*service).error().message;
    auto added = run_within(io, clock, kExchangeLimit, (*guest)->client_auth_add(keys.public_key, auth));
    if (!added || !*added) return "the guest did not take the client key";
    incoming = std::make_shared<std::optional<TorResult<IncomingStream>>>();
    asio::co_spawn(io, [slot = incoming, service = (*service)->get()]() -> asio::awaitable<void> {
      *slot = co_await service->accept();
    }, asio::detached);
    accepts.push_back(incoming);
    services.push_back(std::move(**service));
    address = onion_address_from_identity(keys.public_key);
    return {};
  };
  const auto first = publish(0);
  ASSERT_TRUE(first.empty()) << first;

  TorResult<DataStream> stream = core::unexpected(TorError{});
  std::string last_failure = "no attempt";
  const auto started = clock.now();
  bool republished = false;
  while (!stream && clock.now() - started < kConnectLimit) {
    if (!republished && clock.now() - started >= kRepublishAfter) {
      const auto again = publish(1);
      ASSERT_TRUE(again.empty()) << again;
      republished = true;
    }
    auto attempt = run_within(io, clock, kAttemptLimit, (*guest)->connect(address, 443));
    if (!attempt) {
      last_failure = "a SOCKS connect stalled";
    } else if (!*attempt) {
      last_failure = attempt->error().message;
    } else {
      stream = std::move(*attempt);
    }
    if (!stream) run_on(io, clock.sleep_for(kConnectPause));
  }
  ASSERT_TRUE(stream.has_value()) << "no stream to the service within "
                                  << std::chrono::seconds(kConnectLimit).count()
                                  << " s (republished: " << republished << "); last failure: " << last_failure;

  auto sent = run_within(io, clock, kExchangeLimit,
                         asio::async_write(*stream, asio::buffer(std::string("hello")), asio::use_awaitable));
  ASSERT_TRUE(sent.has_value()) << "writing to the stream stalled";
  ASSERT_TRUE(wait_for(io, clock, kExchangeLimit, [&] { return incoming->has_value(); }))
      << "the service got no stream within " << std::chrono::seconds(kExchangeLimit).count() << " s";
  ASSERT_TRUE((*incoming)->has_value()) << (*incoming)->error().message;
  auto& accepted = **incoming;
  EXPECT_EQ(accepted->virtual_port, 443);
  std::string got(5, '\0');
  ASSERT_TRUE(run_within(io, clock, kExchangeLimit,
                         asio::async_read(accepted->stream, asio::buffer(got), asio::use_awaitable)))
      << "the service read nothing";
  EXPECT_EQ(got, "hello");
  ASSERT_TRUE(run_within(io, clock, kExchangeLimit,
                         asio::async_write(accepted->stream, asio::buffer(std::string("back")), asio::use_awaitable)))
      << "the service could not answer";
  std::string answer(4, '\0');
  ASSERT_TRUE(run_within(io, clock, kExchangeLimit,
                         asio::async_read(*stream, asio::buffer(answer), asio::use_awaitable)))
      << "the guest read no answer";
  EXPECT_EQ(answer, "back");

  // tor itself refuses a virtual port the service does not map.
  auto unmapped = run_within(io, clock, kAttemptLimit, (*guest)->connect(address, 80));
  ASSERT_TRUE(unmapped.has_value()) << "a connect to an unmapped port stalled";
  ASSERT_FALSE(unmapped->has_value());
  EXPECT_EQ(unmapped->error().kind, TorErrorKind::stream);

  stream->close();
  accepted->stream.close();
  // Stopping the host's tor ends every service, and with it any accept still
  // pending, before the handles go.
  host->reset();
  EXPECT_TRUE(wait_for(io, clock, kExchangeLimit, [&] {
    return std::all_of(accepts.begin(), accepts.end(), [](const Incoming& slot) { return slot->has_value(); });
  }));
  services.clear();
  guest->reset();
  testing::drain(io);
}

} // namespace
} // namespace vorn::tor_client
