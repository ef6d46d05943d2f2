// Relay connections through a real tor on the private Tor network: the
// network's exit (loopback only, names from its own DNS responder) reaches
// the local wss relay by host name, an onion service of the same network
// serves the relay as a pool host's onion twin, and a twin without a service
// rests while the exit works, on a manual clock for the 30 minutes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "child_process.h"
#include "peerweave/tor/relay_connection.h"
#include "temp_dir.h"
#include "tls_nginx.h"
#include "tor_network_lines.h"
#include "tor_test_support.h"
#include "relay_log_records.h"
#include "vorn/core/log.h"
#include "vorn/tor_client/onion_keys.h"
#include "vorn/tor_client/tor_process_client.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr const char* kAccount = "01234567-89ab-cdef-0123-456789abcdef";
constexpr auto kTwinPublished = 150s;  // the twin's descriptor reaches the directories

std::filesystem::path network_dir() {
  const char* dir = std::getenv("VORN_RELAY_TOR_NETWORK_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}


bool tcp_answers(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  ::close(fd);
  return answered;
}

using Record = RelayRecord;

class RelayPrivateNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = testing::tor_network_lines("VORN_RELAY_TOR_NETWORK_DIR");
    ASSERT_FALSE(lines_.empty()) << "the private Tor network with an exit is not running";
    const char* node_dir = std::getenv("VORN_RELAY_NODE_DIR");
    ASSERT_NE(node_dir, nullptr);

    // A loopback address of this run on the relays' port 443 (a twin is
    // reached on 443 only); the exit's names all point there.
    const auto tag = std::to_string(::getpid());
    address_ = "127." + std::to_string(64 + ::getpid() % 128) + "." + std::to_string((::getpid() / 128) % 250 + 1) +
               ".7";
    plain_ = "plain-" + tag + ".vorn-test.example";
    twin_ = "twin-" + tag + ".vorn-test.example";
    dead_ = "dead-" + tag + ".vorn-test.example";
    ASSERT_TRUE(testing::make_test_ca(dir_.path(), "vorn relay test CA",
                                      "DNS:" + plain_ + ",DNS:" + twin_ + ",DNS:" + dead_));
    write_hosts({plain_, twin_, dead_});
    relay_pid_ = testing::spawn_process({"node", std::string(node_dir) + "/relay.mjs", "443",
                                         (dir_.path() / "server.pem").string(), (dir_.path() / "server.key").string(),
                                         (dir_.path() / "relay.log").string(), address_});
    ASSERT_GT(relay_pid_, 0);
    ASSERT_TRUE(testing::eventually([&] { return tcp_answers(address_, 443); }, 20s));

    // The twin: an onion service of the network in front of the same relay.
    const auto service_dir = dir_.path() / "twin";
    std::filesystem::create_directories(service_dir / "data");
    std::filesystem::permissions(service_dir / "data", std::filesystem::perms::owner_all);
    {
      std::ofstream torrc(service_dir / "torrc");
      for (const auto& line : lines_) torrc << line << '\n';
      torrc << "DataDirectory " << (service_dir / "data").string() << "\nSocksPort 0\n"
            << "Log notice file " << (service_dir / "notice.log").string() << '\n'
            << "HiddenServiceDir " << (service_dir / "data" / "service").string() << '\n'
            << "HiddenServicePort 443 " << address_ << ":443\n";
    }
    twin_pid_ = testing::spawn_process({"tor", "--quiet", "-f", (service_dir / "torrc").string(), "--defaults-torrc",
                                        (network_dir() / "empty").string()});
    ASSERT_GT(twin_pid_, 0);
    const auto hostname = service_dir / "data" / "service" / "hostname";
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(hostname); }, 30s));
    std::string onion = testing::read_all(hostname);
    onion = onion.substr(0, onion.find_first_of("\r\n"));
    ASSERT_EQ(onion.size(), 62u) << onion;

    RelayPoolConfig config = built_in_relay_pool_config();
    config.hosts[0] = plain_;
    config.hosts[1] = twin_;
    config.hosts[2] = dead_;
    config.twins[0] = {twin_, onion};
    config.twins[1] = {dead_, tor_client::onion_address_from_key(tor_client::testing::random_key())};
    pool_ = std::make_unique<RelayPool>(config);
    tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls_->load_verify_file((dir_.path() / "ca.pem").string());

    TorLayerDeps deps;
    deps.executor = io_.get_executor();
    deps.clock = &steady_;
    deps.app_data_dir = [this]() -> core::DirResult { return dir_.path() / "app"; };
    deps.make_client = [this](tor_client::TorrcOptions torrc) {
      tor_client::TorLaunchOptions options;
      options.torrc = std::move(torrc);
      options.torrc.owning_process = ::getpid();
      options.torrc.extra_lines = lines_;
      return tor_client::launch_tor_client(io_.get_executor(), steady_, std::move(options));
    };
    deps.snowflake_program = [] { return std::optional<std::filesystem::path>(); };
    layer_ = std::make_unique<TorLayer>(std::move(deps));
    TorRuntimeSettings settings;
    settings.account_id = kAccount;
    settings.require_tor_relays = true;
    auto runtime = std::make_shared<TorRuntime>(settings, std::make_shared<TorClientSlot>(), std::nullopt);
    ASSERT_TRUE(layer_->install(runtime, layer_->configure_generation(), true).has_value());
    core::process_logger().configure(core::LogFilter{}, {sink_});
  }

  void TearDown() override {
    core::process_logger().configure(core::LogFilter{}, {});
    if (layer_) layer_->reset_tor_layer();
    io_.restart();
    io_.run_for(500ms);
    testing::stop_process(twin_pid_);
    testing::stop_process(relay_pid_);
    write_hosts({});
  }

  void write_hosts(const std::vector<std::string>& names) {
    std::ofstream hosts(network_dir() / "exit-hosts", std::ios::trunc);
    for (const auto& name : names) hosts << address_ << ' ' << name << '\n';
  }

  // A connection through Tor to the pool host, and whether an echo came back.
  bool connect_and_echo(const std::string& host) {
    RelayConnectDeps deps{pool_.get(), RelayTrust::ready(tls_), &manual_, layer_.get(), &rests_};
    auto stream = tor_client::testing::run_on(io_, connect_relay_socket(deps, kAccount, "wss://" + host + "/"));
    if (!stream) return false;
    (*stream)->start(io_.get_executor());
    const bool written = tor_client::testing::run_on(io_, (*stream)->write_text(R"(["CLOSE","echo"])"));
    auto echoed = tor_client::testing::run_on(io_, (*stream)->next());
    (*stream)->drop();
    return written && echoed.kind == RelayInbound::Kind::text && echoed.text == R"(["CLOSE","echo"])";
  }

  std::vector<Record> records() { return take_relay_records(*sink_); }

  [[nodiscard]] bool resting(const std::string& onion) {
    auto lock = rests_.lock();
    for (const auto& [address, since] : rests_.entries()) {
      if (address == onion) return true;
    }
    return false;
  }

  std::vector<std::string> lines_;
  testing::TempDir dir_;
  std::string address_, plain_, twin_, dead_;
  pid_t relay_pid_ = -1;
  pid_t twin_pid_ = -1;
  std::unique_ptr<RelayPool> pool_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  core::SteadyClock steady_;
  core::ManualClock manual_;  // the relay connections' clock: deadlines and rests
  OnionTwinRests rests_;
  std::unique_ptr<TorLayer> layer_;
  std::shared_ptr<core::CapturingLogSink> sink_ = std::make_shared<core::CapturingLogSink>();
};

