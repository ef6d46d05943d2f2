// The mapped candidate of a "direct" link: the router mapping of its local
// host candidate, announced last in its batch as a "vornmap" srflx line, left
// out (its mapping ended) when it comes too late, and never asked for on the
// other routes.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../direct/direct_test_support.h"
#include "fake_link_peer.h"
#include "peerweave/direct_links/link_task.h"

namespace vorn::peerweave {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view kHostLine = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";

struct Router {
  std::atomic<int> asked{0};
  std::chrono::milliseconds delay{0};
  // Watches the hold of the last mapping: expired once the mapping ended.
  std::mutex mutex;
  std::weak_ptr<void> last_hold;
  std::atomic<bool> wanted_at_grant{false};

  LinkPortMapping mapping() {
    LinkPortMapping m;
    m.host_address = [] { return std::optional<Ipv4>(Ipv4{192, 168, 1, 20}); };
    m.map = [this](std::function<bool()> still_wanted, const Ipv4& address,
                   std::uint16_t port) -> std::optional<LinkMappedPort> {
      ++asked;
      EXPECT_EQ(address, (Ipv4{192, 168, 1, 20}));
      EXPECT_EQ(port, 50000);
      std::this_thread::sleep_for(delay);
      wanted_at_grant = still_wanted();
      LinkMappedPort mapped{Ipv4{93, 184, 216, 34}, 40000, [] { return true; }, std::make_shared<int>(7)};
      std::lock_guard lock(mutex);
      last_hold = mapped.hold;
      return mapped;
    };
    return m;
  }
};

class LinkMappingTest : public ::testing::Test {
 protected:
  LinkMappingTest() : layer({}) {
    peers.script.sdp = data_channel_sdp();
    peers.script.gathering_complete = false;
    peers.script.gathered = {{"0", 0, std::string(kHostLine)}};
    environment.layer = &layer;
    environment.peers = &peers;
    environment.endpoint_key = [](std::string_view, std::string_view) -> SignalResult<SigningKey> {
      return key_from(1);
    };
    environment.runtime = &runtime;
    environment.port_mapping = router.mapping();
    environment.mapped_wait = 2s;
    environment.lan_route = [](std::string_view, const LinkIdentity&) { return true; };
    environment.lan_description = [](std::string_view, const LinkIdentity&,
                                     const media_bindings::SessionDescription& d,
                                     bool) -> SignalResult<media_bindings::SessionDescription> { return d; };
    DirectConfigureRequest configure{"main", std::string(kAccountA), "device-a", Mode::fallback,
                                     {{std::string(kAccountB), "device-b",
                                       core::to_lower_hex(key_from(2).public_key())}},
                                     {}};
    EXPECT_TRUE(layer.configure(configure));
  }

  BeginRequest request(Route route, int session) {
    BeginRequest r;
    r.window = "main";
    r.account_id = std::string(kAccountA);
    r.peer_account = std::string(kAccountB);
    r.peer_device = "device-b";
    r.session_id = core::to_lower_hex(std::string(32, static_cast<char>(session)));
    r.kind = route;
    if (route == Route::friend_relay) {
      r.ice_servers = {{{"turn:93.184.216.40:3478?transport=udp"}, "user", "secret"}};
    }
    r.events = [this](const std::string& text) {
      const auto event = nlohmann::ordered_json::parse(text);
      std::lock_guard lock(mutex);
      if (event["type"] == "candidates") batches.push_back(event["batch"]);
      return true;
    };
    return r;
  }

  std::optional<nlohmann::ordered_json> wait_batch(std::chrono::seconds limit = 15s) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      {
        std::lock_guard lock(mutex);
        if (!batches.empty()) return batches.front();
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Declared first: it outlives the links and their tasks.
  core::Runtime runtime{core::RuntimeConfig{2}};
  DirectLayerState layer;
  testing::FakeLinkPeers peers;
  Router router;
  LinkEnvironment environment;
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> batches;
};

TEST_F(LinkMappingTest, ADirectLinkAnnouncesItsMappedCandidateLastAndKeepsTheMapping) {
  auto begun = begin_direct_link(environment, request(Route::direct, 1));
  ASSERT_TRUE(begun) << begun.error();
  auto batch = wait_batch();
  ASSERT_TRUE(batch);
  // The host candidate went out in the description; the batch has only what came after.
  EXPECT_NE(begun->description.sdp.find(std::string("a=") + std::string(kHostLine)), std::string::npos);
  const auto& candidates = (*batch)["candidates"];
  ASSERT_EQ(candidates.size(), 1u) << batch->dump();
  // Priority: 100 in the top byte over the host candidate's low 24 bits.
  EXPECT_EQ(candidates[0]["sdp"],
            "candidate:vornmap 1 udp 1686052607 93.184.216.34 40000 typ srflx raddr 192.168.1.20 rport 50000");
  EXPECT_EQ(candidates[0]["sdpMid"], "0");
  EXPECT_TRUE(router.wanted_at_grant.load());
  // The link holds the mapping for its lifetime; closing it ends the mapping.
  {
    std::lock_guard lock(router.mutex);
    EXPECT_FALSE(router.last_hold.expired());
  }
  layer.remove_direct_link(begun->id);
  std::lock_guard lock(router.mutex);
  EXPECT_TRUE(router.last_hold.expired());
}

TEST_F(LinkMappingTest, AMappedCandidateAfterTheWaitIsLeftOutAndItsMappingEnds) {
  environment.mapped_wait = 300ms;
  router.delay = 1500ms;
  auto begun = begin_direct_link(environment, request(Route::direct, 2));
  ASSERT_TRUE(begun) << begun.error();
  auto batch = wait_batch();
  ASSERT_TRUE(batch);
  // Nothing after the description's host candidate: the batch is empty.
  EXPECT_EQ((*batch)["candidates"].size(), 0u) << batch->dump();
  // The router answers after the batch went out.
  std::this_thread::sleep_for(2s);
  std::lock_guard lock(router.mutex);
  EXPECT_EQ(router.asked.load(), 1);
  // The batch stopped waiting: the mapping was no longer wanted and ended at once.
  EXPECT_FALSE(router.wanted_at_grant.load());
  EXPECT_TRUE(router.last_hold.expired());
}

TEST_F(LinkMappingTest, OtherRoutesAndMirrorLinksAskForNoMapping) {
  for (const auto route : {Route::lan, Route::friend_relay}) {
    auto begun = begin_direct_link(environment, request(route, route == Route::lan ? 3 : 4));
    ASSERT_TRUE(begun) << route_name(route) << " " << begun.error();
  }
  // A mirror link runs on the route "direct" but between two postings of a room.
  const AdmittedMirror admitted{std::string(32, 'a'), std::string(32, 'b'), std::string(64, '1'),
                                std::string(64, '2'), core::to_lower_hex(key_from(2).public_key())};
  ASSERT_TRUE(layer.mirrors_configure({"main", std::string(kAccountA), "device-a", {admitted}}));
  auto mirrored = request(Route::direct, 5);
  mirrored.mirror = admitted.scope();
  mirrored.peer_account = admitted.peerPosting;
  mirrored.peer_device = *room_digest(admitted.scope());
  auto begun = begin_direct_link(environment, mirrored);
  ASSERT_TRUE(begun) << begun.error();
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(router.asked.load(), 0);
  std::lock_guard lock(mutex);
  for (const auto& batch : batches) {
    for (const auto& candidate : batch["candidates"]) {
      EXPECT_EQ(candidate["sdp"].get<std::string>().find("vornmap"), std::string::npos);
    }
  }
}

} // namespace
} // namespace vorn::peerweave
