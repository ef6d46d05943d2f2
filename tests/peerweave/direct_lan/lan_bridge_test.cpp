// The LAN road from the embedded page of a real shell window, the host
// running inside a test network namespace (with_mdns_peer.sh, its display and
// bus started in there too): the page sets the direct policy, configures the
// LAN service and sends, and the other device in the second namespace
// (mdns_peer.py as a device) is found, receives the frame and sends one back.

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_invoke_fixture.h"
#include "peerweave/direct/commands.h"
#include "peerweave/direct_lan/commands.h"

namespace vorn {
namespace {

using json = nlohmann::json;

constexpr const char* kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kPeerAccount = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
constexpr const char* kEndpoint = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kOurTag(32, 'a');
const std::string kPeerTag(32, 'b');  // the device of with_mdns_peer.sh

class LanBridge : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    testing::PageHostSetup setup;
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      ASSERT_TRUE(register_peerweave_direct_commands(bodies, PeerweaveDirectCommandDeps{}));
      ASSERT_TRUE(register_peerweave_direct_lan_commands(bodies, PeerweaveDirectLanCommandDeps{&runtime}));
    };
    start_page_host(setup);
  }
  static void TearDownTestSuite() { remove_page_host_files(); }
};

bool peer_wrote(const char* path, const std::string& wanted) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (line == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(LanBridge, ThePageFindsTheOtherDeviceSendsAndReceives) {
  const char* seen = std::getenv("VORN_LAN_PEER_SEEN");
  ASSERT_NE(seen, nullptr) << "run through with_mdns_peer.sh with VORN_LAN_PEER_MODE=device";
  const json policy = {{"accountId", kAccount},
                       {"localDeviceId", "desk-1"},
                       {"mode", "local"},
                       {"peers", json::array({{{"account", kPeerAccount}, {"device", "phone-1"}, {"endpoint", kEndpoint}}})},
                       {"lanPeers", json::array({json::array({kPeerAccount, "phone-1"})})}};
  ASSERT_EQ(invoke("peerweave_direct_configure", policy), (json{{"ok", nullptr}}));

  const json registrations = json::array(
      {{{"tag", kPeerTag}, {"localTag", kOurTag}, {"peerAccount", kPeerAccount}, {"peerDevice", "phone-1"}}});
  const auto configured = testing::call_in_page(
      page(), "window.__lan = [];"
              "const core = window.__VORN__.core;"
              "const events = new core.Channel(m => window.__lan.push(m));"
              "try { return { ok: await core.invoke('peerweave_direct_lan_configure', { accountId: '" +
                  std::string(kAccount) + "', registrations: " + registrations.dump() +
                  ", events }) }; } catch (e) { return { error: String(e) }; }");
  ASSERT_EQ(configured, (json{{"ok", nullptr}}));

  const auto wait_event = [&](const std::string& type) -> std::optional<json> {
    for (int i = 0; i < 300; ++i) {
      const auto events = testing::call_in_page(page(), "return window.__lan;");
      if (events) {
        for (const auto& e : *events)
          if (e.value("type", "") == type) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  };
  const auto found = wait_event("found");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (json{{"type", "found"}, {"tag", kPeerTag}}));

  // The page sends: the device receives the frame under our tag.
  const json bytes = json::array({104, 105, 0, 255});
  EXPECT_EQ(invoke("peerweave_direct_lan_send", {{"accountId", kAccount}, {"tag", kPeerTag}, {"bytes", bytes}}),
            (json{{"ok", nullptr}}));
  EXPECT_TRUE(peer_wrote(seen, "frame " + kOurTag + " 4 686900ff"));

  // The device found our instance and sent its frame: a "packet" for its tag.
  const auto packet = wait_event("packet");
  ASSERT_TRUE(packet);
  const std::string hello = "hello lan";
  EXPECT_EQ(*packet, (json{{"type", "packet"}, {"tag", kPeerTag}, {"bytes", json(std::vector<int>(hello.begin(), hello.end()))}}));

  // An empty list stops the service: the device hears the goodbye.
  const auto stopped = testing::call_in_page(
      page(), "const core = window.__VORN__.core;"
              "const events = new core.Channel(() => {});"
              "try { return { ok: await core.invoke('peerweave_direct_lan_configure', { accountId: '" +
                  std::string(kAccount) + "', registrations: [], events }) }; } catch (e) { return { error: String(e) }; }");
  EXPECT_EQ(stopped, (json{{"ok", nullptr}}));
  EXPECT_TRUE(peer_wrote(seen, "gone " + kOurTag + "._vorn-pwv._tcp.local."));
  EXPECT_EQ(invoke("peerweave_direct_lan_send", {{"accountId", kAccount}, {"tag", kPeerTag}, {"bytes", bytes}}),
            (json{{"error", "Peerweave LAN unavailable"}}));
}

} // namespace
} // namespace vorn