TEST_F(RelayPrivateNetwork, ExitTwinAndTheRestingTable) {
  // Through the exit, by the name its resolver maps to the loopback relay. A
  // network this young may fail a first circuit (a user's next try mends
  // that), so the first connection gets a minute.
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (connect_and_echo(plain_)) return true;
        std::this_thread::sleep_for(2s);
        return false;
      },
      60s));
  auto logged = records();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().message, "peerweave tor relay connected");
  EXPECT_EQ(logged.back().fields["onion"], "false");

  // Through the onion twin, once its descriptor is out (until then the exit
  // serves and the twin rests; that rest is cleared for the next try).
  const auto twin_onion = pool_->twins()[0].onion;
  bool through_twin = false;
  const auto started = std::chrono::steady_clock::now();
  while (!through_twin && std::chrono::steady_clock::now() - started < kTwinPublished) {
    ASSERT_TRUE(connect_and_echo(twin_));
    logged = records();
    through_twin = !logged.empty() && logged.back().message == "peerweave tor relay connected" &&
                   logged.back().fields["onion"] == "true";
    if (!through_twin) {
      auto lock = rests_.lock();
      rests_.set_resting(twin_onion, false, manual_.now());
      lock.unlock();
      std::this_thread::sleep_for(2s);
    }
  }
  ASSERT_TRUE(through_twin) << "the twin was not reached within " << kTwinPublished.count() << " s";
  EXPECT_FALSE(resting(twin_onion));

  // A twin nobody serves while the exit works: it rests for 30 minutes.
  const auto dead_onion = pool_->twins()[1].onion;
  ASSERT_TRUE(connect_and_echo(dead_));
  logged = records();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].message, "peerweave tor relay connect failed");
  EXPECT_EQ(logged[0].fields["stage"], "its onion address");
  EXPECT_EQ(logged[1].message, "peerweave tor relay onion address resting");
  EXPECT_EQ(logged[1].fields["minutes"], "30");
  EXPECT_EQ(logged[2].fields["onion"], "false");
  EXPECT_TRUE(resting(dead_onion));

  // Resting, the twin is skipped; after 30 minutes it is tried again.
  manual_.advance(29min);
  ASSERT_TRUE(connect_and_echo(dead_));
  logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["onion"], "false");
  manual_.advance(1min);
  ASSERT_TRUE(connect_and_echo(dead_));
  logged = records();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].fields["stage"], "its onion address");
  EXPECT_TRUE(resting(dead_onion));

  // The exit fails too while the twin rests: the rest is cleared. (The
  // relay goes away; the exit keeps the names it resolved for a while.)
  testing::stop_process(relay_pid_);
  EXPECT_FALSE(connect_and_echo(dead_));
  logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "peerweave tor relay connect failed");
  EXPECT_NE(logged[0].fields["stage"], "its onion address");
  EXPECT_FALSE(resting(dead_onion));
}

} // namespace
} // namespace vorn::peerweave
