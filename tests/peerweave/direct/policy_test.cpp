// The direct policy: configure, mirrors, reset, the link registry and the
// small checks other parts ask of it, on a layer whose neighbours record
// what they were told.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "direct_test_support.h"
#include "peerweave/direct/direct_layer.h"

namespace vorn::peerweave {
namespace {

using namespace testing;

constexpr std::string_view kAccountC = "cccccccc-dddd-4eee-8fff-000000000000";
const std::string kRoom = "0123456789abcdef0123456789abcdef";
const std::string kGeneration = "fedcba9876543210fedcba9876543210";

struct Neighbours {
  std::vector<std::optional<std::string>> relay_policies;
  int relay_stops = 0;
  int lan_rechecks = 0;
  int call_closes = 0;

  DirectLayerHooks hooks() {
    return {[this](const std::optional<std::string>& account, const std::map<DevicePair, PublicKey>&) {
              relay_policies.push_back(account);
            },
            [this] { ++relay_stops; }, [this] { ++lan_rechecks; }, [this] { ++call_closes; }};
  }
};

std::string endpoint_of(int seed) { return core::to_lower_hex(key_from(seed).public_key()); }

AdmittedDevice peer(std::string device, int seed, std::string_view account = kAccountB) {
  return {std::string(account), std::move(device), endpoint_of(seed)};
}

DirectConfigureRequest request(Mode mode, std::vector<AdmittedDevice> peers = {peer("device-b", 2)},
                               std::string local_device = "device-a") {
  return {"main", std::string(kAccountA), std::move(local_device), mode, std::move(peers), {}};
}

MirrorScope scope(char local = '1', char peer_posting = '2') {
  return {kRoom, kGeneration, std::string(64, local), std::string(64, peer_posting)};
}

AdmittedMirror mirror(char local = '1', char peer_posting = '2', int seed = 5) {
  auto s = scope(local, peer_posting);
  return {s.room, s.generation, s.localPosting, s.peerPosting, endpoint_of(seed)};
}

struct TestLink {
  std::shared_ptr<DirectLink> link = std::make_shared<DirectLink>();
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<int> transport_closes = std::make_shared<int>(0);
};

TestLink make_link(std::string id, std::string peer_device, int seed, Route route = Route::direct) {
  TestLink t;
  t.link->id = std::move(id);
  t.link->account_id = std::string(kAccountA);
  t.link->identity = {std::string(kAccountA), "device-a", std::string(kAccountB), std::move(peer_device), "s", route};
  t.link->peer_key = key_from(seed).public_key();
  t.link->events = [events = t.events](const std::string& text) {
    const auto event = nlohmann::ordered_json::parse(text);
    events->push_back(event.dump());
    return true;
  };
  t.link->close_transport = [closes = t.transport_closes] { ++*closes; };
  return t;
}

class DirectPolicyTest : public ::testing::Test {
 protected:
  Neighbours neighbours;
  DirectLayerState layer{neighbours.hooks(), "vorn.example"};
};

TEST_F(DirectPolicyTest, OnlyTheMainWindowChangesThePolicy) {
  auto r = request(Mode::fallback);
  r.window = "chat-popout-1";
  auto refused = layer.configure(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDirectUnavailable);
  EXPECT_EQ(layer.generation(), 0u);
  EXPECT_FALSE(layer.lan_allowed(kAccountA));
  MirrorsConfigureRequest mirrors{"studio", std::string(kAccountA), "device-a", {}};
  EXPECT_FALSE(layer.mirrors_configure(mirrors));
}

TEST_F(DirectPolicyTest, StopChecksOnlyTheAccount) {
  ASSERT_TRUE(layer.configure(request(Mode::fallback)));
  auto stop = request(Mode::stop, {}, "not a device id!");
  ASSERT_TRUE(layer.configure(stop));
  EXPECT_FALSE(layer.lan_allowed(kAccountA));
  EXPECT_EQ(neighbours.relay_stops, 1);
  stop.account_id = "not-an-account";
  auto bad = layer.configure(stop);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid account id");
}

TEST_F(DirectPolicyTest, TheSameRequestTwiceChangesNothing) {
  ASSERT_TRUE(layer.configure(request(Mode::fallback)));
  auto link = make_link("l1", "device-b", 2);
  ASSERT_TRUE(layer.insert_direct_link(link.link));
  auto generation = layer.generation();
  auto calls = neighbours.call_closes;
  ASSERT_TRUE(layer.configure(request(Mode::fallback)));
  EXPECT_EQ(layer.generation(), generation);
  EXPECT_EQ(neighbours.call_closes, calls);
  EXPECT_TRUE(link.events->empty());
  EXPECT_TRUE(layer.lookup_direct_link("main", "l1"));
}

TEST_F(DirectPolicyTest, CountersAndMirrorsFollowWhatChanged) {
  ASSERT_TRUE(layer.configure(request(Mode::fallback)));
  auto g0 = layer.generation();
  auto e0 = layer.epoch();
  EXPECT_EQ(e0, 1u);  // a policy where there was none
  ASSERT_TRUE(layer.mirrors_configure({"main", std::string(kAccountA), "device-a", {mirror()}}));
  auto mirror_count = [&] { return layer.with_policy([](auto*, const AdmittedMirrors& m) { return m.size(); }); };
  ASSERT_EQ(mirror_count(), 1u);

  ASSERT_TRUE(layer.configure(request(Mode::dark)));
  EXPECT_EQ(layer.generation(), g0 + 1);
  EXPECT_EQ(layer.epoch(), e0);
  EXPECT_EQ(mirror_count(), 1u);

  ASSERT_TRUE(layer.configure(request(Mode::dark, {peer("device-b", 2)}, "device-z")));
  EXPECT_EQ(layer.generation(), g0 + 2);
  EXPECT_EQ(layer.epoch(), e0 + 1);
  EXPECT_EQ(mirror_count(), 0u);

  ASSERT_TRUE(layer.mirrors_configure({"main", std::string(kAccountA), "device-z", {mirror()}}));
  ASSERT_TRUE(layer.configure(request(Mode::local, {peer("device-b", 2)}, "device-z")));
  EXPECT_EQ(mirror_count(), 0u);
  ASSERT_FALSE(neighbours.relay_policies.empty());
  EXPECT_EQ(neighbours.relay_policies.back(), std::nullopt);  // the relay serves nobody
  EXPECT_EQ(neighbours.relay_policies.front(), std::string(kAccountA));
  EXPECT_TRUE(layer.lan_allowed(kAccountA));
  EXPECT_GE(neighbours.lan_rechecks, 4);
}

TEST_F(DirectPolicyTest, RefusedEntriesLeaveTheStateAlone) {
  ASSERT_TRUE(layer.configure(request(Mode::fallback)));
  auto generation = layer.generation();
  auto upper = peer("device-b", 2);
  for (char& c : upper.endpoint) c = static_cast<char>(std::toupper(c));
  std::vector<AdmittedDevice> too_many;
  for (int i = 0; i < 2'049; ++i) too_many.push_back(peer("d" + std::to_string(i), 2));
  auto small_order = peer("device-b", 2);
  small_order.endpoint = "0100000000000000000000000000000000000000000000000000000000000000";
  struct Case {
    std::string name;
    DirectConfigureRequest request;
    std::string error;
  };
  auto lan_self = request(Mode::fallback);
  lan_self.lan_peers = {{std::string(kAccountA), "device-a"}};
  auto lan_twice = request(Mode::fallback);
  lan_twice.lan_peers = {{std::string(kAccountB), "x"}, {std::string(kAccountB), "x"}};
  auto lan_bad_account = request(Mode::fallback);
  lan_bad_account.lan_peers = {{"B", "x"}};
  const std::vector<Case> cases = {
      {"upper-case endpoint", request(Mode::fallback, {upper}), std::string(kInvalidDirectSignal)},
      {"short endpoint", request(Mode::fallback, {{std::string(kAccountB), "b", "abcd"}}),
       std::string(kInvalidDirectSignal)},
      {"self", request(Mode::fallback, {peer("device-a", 2, kAccountA)}), std::string(kDirectUnavailable)},
      {"twice", request(Mode::fallback, {peer("x", 2), peer("x", 3)}), std::string(kDirectUnavailable)},
      {"2,049 peers", request(Mode::fallback, too_many), std::string(kDirectUnavailable)},
      {"small-order key", request(Mode::fallback, {small_order}), std::string(kDirectUnavailable)},
      {"bad device", request(Mode::fallback, {peer("a b", 2)}), std::string(kDirectUnavailable)},
      {"bad account", request(Mode::fallback, {peer("x", 2, "B")}), "Invalid account id"},
      {"bad local device", request(Mode::fallback, {}, ""), std::string(kDirectUnavailable)},
      {"LAN self", lan_self, std::string(kDirectUnavailable)},
      {"LAN twice", lan_twice, std::string(kDirectUnavailable)},
      {"LAN bad account", lan_bad_account, "Invalid account id"},
  };
  for (const auto& c : cases) {
    auto result = layer.configure(c.request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  EXPECT_EQ(layer.generation(), generation);
  std::vector<AdmittedDevice> most;
  for (int i = 0; i < 2'048; ++i) most.push_back(peer("d" + std::to_string(i), 2));
  EXPECT_TRUE(layer.configure(request(Mode::fallback, most)));
}

TEST_F(DirectPolicyTest, RemovingAPeerClosesExactlyItsLinks) {
  ASSERT_TRUE(layer.configure(request(Mode::fallback, {peer("device-b", 2), peer("device-c", 3)})));
  auto b1 = make_link("b1", "device-b", 2);
  auto b2 = make_link("b2", "device-b", 2);
  auto c1 = make_link("c1", "device-c", 3);
  for (auto* t : {&b1, &b2, &c1}) ASSERT_TRUE(layer.insert_direct_link(t->link));
  auto calls = neighbours.call_closes;
  ASSERT_TRUE(layer.configure(request(Mode::fallback, {peer("device-c", 3)})));
  EXPECT_EQ(neighbours.call_closes, calls + 1);
  for (auto* t : {&b1, &b2}) {
    ASSERT_EQ(t->events->size(), 1u);
    EXPECT_EQ(t->events->front(), R"({"type":"closed","id":")" + t->link->id + "\"}");
    EXPECT_EQ(*t->transport_closes, 1);
    EXPECT_FALSE(t->link->alive.load());
  }
  EXPECT_TRUE(c1.events->empty());
  EXPECT_TRUE(layer.lookup_direct_link("main", "c1"));
  EXPECT_FALSE(layer.lookup_direct_link("main", "b1"));
  EXPECT_FALSE(layer.lookup_direct_link("chat-popout-1", "c1"));
  // A new key for the peer refuses its link as well.
  ASSERT_TRUE(layer.configure(request(Mode::fallback, {peer("device-c", 4)})));
  EXPECT_EQ(c1.events->size(), 1u);
  EXPECT_EQ(layer.link_count(), 0u);
}

TEST_F(DirectPolicyTest, LocalModeKeepsOnlyLanLinks) {
  ASSERT_TRUE(layer.configure(request(Mode::fallback)));
  auto direct = make_link("d", "device-b", 2);
  auto lan = make_link("l", "device-b", 2, Route::lan);
  ASSERT_TRUE(layer.insert_direct_link(direct.link));
  ASSERT_TRUE(layer.insert_direct_link(lan.link));
  ASSERT_TRUE(layer.configure(request(Mode::local)));
  EXPECT_EQ(direct.events->size(), 1u);
  EXPECT_TRUE(lan.events->empty());
  EXPECT_FALSE(layer.lookup_admitted_peer(kAccountA, kAccountB, "device-b"));
  layer.remove_direct_link("l");
  EXPECT_EQ(lan.events->size(), 1u);
  layer.remove_direct_link("l");
  EXPECT_EQ(lan.events->size(), 1u);
}

TEST_F(DirectPolicyTest, MirrorsNeedTheSameDeviceAndARouteMode) {
  EXPECT_TRUE(layer.mirrors_configure({"main", std::string(kAccountA), "device-a", {}}));
  EXPECT_FALSE(layer.mirrors_configure({"main", std::string(kAccountA), "device-a", {mirror()}}));
  ASSERT_TRUE(layer.configure(request(Mode::local)));
  auto local = layer.mirrors_configure({"main", std::string(kAccountA), "device-a", {mirror()}});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), kDirectUnavailable);
  ASSERT_TRUE(layer.configure(request(Mode::fallback)));
  EXPECT_FALSE(layer.mirrors_configure({"main", std::string(kAccountA), "device-other", {mirror()}}));
  ASSERT_TRUE(layer.mirrors_configure({"main", std::string(kAccountA), "device-a", {mirror()}}));

  struct Case {
    std::string name;
    AdmittedMirror mirror;
    std::string error;
  };
  auto upper_room = mirror();
  upper_room.room = std::string(32, 'A');
  auto upper_endpoint = mirror();
  for (char& c : upper_endpoint.endpoint) c = static_cast<char>(std::toupper(c));
  auto small_order = mirror();
  small_order.endpoint = "0000000000000000000000000000000000000000000000000000000000000000";
  const std::vector<Case> cases = {
      {"same postings", mirror('1', '1'), std::string(kDirectUnavailable)},
      {"upper-case room", upper_room, std::string(kInvalidDirectSignal)},
      {"upper-case endpoint", upper_endpoint, std::string(kInvalidDirectSignal)},
      {"small-order key", small_order, std::string(kDirectUnavailable)},
  };
  for (const auto& c : cases) {
    auto result = layer.mirrors_configure({"main", std::string(kAccountA), "device-a", {c.mirror}});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  EXPECT_FALSE(layer.mirrors_configure({"main", std::string(kAccountA), "device-a", {mirror(), mirror()}}));
  std::vector<AdmittedMirror> too_many;
  for (int i = 0; i < 129; ++i) {
    auto m = mirror();
    m.peerPosting = core::to_lower_hex(key_from(i).public_key());
    too_many.push_back(m);
  }
  EXPECT_FALSE(layer.mirrors_configure({"main", std::string(kAccountA), "device-a", too_many}));
  too_many.pop_back();
  EXPECT_TRUE(layer.mirrors_configure({"main", std::string(kAccountA), "device-a", too_many}));
}

TEST_F(DirectPolicyTest, MirrorLinksFollowTheirAdmittedKey) {
  ASSERT_TRUE(layer.configure(request(Mode::fallback)));
  ASSERT_TRUE(layer.mirrors_configure({"main", std::string(kAccountA), "device-a", {mirror('1', '2', 5)}}));
  auto t = make_link("m", "unused", 5);
  t.link->mirror = scope();
  t.link->identity = *mirror_link_identity(scope(), "s");
  ASSERT_TRUE(layer.insert_direct_link(t.link));
  EXPECT_TRUE(layer.lookup_direct_link("main", "m"));
  ASSERT_TRUE(layer.mirrors_configure({"main", std::string(kAccountA), "device-a", {mirror('1', '2', 6)}}));
  EXPECT_EQ(t.events->size(), 1u);
  EXPECT_FALSE(layer.lookup_direct_link("main", "m"));
}

TEST_F(DirectPolicyTest, ResetServesOnlyItsAccount) {
  ASSERT_TRUE(layer.configure(request(Mode::fallback)));
  auto link = make_link("l1", "device-b", 2);
  ASSERT_TRUE(layer.insert_direct_link(link.link));
  auto generation = layer.generation();
  layer.reset_account_links(kAccountC);
  EXPECT_EQ(layer.generation(), generation);
  EXPECT_TRUE(layer.lan_allowed(kAccountA));
  EXPECT_EQ(neighbours.relay_stops, 0);
  layer.reset_account_links(std::nullopt);
  EXPECT_EQ(layer.generation(), generation + 1);
  EXPECT_FALSE(layer.lan_allowed(kAccountA));
  EXPECT_EQ(neighbours.relay_stops, 1);
  EXPECT_EQ(link.events->size(), 1u);
  EXPECT_EQ(layer.link_count(), 0u);
}

TEST_F(DirectPolicyTest, AdmittedPeersAndLanPeers) {
  auto r = request(Mode::dark);
  r.lan_peers = {{std::string(kAccountB), "device-b"}};
  ASSERT_TRUE(layer.configure(r));
  auto found = layer.lookup_admitted_peer(kAccountA, kAccountB, "device-b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->local_device_id, "device-a");
  EXPECT_EQ(found->key, key_from(2).public_key());
  EXPECT_FALSE(layer.lookup_admitted_peer(kAccountA, kAccountB, "device-x"));
  EXPECT_FALSE(layer.lookup_admitted_peer(kAccountC, kAccountB, "device-b"));
  EXPECT_FALSE(layer.lan_allowed(kAccountC));
  layer.with_policy([](const DirectPolicy* policy, const AdmittedMirrors&) {
    ASSERT_NE(policy, nullptr);
    EXPECT_TRUE(lan_peer_admitted(*policy, kAccountB, "device-b"));
    EXPECT_FALSE(lan_peer_admitted(*policy, kAccountB, "device-c"));
  });
}

TEST(DirectRules, LinkEventsKeepTheirMemberOrder) {
  const std::uint8_t bytes[] = {0, 7, 255};
  EXPECT_EQ(ready_link_event("l", "aa", "bb").dump(),
            R"({"type":"ready","id":"l","localFingerprint":"aa","remoteFingerprint":"bb"})");
  EXPECT_EQ(packet_link_event("l", bytes), R"({"type":"packet","id":"l","bytes":[0,7,255]})");
  const CandidateBatch batch{{{"candidate:1 1 udp 1 10.0.0.5 9 typ host", "0", 2}}, "ff"};
  EXPECT_EQ(candidates_link_event("l", batch).dump(),
            R"({"type":"candidates","id":"l","batch":{"candidates":[{"sdp":"candidate:1 1 udp 1 10.0.0.5 9 typ host",)"
            R"("sdpMid":"0","sdpMLineIndex":2}],"signature":"ff"}})");
  EXPECT_EQ(closed_link_event("l").dump(), R"({"type":"closed","id":"l"})");
}

// The page has always read "packet" as the JSON tree dumped it; the text now
// written straight from the bytes must be that text to the byte.
TEST(DirectRules, PacketEventTextIsTheTreeDumpToTheByte) {
  std::vector<std::uint8_t> every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::vector<std::uint8_t>> payloads = {{}, {0}, {1}, {9}, {10}, {99}, {100}, {255}, every};
  const std::vector<std::string> ids = {"0123456789abcdef0123456789abcdef", "q\"uote\\back\nline\x01"};
  for (const auto& id : ids) {
    for (const auto& payload : payloads) {
      nlohmann::ordered_json tree;
      tree["type"] = "packet";
      tree["id"] = id;
      tree["bytes"] = payload;
      EXPECT_EQ(packet_link_event(id, payload), tree.dump()) << payload.size() << " bytes";
    }
  }
}

TEST(DirectRules, RoomDigestAndMirrorIdentity) {
  auto digest = room_digest(scope());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "0b827cf9a2d902eef9b0b5304e6ea479c48935ed65d40e222592f1a654205018");
  auto id = mirror_link_identity(scope(), "sess");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->local_account, std::string(64, '1'));
  EXPECT_EQ(id->peer_account, std::string(64, '2'));
  EXPECT_EQ(id->local_device, *digest);
  EXPECT_EQ(id->peer_device, *digest);
  EXPECT_EQ(id->route, Route::direct);
}

TEST(DirectRules, HostCandidateOnAddress) {
  const Ipv4 address{10, 0, 0, 5};
  auto match = host_candidate_on_address("candidate:1 1 UDP 2122260223 10.0.0.5 54321 typ host", address);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->port, 54321);
  EXPECT_EQ(match->priority, (100u << 24) | (2122260223u & 0xffffffu));
  for (const auto* text : {"candidate:1 2 udp 2122260223 10.0.0.5 54321 typ host",
                           "candidate:1 1 tcp 2122260223 10.0.0.5 54321 typ host",
                           "candidate:1 1 udp 2122260223 10.0.0.6 54321 typ host",
                           "candidate:1 1 udp 2122260223 10.0.0.5 0 typ host",
                           "candidate:1 1 udp 2122260223 10.0.0.5 54321 typ srflx",
                           "candidate:1 1 udp 4294967296 10.0.0.5 54321 typ host"}) {
    EXPECT_FALSE(host_candidate_on_address(text, address)) << text;
  }
}

TEST(DirectRules, RtcConfigurationServers) {
  Neighbours neighbours;
  const DirectLayerState layer(neighbours.hooks(), "vorn.example");
  auto stun = [](std::string url) { return IceService{{std::move(url)}, std::nullopt, std::nullopt}; };
  auto turn = [](std::string url) { return IceService{{std::move(url)}, "user", "secret"}; };
  struct Case {
    std::string name;
    Route route;
    std::vector<IceService> servers;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"stun 192.0.2.10:3478 direct", Route::direct, {stun("stun:192.0.2.10:3478")}, true},
      {"nine servers", Route::direct, std::vector<IceService>(9, stun("stun:192.0.2.10:3478")), false},
      {"eight servers", Route::direct, std::vector<IceService>(8, stun("stun:192.0.2.10:3478")), true},
      {"turn without credentials", Route::direct, {stun("turn:192.0.2.10:3478")}, false},
      {"turn with credentials", Route::direct, {turn("turn:turn.example.net:3478?transport=tcp")}, true},
      {"localhost", Route::direct, {stun("stun:localhost:3478")}, false},
      {"LOCALHOST.", Route::direct, {stun("stun:LOCALHOST.:3478")}, false},
      {"the service", Route::direct, {stun("stun:vorn.example")}, false},
      {"under the service", Route::direct, {stun("stun:turn.Vorn.Example:3478")}, false},
      {"loopback", Route::direct, {stun("stun:127.0.0.1:3478")}, false},
      {"mapped loopback", Route::direct, {stun("stun:[::ffff:127.0.0.1]:3478")}, false},
      {"mapped zero", Route::direct, {stun("stun:[::ffff:0.0.0.0]:3478")}, false},
      {"mapped multicast", Route::direct, {stun("stun:[::ffff:224.0.0.1]")}, false},
      {"short loopback", Route::direct, {stun("stun:127.1:3478")}, false},
      {"numeric loopback", Route::direct, {stun("stun:2130706433:3478")}, false},
      {"zero", Route::direct, {stun("stun:0.0.0.0:3478")}, false},
      {"multicast", Route::direct, {stun("stun:239.1.1.1:3478")}, false},
      {"v6 loopback", Route::direct, {stun("stun:[::1]:3478")}, false},
      {"v6 multicast", Route::direct, {stun("stun:[ff02::1]:3478")}, false},
      {"v6 public", Route::direct, {stun("stun:[2001:4860::8888]:3478")}, true},
      {"user info", Route::direct, {stun("stun:u@192.0.2.10:3478")}, false},
      {"a path", Route::direct, {stun("stun:192.0.2.10:3478/x")}, false},
      {"a bare slash", Route::direct, {stun("stun:192.0.2.10:3478/")}, true},
      {"a fragment", Route::direct, {stun("stun:192.0.2.10:3478#x")}, false},
      {"another query", Route::direct, {stun("stun:192.0.2.10:3478?transport=sctp")}, false},
      {"a port too large", Route::direct, {stun("stun:192.0.2.10:65536")}, false},
      {"another scheme", Route::direct, {stun("http:192.0.2.10:3478")}, false},
      {"empty rest", Route::direct, {stun("stun:")}, false},
      {"no urls", Route::direct, {IceService{}}, false},
      {"five urls", Route::direct, {IceService{std::vector<std::string>(5, "stun:192.0.2.10"), {}, {}}}, false},
      {"a long user name", Route::direct, {IceService{{"stun:192.0.2.10"}, std::string(513, 'u'), {}}}, false},
      {"any server on lan", Route::lan, {stun("stun:192.0.2.10:3478")}, false},
      {"no server on lan", Route::lan, {}, true},
      {"relay to a public address", Route::friend_relay, {turn("turn:203.0.114.7:3478")}, true},
      {"relay to documentation", Route::friend_relay, {turn("turn:198.51.100.7:3478")}, false},
      {"relay over tcp", Route::friend_relay, {turn("turn:203.0.114.7:3478?transport=tcp")}, false},
      {"relay over udp", Route::friend_relay, {turn("turn:203.0.114.7:3478?transport=udp")}, true},
      {"relay by name", Route::friend_relay, {turn("turn:relay.example.net:3478")}, false},
      {"relay turns", Route::friend_relay, {turn("turns:203.0.114.7:3478")}, false},
      {"relay without credentials", Route::friend_relay, {stun("turn:203.0.114.7:3478")}, false},
      {"relay to private", Route::friend_relay, {turn("turn:10.1.2.3:3478")}, false},
      {"relay to CGN", Route::friend_relay, {turn("turn:100.64.1.1:3478")}, false},
      {"relay to v6 global", Route::friend_relay, {turn("turn:[2a00:1450::1]:3478")}, true},
      {"relay to v6 documentation", Route::friend_relay, {turn("turn:[2001:db8::1]:3478")}, false},
      {"relay to v6 unique local", Route::friend_relay, {turn("turn:[fd00::1]:3478")}, false},
      {"relay to mapped private", Route::friend_relay, {turn("turn:[::ffff:10.1.2.3]:3478")}, false},
      {"two relays", Route::friend_relay, {turn("turn:203.0.114.7"), turn("turn:203.0.114.8")}, false},
      {"no relay", Route::friend_relay, {}, false},
  };
  for (const auto& c : cases) {
    auto config = layer.build_rtc_configuration(c.route, c.servers);
    EXPECT_EQ(config.has_value(), c.ok) << c.name;
    if (!config) {
      EXPECT_EQ(config.error(), kDirectUnavailable) << c.name;
    }
  }
  // The kit gets canonical hosts, and relayed candidates only on the relay route.
  auto mapped = layer.build_rtc_configuration(Route::direct, {stun("stun:[::FFFF:192.0.2.10]:03478")});
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->ice_servers.at(0).urls.at(0), "stun:192.0.2.10:3478");
  EXPECT_EQ(mapped->ice_transport_type, 3);
  auto relay = layer.build_rtc_configuration(Route::friend_relay, {turn("turn:203.0.114.7:3478")});
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->ice_transport_type, 1);
  EXPECT_EQ(relay->ice_servers.at(0).username, "user");
  EXPECT_EQ(relay->ice_servers.at(0).password, "secret");
}

} // namespace
} // namespace vorn::peerweave
