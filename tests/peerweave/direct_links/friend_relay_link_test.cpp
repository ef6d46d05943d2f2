// A "friend-relay" link through our own friend relay: the relay (a TURN
// server) runs for a friend's account in this process, which sits in the
// client namespace of the network router_netns.sh builds, with a public
// address on its link. Both devices are given one side of the relay's
// session; the link uses relay candidates only and carries frames.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../direct/direct_test_support.h"
#include "kit_device.h"
#include "peerweave/direct_links/link_kit.h"
#include "peerweave/friend_relay/friend_relay.h"
#include "peerweave/friend_relay/relay_network.h"
#include "peerweave/direct_links/link_task.h"
#include "router_network.h"
#include "temp_dir.h"

namespace vorn::peerweave {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

// Empty until main fills it, so nothing may rely on it during static initialisation.
std::string g_tag;

std::string router_ns() { return "vornpm-r-" + g_tag; }

constexpr const char* kRelayAccount = "4f1c2d3e-0a1b-4c2d-8e3f-112233445566";

std::string run(const std::string& command) { return vorn::testing::run_merged(command); }

// The side's token is itself JSON text; its username and credential become the login for that
// side's server URL. Text that does not parse throws, which fails the running test.
IceService side_server(const friend_relay::SideToken& side) {
  const auto token = nlohmann::json::parse(side.token);
  return IceService{{side.url}, token["username"].get<std::string>(), token["credential"].get<std::string>()};
}

TEST(FriendRelayLink, TwoDevicesLinkThroughTheRelayWithRelayCandidatesOnly) {
  // Declared first so that it is destroyed last: the callbacks given to the relay below hold a
  // reference to it.
  vorn::testing::TempDir dir;
  // `ip` prints nothing when it succeeds, so any output, an error message included, ends the test
  // here.
  ASSERT_EQ(run("ip addr add 45.1.0.5/32 dev vc"), "");
  // Laid out like the power supply tree in Linux's sysfs, with one mains supply that is online, so
  // the outcome does not depend on the power state of the machine running the test.
  fs::create_directories(dir.path() / "power" / "AC");
  std::ofstream(dir.path() / "power" / "AC" / "type") << "Mains\n";
  std::ofstream(dir.path() / "power" / "AC" / "online") << "1\n";
  core::Runtime runtime(core::RuntimeConfig{2});
  friend_relay::FriendRelayDeps deps;
  deps.clock = std::make_shared<core::SteadyClock>();
  deps.unix_ms = friend_relay::now_unix_ms;
  deps.power_supply_root = dir.path() / "power";
  deps.app_data_dir = [&dir]() -> core::DirResult { return dir.path() / "data"; };
  deps.network = friend_relay::make_kernel_relay_network([&dir] { return std::optional(dir.path() / "leases"); });
  deps.runtime = &runtime;
  auto relay = friend_relay::FriendRelay::create(std::move(deps));

  // Seeds 1 and 2 must match those given to the KitDevice constructors below; otherwise the keys
  // admitted by the relay would not be the ones the devices use.
  const auto key_a = key_from(1).public_key();
  const auto key_b = key_from(2).public_key();
  const friend_relay::RelayDevice device_a{std::string(kAccountA), "device-a", core::to_lower_hex(key_a)};
  const friend_relay::RelayDevice device_b{std::string(kAccountB), "device-b", core::to_lower_hex(key_b)};
  friend_relay::AdmittedDevices admitted;
  admitted[{device_a.account, device_a.device}] = key_a;
  admitted[{device_b.account, device_b.device}] = key_b;
  relay->apply_policy(std::string(kRelayAccount), admitted);
  const friend_relay::ConfigureRequest configure{"main", kRelayAccount, true, 1'000'000'000, {device_a, device_b}};
  // The coroutine reads `relay` and `configure` from this closure, not from its own frame, so
  // `task` has to stay alive until get() returns.
  auto task = [relay, configure]()
      -> boost::asio::awaitable<std::optional<core::Expected<friend_relay::RelayStatus, std::string>>> {
    co_return co_await relay->configure(configure);
  };
  // The coroutine runs on the runtime's threads while this one blocks in get(). The leading `*`
  // strips the optional, leaving the Expected that the next line checks for an error before
  // comparing.
  auto status = *boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future).get();
  ASSERT_TRUE(status && *status == friend_relay::RelayStatus::active);
  // The session ends 100 seconds from now (100'000 ms), which leaves room for the waits below. The
  // sides are used in the order the devices are listed here: the first for a, the second for b.
  auto sides = relay->open({"main", kRelayAccount, std::string(64, 'c'), {device_a, device_b},
                            friend_relay::now_unix_ms() + 100'000});
  ASSERT_TRUE(sides) << sides.error();

  {
    // The inner block destroys both devices, whose destructors reset their links, before the relay
    // and its runtime are stopped.
    KitDevice a(kAccountA, "device-a", kAccountB, "device-b", 1, 2);
    KitDevice b(kAccountB, "device-b", kAccountA, "device-a", 2, 1);
    a.begin.kind = b.begin.kind = Route::friend_relay;
    a.begin.ice_servers = {side_server((*sides)[0])};
    b.begin.ice_servers = {side_server((*sides)[1])};

    auto offer = begin_direct_link(a.environment, a.begin);
    ASSERT_TRUE(offer) << offer.error();
    // Carrying an offer makes b the answering side; a's request has none, so a offers.
    b.begin.offer = offer->description;
    auto answer = begin_direct_link(b.environment, b.begin);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(apply_direct_answer(a.environment, "main", offer->id, answer->description));
    std::vector<std::string> lines;
    // A missing batch is not a failure, since the candidates may already be in the description.
    // The wait then ends after 10 seconds and the test goes on.
    if (auto batch = a.inbox.wait("candidates", 0, 10s)) {
      for (const auto& c : (*batch)["batch"]["candidates"]) lines.push_back(c["sdp"]);
      expect_carried(apply_direct_candidates(b.environment, "main", answer->id, batch_of(*batch)), *batch);
    }
    if (auto batch = b.inbox.wait("candidates", 0, 10s)) {
      for (const auto& c : (*batch)["batch"]["candidates"]) lines.push_back(c["sdp"]);
      expect_carried(apply_direct_candidates(a.environment, "main", offer->id, batch_of(*batch)), *batch);
    }
    ASSERT_TRUE(a.inbox.wait("ready"));
    ASSERT_TRUE(b.inbox.wait("ready"));
    // Only the relay's candidates were kept and announced.
    for (const auto& line : lines) {
      // The spaces on both sides make the match exact: an address ending in .50 instead of .5
      // would not pass.
      EXPECT_NE(line.find(" 45.1.0.5 "), std::string::npos) << line;
      EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
    }
    // The loop above passes trivially when no batch came, so this demands at least one relay
    // candidate, either trickled or in the offer.
    EXPECT_TRUE(!lines.empty() || offer->description.sdp.find(" typ relay") != std::string::npos);
    for (const auto* sdp : {&offer->description.sdp, &answer->description.sdp}) {
      EXPECT_EQ(sdp->find(" typ host"), std::string::npos) << *sdp;
      EXPECT_EQ(sdp->find(" typ srflx"), std::string::npos) << *sdp;
    }
    // Both devices' sides belong to a single session, so the count is one and not two.
    EXPECT_EQ(relay->session_count(), 1u);

    const std::vector<std::uint8_t> bytes(16'381, 0x42);
    ASSERT_TRUE(send_direct_payload(a.environment, "main", offer->id, bytes));
    auto packet = b.inbox.wait("packet");
    ASSERT_TRUE(packet);
    // The event carries the bytes as a JSON array; comparing the whole vector checks length and
    // content together.
    EXPECT_EQ((*packet)["bytes"].get<std::vector<std::uint8_t>>(), bytes);
    ASSERT_TRUE(close_direct_link(a.environment, "main", offer->id));
    // Only a closes, so this event shows that the close reached the other device.
    EXPECT_TRUE(b.inbox.wait("closed"));
  }
  // The relay holds a raw pointer to the runtime, so it stops first. The address its candidates
  // used is removed only after both are down.
  relay->stop();
  runtime.shutdown();
  run("ip addr del 45.1.0.5/32 dev vc");
}

} // namespace
} // namespace vorn::peerweave

int main(int argc, char** argv) {
  using vorn::peerweave::g_tag;
  // The process id keeps runs at the same time apart: process 4321 gets "df4321". It is set before
  // the tests are handed to the namespace runner, which takes the same tag.
  g_tag = "df" + std::to_string(::getpid());
  return vorn::testing::run_tests_in_router_client(argc, argv, VORN_ROUTER_NETNS, g_tag);
}
