// The real tor daemon, offline (its network stays disabled): identities,
// services and client authorization answer without any relay.

#include "vorn/tor_client/tor_process_client.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "control_connection.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tor_test_support.h"

namespace vorn::tor_client {
namespace {

using testing::random_key;
using testing::run_on;

class TorDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    TorLaunchOptions options;
    options.torrc.state_directory = dir_ / "state";
    options.torrc.cache_directory = dir_ / "cache";
    options.torrc.owning_process = ::getpid();
    auto client = run_on(io_, launch_tor_client(io_.get_executor(), clock_, options));
    ASSERT_TRUE(client.has_value()) << client.error().message;
    client_ = std::move(*client);
  }
  void TearDown() override {
    client_.reset();
    testing::drain(io_);
  }

  OnionServiceConfig service_config(const std::string& name, std::optional<std::vector<Key32>> clients) {
    return OnionServiceConfig{name, kServiceStreamsPerCircuit, std::move(clients),
                              {{443, dir_ / (name + "-443.sock")}, {4443, dir_ / (name + "-4443.sock")}}};
  }

  vorn::testing::TempDir dir_;
  boost::asio::io_context io_;
  core::SteadyClock clock_;
  TorClientPtr client_;
};

TEST_F(TorDaemon, ServiceIdEqualsTheAddressWeDerive) {
  std::vector<OnionServicePtr> services;
  for (int i = 0; i < 8; ++i) {
    const auto seed = random_key();
    const auto keys = onion_key_pair_from_seed(seed);
    // Odd services restrict discovery to two clients, as friends' services do.
    std::optional<std::vector<Key32>> clients;
    if (i % 2 == 1) clients = std::vector<Key32>{x25519_public_key(random_key()), x25519_public_key(random_key())};
    auto service = run_on(io_, client_->launch_onion_service(service_config("s" + std::to_string(i), clients), keys));
    ASSERT_TRUE(service.has_value()) << service.error().message;
    EXPECT_EQ((*service)->identity(), keys.public_key);
    EXPECT_EQ(onion_address_from_identity((*service)->identity()), onion_address_from_key(seed));
    services.push_back(std::move(*service));
  }
}

TEST_F(TorDaemon, DroppingTheHandleStopsTheService) {
  const auto keys = onion_key_pair_from_seed(random_key());
  auto first = run_on(io_, client_->launch_onion_service(service_config("a", std::nullopt), keys));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // tor refuses a second service under a running identity...
  auto twice = run_on(io_, client_->launch_onion_service(service_config("b", std::nullopt), keys));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, TorErrorKind::refused);
  // ...and takes it again once the first handle is gone.
  first->reset();
  testing::drain(io_);
  TorResult<OnionServicePtr> again = core::unexpected(TorError{});
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    again = run_on(io_, client_->launch_onion_service(service_config("c", std::nullopt), keys));
    if (!again) run_on(io_, clock_.sleep_for(std::chrono::milliseconds(20)));
  }
  EXPECT_TRUE(again.has_value());
}

// An accept that fails for want of descriptors (the process at its limit for
// a moment) must not end the service's accepting: streams that come once
// descriptors are free again are still handed over, the waiting one first.
TEST_F(TorDaemon, AServiceKeepsAcceptingAfterAnAcceptFailed) {
  const auto keys = onion_key_pair_from_seed(random_key());
  auto launched = run_on(io_, client_->launch_onion_service(service_config("f", std::nullopt), keys));
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  auto service = std::move(*launched);
  const auto path = (dir_ / "f-443.sock").native();
  const auto connect_to_service = [&path](int fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int second = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);

  // No descriptor left: the service's accept of `first` fails.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(std::max(first, second)) + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
  const int exhausted = errno;
  const bool connected = connect_to_service(first);
  // The ready work only: the accept meets the shortage and reports it.
  for (int turn = 0; turn < 20; ++turn) testing::drain(io_);
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(exhausted, EMFILE);
  ASSERT_TRUE(connected);

  ASSERT_TRUE(connect_to_service(second));
  for (int stream = 0; stream < 2; ++stream) {
    auto accepted = testing::run_within(io_, clock_, std::chrono::seconds(10), service->accept());
    ASSERT_TRUE(accepted.has_value()) << "stream " << stream << " was never handed over";
    ASSERT_TRUE(accepted->has_value()) << accepted->error().message;
    EXPECT_EQ((*accepted)->virtual_port, 443);
  }
  ::close(first);
  ::close(second);
}

