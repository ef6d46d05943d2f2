#include "vorn/tor_client/fake_tor_client.h"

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

namespace vorn::tor_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::random_key;
using testing::run_on;

class FakeTor : public ::testing::Test {
 protected:
  OnionServiceConfig config(std::optional<std::vector<Key32>> clients) {
    return OnionServiceConfig{"peer", kServiceStreamsPerCircuit, std::move(clients),
                              {{443, "/unused/443.sock"}, {4443, "/unused/4443.sock"}}};
  }
  void bootstrap(FakeTorClient& client) {
    ASSERT_TRUE(run_on(io_, client.bootstrap()).has_value());
  }

  asio::io_context io_;
  core::ManualClock clock_;
  FakeTorNetwork network_;
};

TEST_F(FakeTor, BootstrapFollowsTheInjectedClock) {
  FakeTorClient client(network_, io_.get_executor(), clock_, {FakeBootstrap::succeeds, 5s});
  std::optional<TorResult<void>> done;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { done = co_await client.bootstrap(); }, asio::detached);
  io_.poll();
  EXPECT_FALSE(done.has_value());
  EXPECT_FALSE(run_on(io_, client.bootstrap_status())->done());
  clock_.advance(5s);
  io_.restart();
  io_.poll();
  ASSERT_TRUE(done && done->has_value());
  EXPECT_TRUE(run_on(io_, client.bootstrap_status())->done());
  EXPECT_EQ(client.bootstraps_started(), 1u);

  FakeTorClient failing(network_, io_.get_executor(), clock_, {FakeBootstrap::fails, 0s});
  EXPECT_FALSE(run_on(io_, failing.bootstrap()).has_value());
}

TEST_F(FakeTor, StreamsReachOnlyAuthorizedClientsOnMappedPorts) {
  FakeTorClient host(network_, io_.get_executor(), clock_);
  FakeTorClient friend_client(network_, io_.get_executor(), clock_);
  FakeTorClient stranger(network_, io_.get_executor(), clock_);
  const auto auth = random_key();
  const auto keys = onion_key_pair_from_seed(random_key());
  const auto address = onion_address_from_identity(keys.public_key);
  auto service = run_on(io_, host.launch_onion_service(config(std::vector<Key32>{x25519_public_key(auth)}), keys));
  ASSERT_TRUE(service.has_value());

  // Before bootstrap nothing connects.
  EXPECT_EQ(run_on(io_, friend_client.connect(address, 443)).error().kind, TorErrorKind::not_bootstrapped);
  bootstrap(friend_client);
  bootstrap(stranger);
  EXPECT_FALSE(run_on(io_, friend_client.connect(address, 443)).has_value());  // no auth key yet
  ASSERT_TRUE(run_on(io_, friend_client.client_auth_add(keys.public_key, auth)).has_value());
  EXPECT_FALSE(run_on(io_, friend_client.connect(address, 80)).has_value());   // unmapped port
  EXPECT_FALSE(run_on(io_, stranger.connect(address, 443)).has_value());       // not a listed client

  auto stream = run_on(io_, friend_client.connect(address, 443));
  ASSERT_TRUE(stream.has_value());
  auto incoming = run_on(io_, (*service)->accept());
  ASSERT_TRUE(incoming.has_value());
  EXPECT_EQ(incoming->virtual_port, 443);
  run_on(io_, asio::async_write(*stream, asio::buffer(std::string("ping")), asio::use_awaitable));
  std::string got(4, '\0');
  run_on(io_, asio::async_read(incoming->stream, asio::buffer(got), asio::use_awaitable));
  EXPECT_EQ(got, "ping");

  // A second service under the same identity is refused; dropping the first
  // takes it off the network.
  EXPECT_FALSE(run_on(io_, host.launch_onion_service(config(std::nullopt), keys)).has_value());
  service->reset();
  EXPECT_EQ(network_.service_count(), 0u);
  EXPECT_FALSE(run_on(io_, friend_client.connect(address, 443)).has_value());
}

TEST_F(FakeTor, LaunchFailuresAndClientAuthAreObservable) {
  FakeTorClient client(network_, io_.get_executor(), clock_);
  client.set_behaviour({FakeBootstrap::succeeds, 0s, true});
  EXPECT_FALSE(run_on(io_, client.launch_onion_service(config(std::nullopt), onion_key_pair_from_seed(random_key())))
                   .has_value());
  const auto service = onion_key_pair_from_seed(random_key()).public_key;
  EXPECT_FALSE(run_on(io_, client.client_auth_view(service))->has_value());
  const auto secret = random_key();
  ASSERT_TRUE(run_on(io_, client.client_auth_add(service, secret)).has_value());
  auto viewed = run_on(io_, client.client_auth_view(service));
  ASSERT_TRUE(viewed.has_value() && viewed->has_value());
  EXPECT_TRUE(**viewed == secret);
  EXPECT_EQ(client.client_auth_adds(), 1u);
}

TEST_F(FakeTor, AnEndedClientTakesItsServicesAlong) {
  FakeTorClient host(network_, io_.get_executor(), clock_);
  auto service = run_on(io_, host.launch_onion_service(config(std::nullopt), onion_key_pair_from_seed(random_key())));
  ASSERT_TRUE(service.has_value());
  EXPECT_FALSE(host.ended());
  host.end();
  EXPECT_TRUE(host.ended());
  EXPECT_EQ(network_.service_count(), 0u);
  auto next = run_on(io_, (*service)->accept());
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, TorErrorKind::service_ended);
  EXPECT_FALSE(run_on(io_, host.bootstrap()).has_value());
}

} // namespace
} // namespace vorn::tor_client
