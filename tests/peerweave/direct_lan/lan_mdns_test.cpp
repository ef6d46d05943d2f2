// Our mDNS responder against python3-zeroconf in another network namespace
// (with_mdns_peer.sh): each sees the other's instance, and the peer hears our
// goodbye when the service stops; over IPv6 alone the same holds, a name the
// network already uses is never claimed, and host names resolve to the
// addresses with the interface they were seen on.

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <mutex>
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
const std::string kTagC(32, 'c');  // the IPv6-only peer's instance
const std::string kTagD(32, 'd');

// Whether the file at `path` gets the line `wanted` within 30 s.
bool file_gets_line(const char* path, const std::string& wanted) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (line == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Waits until `interface` has a link-local IPv6 address past its duplicate check.
bool wait_link_local(const std::string& interface) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream table("/proc/net/if_inet6");
    std::string address, index, prefix, scope, flags, name;
    while (table >> address >> index >> prefix >> scope >> flags >> name) {
      if (name == interface && scope == "20" && (std::stoul(flags, nullptr, 16) & 0x40) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

template <typename Event>
class Recorder {
 public:
  std::function<void(Event)> sink() {
    return [this](Event event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait(const std::function<bool(const Event&)>& wanted, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& event : events())
        if (wanted(event)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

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

  // The peer's host name resolves through the service for a LAN route, in
  // any letter case; a name nobody holds gives nothing once 400 ms are up.
  auto route = prepare_lan_route(slot, kAccountA, {std::string(kAccountA), "device-a", std::string(kAccountB),
                                                   "device-b", "session-1", Route::lan});
  ASSERT_TRUE(route);
  std::string upper_host(32, 'B');
  auto resolving = runtime.spawn(resolve_lan_host(route.value(), upper_host + ".local.", 4555));
  auto address = resolving.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(address && *address && **address);
  EXPECT_EQ((**address)->address().to_string(), "10.77.0.20");
  EXPECT_EQ((**address)->port(), 4555);
  auto nobody = runtime.spawn(resolve_lan_host(route.value(), std::string(32, 'f') + ".local.", 4555));
  auto none = nobody.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none);
  // The same look-up for a link's description rewrite, on a plain thread.
  auto waited = wait_lan_host(route.value(), upper_host + ".local.", 4556);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->address().to_string(), "10.77.0.20");
  EXPECT_EQ(waited->port(), 4556);
  EXPECT_FALSE(wait_lan_host(route.value(), std::string(32, 'f') + ".local.", 4556));

  // Stopping the service says goodbye, so the peer drops us at once rather
  // than when the records' two minutes run out.
  slot.stop(kAccountA);
  EXPECT_TRUE(peer_wrote("gone " + ours));
}

TEST(LanMdnsTest, OverIpv6AloneNamesAreProbedAndHostNamesResolve) {
  const char* seen6 = std::getenv("VORN_LAN_PEER_SEEN6");
  ASSERT_NE(seen6, nullptr) << "run through with_mdns_peer.sh";
  ASSERT_TRUE(wait_link_local("v0"));
  const std::uint32_t v0 = ::if_nametoindex("v0");
  auto responder = make_udp_mdns_responder();
  ASSERT_TRUE(responder);
  // Announcements and queries leave over IPv6 only.
  responder->restrict_interfaces([](const boost::asio::ip::address& address) { return address.is_v6(); });
  Recorder<MdnsBrowseEvent> browsed;
  ASSERT_TRUE(responder->browse(std::string(kLanServiceType), browsed.sink()));
  const std::string ours = kTagD + "." + std::string(kLanServiceType);
  const std::string theirs = kTagC + "." + std::string(kLanServiceType);
  ASSERT_TRUE(responder->register_service({std::string(kLanServiceType), kTagD, kTagD + ".local.", 9999}));
  // The IPv6 peer already holds this name with another port: probing finds
  // it, so we never claim it.
  ASSERT_TRUE(responder->register_service({std::string(kLanServiceType), kTagC, kTagC + ".local.", 9998}));

  const auto link_local_on_v0 = [&](const MdnsBrowseEvent& e) {
    for (const auto& [address, index] : e.addresses)
      if (address.is_v6() && address.to_v6().is_link_local() && index == v0 && address.to_v6().scope_id() == v0)
        return true;
    return false;
  };
  EXPECT_TRUE(browsed.wait([&](const MdnsBrowseEvent& e) {
    return e.kind == MdnsBrowseEvent::Kind::resolved && e.full_name == theirs && e.port == 4556 && link_local_on_v0(e);
  }));
  EXPECT_TRUE(file_gets_line(seen6, ours));
  // Our own announcement comes back to us: the unclaimed one never does.
  EXPECT_TRUE(browsed.wait([&](const MdnsBrowseEvent& e) {
    return e.kind == MdnsBrowseEvent::Kind::resolved && e.full_name == ours && e.port == 9999;
  }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const auto& e : browsed.events()) {
    if (e.full_name == theirs) EXPECT_EQ(e.port, 4556);
  }

  // Host names, in any letter case: started, the addresses with their
  // interface, then the end of the wait.
  Recorder<MdnsHostEvent> host;
  ASSERT_TRUE(responder->resolve_host("CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC.local.", std::chrono::seconds(3), host.sink()));
  EXPECT_TRUE(host.wait([&](const MdnsHostEvent& e) {
    if (e.kind != MdnsHostEvent::Kind::addresses_found) return false;
    for (const auto& [address, index] : e.addresses)
      if (address.is_v6() && address.to_v6().is_link_local() && index == v0) return true;
    return false;
  }));
  EXPECT_TRUE(host.wait([](const MdnsHostEvent& e) { return e.kind == MdnsHostEvent::Kind::search_timed_out; }));
  const auto steps = host.events();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front().kind, MdnsHostEvent::Kind::search_started);
  EXPECT_EQ(steps.back().kind, MdnsHostEvent::Kind::search_timed_out);

  Recorder<MdnsHostEvent> nobody;
  ASSERT_TRUE(responder->resolve_host(std::string(32, 'e') + ".local.", std::chrono::milliseconds(500), nobody.sink()));
  EXPECT_TRUE(nobody.wait([](const MdnsHostEvent& e) { return e.kind == MdnsHostEvent::Kind::search_timed_out; }));
  EXPECT_EQ(nobody.events().size(), 2u);  // started, timed out

  // A shutdown ends the searches still running and says goodbye over IPv6.
  Recorder<MdnsHostEvent> pending;
  ASSERT_TRUE(responder->resolve_host(std::string(32, 'e') + ".local.", std::chrono::seconds(60), pending.sink()));
  EXPECT_EQ(responder->shutdown(), MdnsShutdown::done);
  EXPECT_TRUE(pending.wait([](const MdnsHostEvent& e) { return e.kind == MdnsHostEvent::Kind::search_stopped; }));
  EXPECT_TRUE(file_gets_line(seen6, "gone " + ours));
  EXPECT_FALSE(responder->resolve_host("x.local.", std::chrono::seconds(1), pending.sink()));
}

} // namespace
} // namespace vorn::peerweave
