// A "lan" link between two devices of this process over the addresses of a
// veth pair in a network namespace the test made, each device with its own
// direct layer in mode "local", its own running LAN service and its own
// WebRTC kit. The peer's offer, answer and candidates pass the LAN rewrite
// of the receiving device's service (the kit's candidates on a subnet no
// service lists are dropped), the link carries frames, and stopping a
// device's LAN service refuses a further batch.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "../direct/direct_test_support.h"
#include "link_events.h"
#include "../direct_lan/lan_fakes.h"
#include "peerweave/direct_lan/configure.h"
#include "peerweave/direct_lan/lan_service.h"
#include "peerweave/direct_links/link_kit.h"
#include "peerweave/direct_links/link_lan.h"
#include "peerweave/direct_links/link_task.h"

namespace vorn::peerweave {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

const std::string kTagA(32, 'a');
const std::string kTagB(32, 'b');

LanInterface iface_of(const char* address) { return {7, "v", 0, {{make_address_v4(address), 24}}, {}, {}}; }

// Blocks the test thread while the coroutine runs on the runtime's threads. An empty outer result
// means the 60 seconds ran out, an empty inner one that the task gave no value; both throw, which
// gtest reports as a failure.
template <typename T>
T run(core::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto handle = runtime.spawn(std::move(task));
  auto result = handle.wait_for(std::chrono::seconds(60));
  if (!result || !*result) throw std::runtime_error("task did not finish");
  return std::move(**result);
}

// Member order matters: log and layer come before slot, whose context copies the one and keeps the
// address of the other. The environment and the events callback also point into this object, so a
// Device has to stay where it was built.
struct Device {
  Device(core::Runtime& runtime, std::string_view account, std::string device, std::string_view peer_account,
         std::string peer_device, int seed, int peer_seed, const char* address)
      : account(account),
        layer(DirectLayerHooks{[](const std::optional<std::string>&, const std::map<DevicePair, PublicKey>&) {},
                               [] {}, [] {}, [] {}}),
        slot(LanContext{&layer, &runtime, [log = log] { return std::make_unique<FakeResponder>(log); },
                        [address] { return std::optional(std::vector{iface_of(address)}); }}) {
    // The peer is admitted by the public key of peer_seed, which must be the seed the other Device
    // signs with: A is built with 1 and 2, B with 2 and 1. EXPECT is used because gtest's ASSERT
    // cannot return from a constructor.
    EXPECT_TRUE(layer.configure({"main", std::string(account), device, Mode::local,
                                 {{std::string(peer_account), peer_device,
                                   core::to_lower_hex(key_from(peer_seed).public_key())}},
                                 {{std::string(peer_account), peer_device}}}));
    // Mirrors the tags: seed 1 passes kTagB first and kTagA as its local tag, seed 2 the reverse,
    // so one side's local tag is the other's first one.
    const auto& [tag, local_tag] = seed == 1 ? std::pair{kTagB, kTagA} : std::pair{kTagA, kTagB};
    EXPECT_TRUE(run(runtime, lan_configure(slot, lock,
                                           LanConfigureArgs{"main", std::string(account),
                                                            {{tag, local_tag, std::string(peer_account), peer_device}},
                                                            events})));
    auto rewrites = lan_rewrites(slot);
    environment.layer = &layer;
    environment.runtime = &runtime;
    environment.peers = &kit;
    environment.lan_route = rewrites.route;
    environment.lan_description = rewrites.description;
    environment.lan_candidates = rewrites.candidates;
    environment.endpoint_key = [seed](std::string_view, std::string_view) -> SignalResult<SigningKey> {
      return key_from(seed);
    };
    begin.window = "main";
    begin.account_id = std::string(account);
    begin.peer_account = std::string(peer_account);
    begin.peer_device = std::move(peer_device);
    begin.session_id = std::string(64, '7');
    begin.kind = Route::lan;
    // Called off the test thread while wait blocks, so seen is touched under the mutex; the waiter
    // is woken after the lock is released.
    begin.events = [this](const std::string& text) {
      const auto event = nlohmann::ordered_json::parse(text);
      {
        std::lock_guard guard(mutex);
        seen.push_back(event);
      }
      changed.notify_all();
      return true;
    };
  }
  // Runs before the members are destroyed, so events raised while the links are reset still find
  // mutex, changed and seen alive.
  ~Device() {
    layer.reset_account_links(std::nullopt);
    kit.release();
  }

