// The friend relay's commands invoked by the embedded page of a real shell
// window: the main page configures the relay and opens a session, a pop-out
// is refused, and real TURN clients (aioice) relay with the page's tokens.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_invoke_fixture.h"
#include "peerweave/friend_relay/commands.h"
#include "peerweave/friend_relay/friend_relay.h"

namespace vorn {
namespace {

namespace fr = peerweave::friend_relay;
namespace pm = peerweave::port_mapping;

// Drives the relay's commands through a running page host and checks the answers the page gets
// back. One host serves the whole suite: its registration callback builds a relay over a described
// network, applies a policy that admits two friends' devices and binds the commands to that relay.
// The test then configures, opens, lets outside TURN clients use the answered tokens, and closes;
// the order matters, since open needs an active relay and the clients need open's tokens. The
// relay is shared through a static pointer, which is how the test learns the port to send the
// clients to.
constexpr const char* kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kFriendA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kFriendB = "00000000-0000-4000-8000-00000000000b";

// This host on loopback behind a router mapping that is only described.
class DescribedMapping final : public fr::RelayNetwork {
 public:
  std::optional<pm::Ipv4> public_address_probe() override { return boost::asio::ip::make_address_v4("127.0.0.1"); }
  std::vector<boost::asio::ip::address_v6> global_ipv6_addresses() override { return {}; }
  boost::asio::awaitable<std::optional<pm::MappedPort>> map_port(pm::StillWanted, pm::SocketV4 local) override {
    auto cell = std::make_shared<pm::ExpiryCell>();
    // The suite runs on the real steady clock, so an hour's lease cannot lapse during the test.
    cell->until = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // The mapping keeps the local port number, so the port in the advertised address is also the
    // one the clients reach on 127.0.0.1.
    co_return pm::MappedPort({boost::asio::ip::make_address_v4("203.0.114.7"), local.port}, cell,
                             core::WatchSender<bool>(false));
  }
};

nlohmann::json device(const char* account, const char* id, char endpoint) {
  // The endpoint is one hex digit repeated 64 times: '1' gives "1111...", the text form of the
  // 0x11 bytes the policy holds for a1.
  return {{"account", account}, {"device", id}, {"endpoint", std::string(64, endpoint)}};
}

class FriendRelayBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    testing::PageHostSetup setup;
    setup.windows = {"main", "chat-popout-1"};
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path& data_dir) {
      // The directory has to exist but stays empty: no power-supply entries count as a host
      // without a battery, while a missing directory would keep the relay from running.
      std::filesystem::create_directories(data_dir / "power");
      fr::FriendRelayDeps deps;
      deps.clock = std::make_shared<core::SteadyClock>();
      deps.unix_ms = fr::now_unix_ms;
      deps.power_supply_root = data_dir / "power";
      deps.app_data_dir = [data_dir]() -> core::DirResult { return data_dir; };
      deps.network = std::make_shared<DescribedMapping>();
      deps.runtime = &runtime;
      relay_ = new std::shared_ptr<fr::FriendRelay>(fr::FriendRelay::create(std::move(deps)));
      fr::AdmittedDevices admitted;
      // The key bytes must agree with the endpoint digits the page sends later, 0x11 with '1' and
      // 0x22 with '2'.
      admitted[{kFriendA, "a1"}].fill(0x11);
      admitted[{kFriendB, "b1"}].fill(0x22);
      (*relay_)->apply_policy(std::string(kAccount), admitted);
      ASSERT_TRUE(register_peerweave_friend_relay_commands(bodies, {&runtime, nullptr, *relay_}));
    };
    setup.adjust_builder = [](shell::AppBuilder& builder, core::Runtime&) {
      // Every window may call the commands here, so the bodies' own window check shows.
      builder.access_check([](const shell::AccessRequest&) -> shell::Result<std::vector<shell::AccessEntry>> {
        return std::vector<shell::AccessEntry>{
            shell::AccessEntry{shell::PageOrigin::local, {}, {"*"}, {}, std::nullopt}};
      });
    };
    start_page_host(setup);
  }

  // The relay is stopped before the host's files are removed, so it no longer works on them.
  static void TearDownTestSuite() {
    (*relay_)->stop();
    remove_page_host_files();
  }

  static inline std::shared_ptr<fr::FriendRelay>* relay_ = nullptr;
};

TEST_F(FriendRelayBridge, TheMainPageRunsTheRelayAndTurnClientsUseItsTokens) {
  const nlohmann::json configure = {{"accountId", kAccount},
                                    {"enabled", true},
                                    {"maxBytesPerDay", 100000000},
                                    {"peers", {device(kFriendA, "a1", '1'), device(kFriendB, "b1", '2')}}};
  // The pop-out sends the very arguments that succeed from the main window next, so the window's
  // label is the one thing that can cause the refusal.
  auto answer = invoke("peerweave_friend_relay_configure", configure, "chat-popout-1");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"], "Peerweave direct connection unavailable");
  answer = invoke("peerweave_friend_relay_configure", configure, "main");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"], nlohmann::json({{"state", "active"}}));

  // The request id is 64 lowercase hex digits, and the expiry lies 100 seconds ahead, within the
  // 120 seconds the relay accepts.
  const nlohmann::json open = {{"accountId", kAccount},
                               {"requestId", std::string(64, 'f')},
                               {"devices", {device(kFriendA, "a1", '1'), device(kFriendB, "b1", '2')}},
                               {"expiresAt", fr::now_unix_ms() + 100000}};
  answer = invoke("peerweave_friend_relay_open", open, "main");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto& sides = answer["ok"];
  const auto port = (*relay_)->advertised_address()->port();
  EXPECT_EQ(sides["first"]["url"], "turn:203.0.114.7:" + std::to_string(port) + "?transport=udp");

  // The advertised address leads nowhere, so the clients are told by environment variable to send
  // to loopback instead. The tokens are JSON text full of double quotes, hence the single quotes
  // around each argument.
  const std::string command = "VORN_TURN_SERVER=127.0.0.1:" + std::to_string(port) + " " + VORN_TURN_CLIENTS +
                              " endpoints '" + sides["first"]["url"].get<std::string>() + "' '" +
                              sides["first"]["token"].get<std::string>() + "' '" +
                              sides["second"]["url"].get<std::string>() + "' '" +
                              sides["second"]["token"].get<std::string>() + "' audio 2>&1";
  std::string out;
  // If the command cannot be started, the output stays empty and the search for "exchanged" fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  EXPECT_NE(out.find("exchanged"), std::string::npos) << out;

  answer = invoke("peerweave_friend_relay_close", {{"accountId", kAccount}, {"requestId", std::string(64, 'f')}},
                  "main");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(answer["ok"].is_null());
  // The same request again, still unexpired, is refused because closing it has retired its id.
  answer = invoke("peerweave_friend_relay_open", open, "main");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"], "Peerweave friend relay unavailable");
}

} // namespace
} // namespace vorn
