// Separate outputs on the scripted host, the manager's passes driven with
// hand-made instants: allowed identities, shared device keys, failures and
// their retries, stalls, idle closing and threads that outlive the close.

#include <gtest/gtest.h>

#include <thread>

#include <vorn/audio_host/fake_host.h>

#include "voice/separate_outputs.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using audio::ConfigRange;
using audio::FakeDevice;
using audio::FakeHost;

const RouteInstant kT0 = RouteInstant{} + 1000s;

std::shared_ptr<FakeDevice> output(const std::string& name) {
  auto device = std::make_shared<FakeDevice>(name);
  device->output_ranges = std::vector<ConfigRange>{{2, 48000, 48000, std::nullopt, audio::SampleFormat::F32}};
  return device;
}

struct Rig {
  std::shared_ptr<FakeHost> fake = std::make_shared<FakeHost>();
  audio::HostPtr host = fake;
  VoiceOutputShared shared{6, false, false, OutputSide::both, 1, 1, {}, {}};
  Rig() {
    fake->default_output = output("default");
    fake->devices_listed = {fake->default_output, output("hw:usb")};
  }
  ~Rig() { close_separate_outputs(shared); }
  void route(const std::string& identity, const std::string& device, bool allowed = true,
             std::optional<std::uint16_t> channel = std::nullopt) {
    std::lock_guard lock(shared.route_mutex);
    shared.routes->routes[identity] = NativeOutputRoute{device, channel, false};
    if (allowed) shared.routes->allowed.insert(identity);
  }
  RouteHandle* handle(const std::string& key) {
    auto found = shared.routes->open_outputs.find(key);
    return found == shared.routes->open_outputs.end() ? nullptr : &found->second;
  }
  // Waits (in real time) until the opening route thread of `key` has replied.
  void await_reply(const std::string& key) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(shared.route_mutex);
        RouteHandle* h = handle(key);
        if (h == nullptr || h->state != RouteHandle::State::opening) return;
        std::lock_guard reply(h->reply->mutex);
        if (h->reply->value || h->reply->ended) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::vector<std::string> pass(RouteInstant now, const std::string& key = "") {
    auto messages = routes_pass(host, shared, now);
    await_reply(key);
    return messages;
  }
};

TEST(SeparateOutputs, AllowedIdentitiesAndSharedDeviceKeys) {
  EXPECT_EQ(collect_separate_output_identities({{"beta", R"({"separateOutput":true})"},
                                                {"beta:screen", R"({"separateOutput":true})"},
                                                {"gamma", "not json"},
                                                {"delta", R"({"separateOutput":"true"})"}}),
            std::set<std::string>{"beta"});
  Rig rig;
  rig.route("alice", "default");
  rig.route("bob", "");
  rig.route("carol", std::string(40, 'e'));
  rig.route("dave", "hw:usb", false);
  rig.pass(kT0);
  rig.pass(kT0 + 10ms);
  std::lock_guard lock(rig.shared.route_mutex);
  EXPECT_EQ(rig.shared.routes->open_outputs.size(), 1U) << "one device key for default, empty and browser ids";
  EXPECT_EQ(rig.handle("")->state, RouteHandle::State::open);
  EXPECT_EQ(rig.shared.slots.size(), 1U);
  EXPECT_EQ(rig.shared.slot_routes.size(), 3U);
  EXPECT_FALSE(rig.shared.slot_routes.contains("dave")) << "not allowed: stays in the main mix";
  EXPECT_EQ(count_routed(*rig.shared.routes, ""), 3U);
}

TEST(SeparateOutputs, AbsentDeviceIsReportedOnceAndRetriedAfterOneAndFiveSeconds) {
  Rig rig;
  rig.route("alice", "hw:gone");
  std::vector<std::string> messages;
  auto collect = [&](RouteInstant now) {
    for (auto& m : rig.pass(now, "hw:gone")) messages.push_back(m);
  };
  collect(kT0);        // opening
  collect(kT0);        // "device not found": failed, retry at +1 s
  collect(kT0 + 999ms);
  EXPECT_EQ(rig.fake->enumerations, 1);
  collect(kT0 + 1s);   // retry
  collect(kT0 + 1s);   // second failure: retry at +5 s
  collect(kT0 + 5s);
  EXPECT_EQ(rig.fake->enumerations, 2);
  collect(kT0 + 6s);   // retry
  collect(kT0 + 6s);   // third failure: no retry
  collect(kT0 + 60s);
  collect(kT0 + 600s);
  EXPECT_EQ(rig.fake->enumerations, 3);
  EXPECT_EQ(messages, std::vector<std::string>{std::string(kRouteOpenFailed)});
  std::lock_guard lock(rig.shared.route_mutex);
  EXPECT_EQ(rig.handle("hw:gone")->state, RouteHandle::State::failed);
  EXPECT_FALSE(rig.handle("hw:gone")->retry_at);
}