  // Events stay in seen, so one that came before the call is found at once, and repeated calls for
  // a type give the same first match. The copy is made under the lock because a later push_back
  // can move the elements. Returns nullopt when the limit passes.
  std::optional<nlohmann::ordered_json> wait(std::string_view type, std::chrono::seconds limit = 30s) {
    std::unique_lock guard(mutex);
    std::optional<nlohmann::ordered_json> found;
    changed.wait_for(guard, limit, [&] {
      for (const auto& e : seen) {
        if (e["type"] == type) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::string account;
  std::shared_ptr<ResponderLog> log = std::make_shared<ResponderLog>();
  DirectLayerState layer;
  LanServiceSlot slot;
  core::AsyncMutex lock;
  std::shared_ptr<RecordingChannel> events = std::make_shared<RecordingChannel>(1);
  DirectLinkKit kit;
  LinkEnvironment environment;
  BeginRequest begin;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<nlohmann::ordered_json> seen;
};

TEST(LanLink, TwoDevicesLinkOverTheirLanServicesOnly) {
  // Declared outside the block so that both devices, which keep its address, are gone before
  // shutdown.
  core::Runtime runtime(core::RuntimeConfig{2});
  {
    Device a(runtime, kAccountA, "device-a", kAccountB, "device-b", 1, 2, "10.77.0.1");
    Device b(runtime, kAccountB, "device-b", kAccountA, "device-a", 2, 1, "10.77.0.20");

    auto offer = begin_direct_link(a.environment, a.begin);
    ASSERT_TRUE(offer) << offer.error();
    // Setting offer turns B's request from offering into answering. It stays set in b.begin, which
    // matters for the copies made further down.
    b.begin.offer = offer->description;
    auto answer = begin_direct_link(b.environment, b.begin);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(apply_direct_answer(a.environment, "main", offer->id, answer->description));
    // Only private host candidates are gathered and announced on this route.
    for (const auto* sdp : {&offer->description.sdp, &answer->description.sdp}) {
      EXPECT_EQ(sdp->find(" typ srflx"), std::string::npos);
      EXPECT_EQ(sdp->find(" typ relay"), std::string::npos);
    }
    // A missing batch within 6 seconds is no failure, since the description may already carry the
    // candidates; the ready waits below decide whether the link came up.
    if (auto batch = a.wait("candidates", 6s)) {
      expect_carried(apply_direct_candidates(b.environment, "main", answer->id, batch_of(*batch)), *batch);
    }
    if (auto batch = b.wait("candidates", 6s)) {
      expect_carried(apply_direct_candidates(a.environment, "main", offer->id, batch_of(*batch)), *batch);
    }
    ASSERT_TRUE(a.wait("ready"));
    ASSERT_TRUE(b.wait("ready"));

    // 66,048 bytes are 512 more than 64 KiB and must still arrive as a single packet event with
    // the same content.
    const std::vector<std::uint8_t> bytes(66'048, 0x17);
    ASSERT_TRUE(send_direct_payload(b.environment, "main", answer->id, bytes));
    auto packet = a.wait("packet");
    ASSERT_TRUE(packet);
    EXPECT_EQ((*packet)["bytes"].get<std::vector<std::uint8_t>>(), bytes);

    // Without B's LAN service a second lan link of B's cannot be answered.
    ASSERT_TRUE(run(runtime, lan_configure(b.slot, b.lock, LanConfigureArgs{"main", b.account, {}, b.events})));
    auto second = a.begin;
    second.session_id = std::string(64, '8');
    auto offer2 = begin_direct_link(a.environment, second);
    ASSERT_TRUE(offer2) << offer2.error();
    auto answering = b.begin;
    answering.session_id = second.session_id;
    answering.offer = offer2->description;
    auto refused = begin_direct_link(b.environment, answering);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Peerweave LAN unavailable");
    // Nor can B offer one: refused at once, not at A's answer.
    auto offering = b.begin;
    offering.session_id = std::string(64, '9');
    // Without this the copy would still hold the first offer, and B would answer rather than
    // offer.
    offering.offer.reset();
    auto not_offered = begin_direct_link(b.environment, offering);
    ASSERT_FALSE(not_offered);
    EXPECT_EQ(not_offered.error(), "Peerweave LAN unavailable");
  }
  runtime.shutdown();
}

} // namespace
} // namespace vorn::peerweave