TEST_F(TorDaemon, RefusesUnusableServiceConfigurations) {
  const auto keys = onion_key_pair_from_seed(random_key());
  auto empty_clients = service_config("x", std::vector<Key32>{});
  auto long_path = service_config("x", std::nullopt);
  long_path.ports[0].socket_path = "/tmp/" + std::string(120, 'a');
  auto spaced_path = service_config("x", std::nullopt);
  spaced_path.ports[0].socket_path = "/tmp/a b";
  auto repeated = service_config("x", std::nullopt);
  repeated.ports[1].virtual_port = 443;
  for (auto* config : {&empty_clients, &long_path, &spaced_path, &repeated}) {
    auto result = run_on(io_, client_->launch_onion_service(*config, keys));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TorErrorKind::invalid_argument);
  }
}

TEST_F(TorDaemon, ClientAuthorizationIsStoredAndViewed) {
  const auto service = onion_key_pair_from_seed(random_key()).public_key;
  auto none = run_on(io_, client_->client_auth_view(service));
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  const auto secret = random_key();
  auto added = run_on(io_, client_->client_auth_add(service, secret));
  ASSERT_TRUE(added.has_value()) << added.error().message;
  auto viewed = run_on(io_, client_->client_auth_view(service));
  ASSERT_TRUE(viewed.has_value()) << viewed.error().message;
  ASSERT_TRUE(viewed->has_value());
  EXPECT_TRUE(**viewed == secret);
  // Memory only: nothing about the key reaches tor's directories.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state" / "onion_auth"));
}

TEST_F(TorDaemon, StreamsNeedABootstrappedClient) {
  auto stream = run_on(io_, client_->connect("example.org", 443));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind, TorErrorKind::not_bootstrapped);
  auto status = run_on(io_, client_->bootstrap_status());
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_FALSE(status->done());
}

// A tor that goes away (here: halted by another controller) leaves a client
// that says so and fails its operations.
TEST_F(TorDaemon, ATorThatExitsEndsTheClient) {
  EXPECT_FALSE(client_->ended());
  const auto port_text = vorn::testing::read_all(dir_ / "state" / "control-port");
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text.substr(port_text.rfind(':') + 1)));
  const auto cookie = vorn::testing::read_all(dir_ / "state" / "control_auth_cookie");
  auto other = run_on(io_, detail::ControlConnection::open(io_.get_executor(), port, cookie));
  ASSERT_TRUE(other.has_value()) << other.error().message;
  (void)run_on(io_, (*other)->command("SIGNAL HALT"));
  while (!client_->ended()) run_on(io_, clock_.sleep_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(run_on(io_, client_->bootstrap_status()).has_value());
}

TEST(TorDaemonStart, AMissingProgramOrUnusableDirectoryFails) {
  vorn::testing::TempDir dir;
  boost::asio::io_context io;
  core::SteadyClock clock;
  TorLaunchOptions missing;
  missing.tor_program = "/nonexistent/tor";
  missing.torrc.state_directory = dir / "state";
  missing.torrc.cache_directory = dir / "cache";
  auto result = run_on(io, launch_tor_client(io.get_executor(), clock, missing));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TorErrorKind::process);

  TorLaunchOptions relative;
  relative.torrc.state_directory = "state";
  relative.torrc.cache_directory = dir / "cache";
  auto refused = run_on(io, launch_tor_client(io.get_executor(), clock, relative));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TorErrorKind::invalid_argument);
}

// tor is the system's program: started from an AppImage it must not get the
// bundle's variables or its library folders.
TEST(TorDaemonStart, TorGetsTheCleanedEnvironment) {
  vorn::testing::TempDir dir;
  const auto seen = dir / "tor-env";
  const auto program = dir / "tor";
  {
    std::ofstream(program) << "#!/bin/sh\nenv >" << seen.string() << "\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  boost::asio::io_context io;
  core::SteadyClock clock;
  TorLaunchOptions options;
  options.tor_program = program;
  options.torrc.state_directory = dir / "state";
  options.torrc.cache_directory = dir / "cache";
  auto result = [&] {
    // The bundle's variables for this launch only; the runner's own come back after.
    const vorn::testing::ScopedEnv appdir("APPDIR", "/tmp/.mount_VornAbc123");
    const vorn::testing::ScopedEnv appimage("APPIMAGE", "/home/u/Vorn.AppImage");
    const vorn::testing::ScopedEnv libraries("LD_LIBRARY_PATH", "/tmp/.mount_VornAbc123/usr/lib:/opt/keep/lib");
    const vorn::testing::ScopedEnv kept("VORN_TOR_ENV_KEPT", "yes");
    return run_on(io, launch_tor_client(io.get_executor(), clock, options));
  }();
  EXPECT_FALSE(result.has_value());
  const std::string env = vorn::testing::read_all(seen);
  EXPECT_EQ(env.find("APPDIR="), std::string::npos) << env;
  EXPECT_EQ(env.find("APPIMAGE="), std::string::npos) << env;
  EXPECT_NE(env.find("\nLD_LIBRARY_PATH=/opt/keep/lib\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nVORN_TOR_ENV_KEPT=yes\n"), std::string::npos) << env;
}

} // namespace
} // namespace vorn::tor_client