TEST(SeparateOutputs, StallClosesTheOutputAndIdleOutputsCloseAfterTwentySeconds) {
  Rig rig;
  rig.route("alice", "hw:usb");
  rig.pass(kT0, "hw:usb");
  rig.pass(kT0, "hw:usb");
  std::shared_ptr<RouteShared> route;
  {
    std::lock_guard lock(rig.shared.route_mutex);
    ASSERT_EQ(rig.handle("hw:usb")->state, RouteHandle::State::open);
    route = rig.handle("hw:usb")->shared;
  }
  route->callbacks += 5;
  EXPECT_TRUE(rig.pass(kT0 + 100ms).empty());
  EXPECT_TRUE(rig.pass(kT0 + 500ms).empty()) << "0.4 s without callbacks is fine";
  const auto lost = rig.pass(kT0 + 600ms);
  EXPECT_EQ(lost, std::vector<std::string>{std::string(kRouteLost)});
  EXPECT_TRUE(route->closed.load());
  {
    std::lock_guard lock(rig.shared.output_mutex);
    EXPECT_TRUE(rig.shared.slots.empty()) << "the voice is back in the main mix";
  }
  std::this_thread::sleep_for(300ms);  // the stopped route thread ends first
  rig.pass(kT0 + 1600ms, "hw:usb");     // retry after 1 s
  rig.pass(kT0 + 1600ms, "hw:usb");
  {
    std::lock_guard lock(rig.shared.route_mutex);
    ASSERT_EQ(rig.handle("hw:usb")->state, RouteHandle::State::open);
    rig.shared.routes->routes.clear();  // no route wants it any more
  }
  auto calling_pass = [&](RouteInstant now) {
    {
      std::lock_guard lock(rig.shared.route_mutex);
      if (auto* h = rig.handle("hw:usb"); h != nullptr && h->shared) h->shared->callbacks += 1;
    }
    return rig.pass(now);
  };
  const RouteInstant idle = kT0 + 1700ms;
  for (auto t = 0ms; t < 20000ms; t += 100ms) calling_pass(idle + t);
  {
    std::lock_guard lock(rig.shared.route_mutex);
    EXPECT_NE(rig.handle("hw:usb"), nullptr) << "19.9 s idle: still open";
  }
  EXPECT_TRUE(calling_pass(idle + 20000ms).empty()) << "closing an unused output is silent";
  std::lock_guard lock(rig.shared.route_mutex);
  EXPECT_EQ(rig.handle("hw:usb"), nullptr);
}

TEST(SeparateOutputs, ThreadThatOutlivesTheCloseIsWaitedForByTheNextSession) {
  Rig first;
  auto slow = output("hw:slow");
  slow->drop_delay = 1500ms;
  first.fake->devices_listed.push_back(slow);
  first.route("alice", "hw:slow");
  first.pass(kT0, "hw:slow");
  first.pass(kT0, "hw:slow");
  const auto started = std::chrono::steady_clock::now();
  close_separate_outputs(first.shared);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 2.5) << "generous: the machine is shared";
  EXPECT_TRUE(unfinished_route_threads().running("hw:slow"));

  Rig second;
  second.fake->devices_listed.push_back(slow);
  second.route("alice", "hw:slow");
  second.pass(kT0);
  {
    std::lock_guard lock(second.shared.route_mutex);
    EXPECT_EQ(second.handle("hw:slow"), nullptr) << "waits for the previous stream";
    EXPECT_TRUE(second.shared.routes->waiting.contains("hw:slow"));
  }
  for (int i = 0; i < 300 && unfinished_route_threads().running("hw:slow"); ++i) std::this_thread::sleep_for(10ms);
  second.pass(kT0 + 2s, "hw:slow");
  second.pass(kT0 + 2s, "hw:slow");
  std::lock_guard lock(second.shared.route_mutex);
  ASSERT_NE(second.handle("hw:slow"), nullptr);
  EXPECT_EQ(second.handle("hw:slow")->state, RouteHandle::State::open);
  slow->drop_delay = 0ms;
}

} // namespace
} // namespace vorn
