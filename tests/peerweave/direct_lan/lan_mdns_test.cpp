// Our mDNS responder against python3-zeroconf in another network namespace
// (with_mdns_peer.sh): each sees the other's instance, and the peer hears our
// goodbye when the service stops.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "lan_fakes.h"
#include "peerweave/direct_lan/configure.h"
#include "peerweave/direct_lan/lan_service.h"
#include "peerweave/direct_lan/mdns_udp.h"

namespace vorn::peerweave {
namespace {

constexpr std::string_view kAccountA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kAccountB = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
const std::string kTagA(32, 'a');
const std::string kTagB(32, 'b');  // the peer's instance (with_mdns_peer.sh)

TEST(LanMdnsTest, ZeroconfPeerAndOurServiceFindEachOther) {
  const char* seen_path = std::getenv("VORN_LAN_PEER_SEEN");
  ASSERT_NE(seen_path, nullptr) << "run through with_mdns_peer.sh";
  core::Runtime runtime{core::RuntimeConfig{2}};
  DirectLayerState layer{{[](const std::optional<std::string>&, const std::map<DevicePair, PublicKey>&) {}, [] {},
                          [] {}, [] {}}};
  ASSERT_TRUE(layer.configure(
      {"main", std::string(kAccountA), "device-a", Mode::local, {}, {{std::string(kAccountB), "device-b"}}}));
  LanServiceSlot slot(LanContext{&layer, &runtime, [] { return make_udp_mdns_responder(); }});
  core::AsyncMutex lock;
  auto events = std::make_shared<testing::RecordingChannel>(1);
  auto started = runtime.spawn(lan_configure(
      slot, lock,
      LanConfigureArgs{"main", std::string(kAccountA), {{kTagB, kTagA, std::string(kAccountB), "device-b"}}, events}));
  auto result = started.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(result && *result && **result);

  ASSERT_TRUE(events->wait_for(1, std::chrono::seconds(30)));
  EXPECT_EQ(events->messages().front(), R"({"type":"found","tag":")" + kTagB + R"("})");

  const std::string ours = kTagA + "._vorn-pwv._tcp.local.";
  const auto peer_wrote = [&](const std::string& wanted) {
    for (int i = 0; i < 300; ++i) {
      std::ifstream in(seen_path);
      for (std::string line; std::getline(in, line);)
        if (line == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(peer_wrote(ours));

  // Stopping the service says goodbye, so the peer drops us at once rather
  // than when the records' two minutes run out.
  slot.stop(kAccountA);
  EXPECT_TRUE(peer_wrote("gone " + ours));
}

} // namespace
} // namespace vorn::peerweave
