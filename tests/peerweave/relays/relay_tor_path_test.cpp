// Relay connections through Tor on fake Tor clients (no tor process): the
// failure records of each stage, the labels, and the resting table when both
// the onion twin and the exit fail. Exit streams of the fake network always
// fail, so nothing here connects.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "peerweave/tor/relay_connection.h"
#include "tor_test_support.h"
#include "relay_log_records.h"
#include "vorn/core/log.h"
#include "vorn/core/race.h"
#include "vorn/core/watch.h"
#include "vorn/tor_client/fake_tor_client.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
constexpr const char* kAccount = "01234567-89ab-cdef-0123-456789abcdef";

using Record = RelayRecord;

class RelayTorPath : public ::testing::Test {
 protected:
  RelayTorPath() {
    TorLayerDeps deps;
    deps.executor = io_.get_executor();
    deps.clock = &clock_;
    deps.app_data_dir = []() -> core::DirResult { return std::filesystem::path("/data"); };
    deps.make_client = [this](tor_client::TorrcOptions) -> asio::awaitable<tor_client::TorResult<tor_client::TorClientPtr>> {
      ++clients_built_;
      co_return tor_client::TorClientPtr(
          std::make_unique<tor_client::FakeTorClient>(network_, io_.get_executor(), clock_, behaviour_));
    };
    layer_ = std::make_unique<TorLayer>(std::move(deps));
    core::process_logger().configure(core::LogFilter{}, {sink_});
  }

  void install(bool require_tor_relays, bool listen, bool deadline) {
    TorRuntimeSettings settings;
    settings.account_id = kAccount;
    settings.require_tor_relays = require_tor_relays;
    settings.listen = listen;
    if (deadline) settings.setup_deadline = clock_.now() + std::chrono::hours(1);
    auto runtime = std::make_shared<TorRuntime>(settings, std::make_shared<TorClientSlot>(), std::nullopt);
    ASSERT_TRUE(layer_->install(runtime, layer_->configure_generation(), true).has_value());
  }

  bool connect(const std::string& url, const std::string& account = kAccount) {
    RelayConnectDeps deps{&pool_, system_relay_trust(), &clock_, layer_.get(), &rests_};
    auto stream = tor_client::testing::run_on(io_, connect_relay_socket(deps, account, url));
    return stream.has_value();
  }

  std::vector<Record> records() { return take_relay_records(*sink_); }

  asio::io_context io_;
  core::ManualClock clock_;
  tor_client::FakeTorNetwork network_;
  std::unique_ptr<TorLayer> layer_;
  std::shared_ptr<core::CapturingLogSink> sink_ = std::make_shared<core::CapturingLogSink>();
  RelayPool pool_{built_in_relay_pool_config()};
  OnionTwinRests rests_;
  tor_client::FakeTorBehaviour behaviour_;
  std::size_t clients_built_ = 0;
};

TEST_F(RelayTorPath, EarlyRefusalsAndTheirRecords) {
  EXPECT_FALSE(connect("ws://relay-a.vorn.chat/"));
  EXPECT_FALSE(connect("wss://127.0.0.1/"));
  EXPECT_TRUE(records().empty());  // refused URLs write nothing

  EXPECT_FALSE(connect("wss://relay-a.vorn.chat/"));
  auto logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "peerweave tor relay connect failed");
  EXPECT_EQ(logged[0].fields["relay"], "relay-a.vorn.chat");
  EXPECT_EQ(logged[0].fields["stage"], "starting Tor");
  EXPECT_EQ(logged[0].fields["what"], "no Tor for this account");

  install(false, true, true);  // listening, but still in setup
  EXPECT_FALSE(connect("wss://elsewhere.example.org/?q=1"));
  logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["relay"], "other relay");
  EXPECT_EQ(logged[0].fields["what"], "relays through Tor are off");
}

TEST_F(RelayTorPath, TwinAndExitBothFailingLeaveNoRest) {
  install(true, false, false);
  const auto& twin = pool_.twins()[0];
  EXPECT_FALSE(connect("wss://" + twin.host + "/nostr"));
  auto logged = records();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].fields["stage"], "its onion address");
  EXPECT_EQ(logged[1].fields["stage"], "building a circuit");
  {
    auto lock = rests_.lock();
    EXPECT_TRUE(rests_.entries().empty());
  }

  // A resting twin is skipped, and an exit failure ends its rest at once.
  {
    auto lock = rests_.lock();
    rests_.set_resting(twin.onion, true, clock_.now());
  }
  EXPECT_FALSE(connect("wss://" + twin.host + "/nostr"));
  logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["stage"], "building a circuit");
  auto lock = rests_.lock();
  EXPECT_TRUE(rests_.entries().empty());
}

// A page that opens and closes relay sockets while the account's Tor is
// still starting abandons each connect at once: none of them lives on to
// open a stream once Tor is up (a thousand streams to one relay at once),
// and none keeps a timer.
TEST_F(RelayTorPath, ConnectsAbandonedWhileTorStartsLeaveNothingBehind) {
  install(true, false, false);
  behaviour_.bootstrap_time = std::chrono::seconds(20);
  RelayConnectDeps deps{&pool_, system_relay_trust(), &clock_, layer_.get(), &rests_};
  for (const std::size_t count : {10, 100, 1000}) {
    SCOPED_TRACE(count);
    core::WatchSender<bool> closed(false);
    std::size_t ended = 0;
    for (std::size_t i = 0; i < count; ++i) {
      asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        (void)co_await core::race(until_closed(closed.subscribe()),
                                  connect_relay_socket(deps, kAccount, "wss://relay-a.vorn.chat/"));
        ++ended;
      }, asio::detached);
    }
    io_.restart();
    io_.poll();
    // One client bootstrapping, every connect under its 59 s deadline.
    EXPECT_EQ(clock_.sleeper_count(), count + 1);
    closed.send(true);
    io_.restart();
    io_.poll();
    EXPECT_EQ(ended, count);
    EXPECT_EQ(clock_.sleeper_count(), 0u);
    clock_.advance(std::chrono::minutes(2));
    io_.restart();
    io_.poll();
    EXPECT_TRUE(records().empty());
  }
  EXPECT_EQ(clients_built_, 3u);
  // The next connect starts Tor afresh and gets as far as the exit.
  behaviour_.bootstrap_time = {};
  EXPECT_FALSE(connect("wss://relay-a.vorn.chat/"));
  auto logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["stage"], "building a circuit");
  EXPECT_EQ(clients_built_, 4u);
}

} // namespace
} // namespace vorn::peerweave
