// The update-guard state: pause, page-load reset, poisoned lock, the guarded
// request, and the policy from beacon states, on a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <vorn/core/log.h>
#include <vorn/core/runtime.h>

#include "guard_test_support.h"
#include "peerweave/update_guard/guard.h"

namespace vorn::peerweave {
namespace {

using namespace guard_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
constexpr const char* kBeacon = "vorn-peerweave-beacon-v1";
constexpr auto kResultWait = 60s;

UpdateGuardState snapshot(UpdateGuard& guard) {
  return *guard.with_state([](UpdateGuardState& s) { return s; });
}

std::vector<std::string> gates(const core::CapturingLogSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) {
    if (record.target != "vorn_desktop" || record.message != "Update refused by the update guard") continue;
    for (const auto& field : record.fields) {
      if (field.name == "gate") out.push_back(field.value);
    }
  }
  return out;
}

class PolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    link1_ = chain_link(1);
    const auto docs = sign_all({sign_request(role_document("dark", 0), kBeacon, two_of(0)),
                                sign_request(role_document("resume", 1), kBeacon, two_of(1)),
                                sign_request(role_document("resume", 0), kBeacon, two_of(1)),
                                sign_request(role_document("dark", 5), kBeacon, {{9, "threshold0"}, {9, "threshold1"}})});
    dark0_ = docs[0]["doc"];
    resume1_ = docs[1]["doc"];
    resume0_ = docs[2]["doc"];
    stranger_dark5_ = docs[3]["doc"];
    const auto keys0 = sign(keys_document(0), kBeacon, two_of(0));
    json activate0 = doc(R"({"version":1,"role":"activate","issued_at":1000,"generation":0})");
    activate0["authorizes"] = beacon_digest(keys0).value();
    root_link_ = {{"keys", keys0}, {"activate", sign(activate0, kBeacon, two_of(0))}};
  }

  void SetUp() override { core::process_logger().configure(core::LogFilter::parse("warn").value(), {log_}); }
  void TearDown() override { core::process_logger().configure(core::LogFilter::parse("info").value(), {}); }

  // A beacon state at generation 1 (one link), with the given flags.
  static json state(bool signed_dark, json sequence, std::uint64_t trusted_ms = 1'000'000) {
    json s = beacon_state(json::array({link1_}), 1);
    s["signedDark"] = signed_dark;
    s["thresholdSequence"] = std::move(sequence);
    s["trustedTimeMs"] = trusted_ms;
    return s;
  }

  core::ManualClock clock_;
  UpdateGuard guard_{clock_, root_text(0)};
  std::shared_ptr<core::CapturingLogSink> log_ = std::make_shared<core::CapturingLogSink>();
  static inline json link1_, dark0_, resume1_, resume0_, stranger_dark5_, root_link_;
};

TEST_F(PolicyTest, PausePublishesOnlyOnChange) {
  ASSERT_TRUE(guard_.set_local_network_pause(true));
  EXPECT_EQ(guard_.revision(), 1u);
  ASSERT_TRUE(guard_.set_local_network_pause(true));
  EXPECT_EQ(guard_.revision(), 1u);
  EXPECT_TRUE(snapshot(guard_).local_network_paused);
}

asio::awaitable<GuardResult<std::string>> slow_request(core::ManualClock& clock, std::atomic<bool>& begun) {
  begun = true;
  co_await clock.sleep_for(10s);
  co_return std::string("checked");
}

asio::awaitable<GuardResult<std::string>> guarded(UpdateGuard& guard, std::uint64_t expected,
                                                  core::ManualClock& clock, std::atomic<bool>& begun) {
  co_return co_await guard.update_policy_task<std::string>(expected, slow_request(clock, begun));
}

TEST_F(PolicyTest, GuardedRequestRefusedOrAbandoned) {
  core::Runtime runtime(core::RuntimeConfig{.worker_threads = 2});
  std::atomic<bool> begun{false};
  ASSERT_TRUE(guard_.set_local_network_pause(false));  // no change, no revision
  ASSERT_TRUE(guard_.update_policy_from_beacons("normal", std::nullopt));
  const auto revision = guard_.revision();
  ASSERT_EQ(revision, 1u);

  // An old revision: refused before the request begins.
  auto stale = runtime.spawn(guarded(guard_, revision - 1, clock_, begun)).wait_for(kResultWait);
  ASSERT_TRUE(stale && stale->has_value());
  EXPECT_EQ(stale->value().error(), kGuardRefusal);
  EXPECT_FALSE(begun);

  // A request that completes.
  auto task = runtime.spawn(guarded(guard_, revision, clock_, begun));
  while (clock_.sleeper_count() == 0) std::this_thread::sleep_for(1ms);
  clock_.advance(10s);
  auto done = task.wait_for(kResultWait);
  ASSERT_TRUE(done && done->has_value() && done->value());
  EXPECT_EQ(done->value().value(), "checked");

  // A pause mid-request abandons it; a new request then meets the pause.
  begun = false;
  auto running = runtime.spawn(guarded(guard_, revision, clock_, begun));
  while (clock_.sleeper_count() == 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(guard_.set_local_network_pause(true));
  auto abandoned = running.wait_for(kResultWait);
  ASSERT_TRUE(abandoned && abandoned->has_value());
  EXPECT_EQ(abandoned->value().error(), kGuardRefusal);
  begun = false;
  auto paused = runtime.spawn(guarded(guard_, guard_.revision(), clock_, begun)).wait_for(kResultWait);
  ASSERT_TRUE(paused && paused->has_value() && !paused->value());
  EXPECT_FALSE(begun);
  EXPECT_EQ(gates(*log_), (std::vector<std::string>{std::string(kChangedBeforeReason),
                                                   std::string(kChangedDuringReason), std::string(kLocalPauseReason)}));
}

TEST_F(PolicyTest, PageLoadReset) {
  // A fresh state: nothing changes, nothing is published.
  guard_.reset_update_policy();
  EXPECT_EQ(guard_.revision(), 0u);

  // A latched signed dark period survives; only the pause clears.
  json dark_state = state(true, 0);
  dark_state["latest"] = {{"dark", dark0_}};
  ASSERT_TRUE(guard_.update_policy_from_beacons("signed-dark", dark_state));
  ASSERT_TRUE(guard_.set_local_network_pause(true));
  const auto before = guard_.revision();
  guard_.reset_update_policy();
  EXPECT_EQ(guard_.revision(), before + 1);
  const auto kept = snapshot(guard_);
  EXPECT_FALSE(kept.local_network_paused);
  EXPECT_TRUE(kept.signed_dark && kept.dark_mode && kept.policy_reported);
  EXPECT_EQ(kept.mode, "signed-dark");

  // Without the latch the per-page policy clears with one publication.
  UpdateGuard open(clock_, root_text(0));
  ASSERT_TRUE(open.update_policy_from_beacons("confirmed-dark", std::nullopt));
  const auto open_before = open.revision();
  open.reset_update_policy();
  EXPECT_EQ(open.revision(), open_before + 1);
  const auto cleared = snapshot(open);
  EXPECT_FALSE(cleared.policy_reported || cleared.dark_mode);
  EXPECT_TRUE(cleared.mode.empty());
}

TEST_F(PolicyTest, PoisonedLockFailsClosed) {
  ASSERT_TRUE(guard_.update_policy_from_beacons("normal", std::nullopt));
  EXPECT_THROW((void)guard_.with_state([](UpdateGuardState& s) {
    s.mode = "half-written";
    throw std::runtime_error("internal failure");
  }),
               std::runtime_error);
  EXPECT_TRUE(guard_.poisoned());
  EXPECT_TRUE(guard_.hold_flag());
  EXPECT_FALSE(guard_.set_local_network_pause(true));
  EXPECT_FALSE(guard_.update_policy_from_beacons("normal", std::nullopt));
  EXPECT_FALSE(guard_.authorize_update_download());
  EXPECT_FALSE(guard_.verify_release_document(json::object()));
  const auto revision = guard_.revision();
  guard_.reset_update_policy();
  EXPECT_EQ(guard_.revision(), revision);
  EXPECT_TRUE(gates(*log_).empty());
}

TEST_F(PolicyTest, RepeatedReportPublishesNothingButRefreshesTrustedTime) {
  ASSERT_TRUE(guard_.update_policy_from_beacons("normal", state(false, 0, 5'000)));
  const auto revision = guard_.revision();
  clock_.advance(3s);
  ASSERT_TRUE(guard_.update_policy_from_beacons("normal", state(false, 0, 5'000)));
  EXPECT_EQ(guard_.revision(), revision);
  const auto s = snapshot(guard_);
  EXPECT_EQ(s.trusted_time_ms, 8'000u);
  EXPECT_EQ(s.trusted_instant, clock_.now());
}

TEST_F(PolicyTest, FarFutureTrustedTimeMovesAtMostADay) {
  ASSERT_TRUE(guard_.update_policy_from_beacons("normal", state(false, 0, 5'000)));
  ASSERT_TRUE(guard_.update_policy_from_beacons("normal", state(false, 0, 9'000'000'000'000)));
  EXPECT_EQ(snapshot(guard_).trusted_time_ms, 5'000u + kOneDayMs);
  // Never below the carried time either.
  ASSERT_TRUE(guard_.update_policy_from_beacons("normal", state(false, 0, 1)));
  EXPECT_EQ(snapshot(guard_).trusted_time_ms, 5'000u + kOneDayMs);
}

TEST_F(PolicyTest, BeaconStateMemberRules) {
  EXPECT_FALSE(guard_.update_policy_from_beacons("normal", state(false, 0, 9007199254740992ULL)));
  EXPECT_FALSE(guard_.update_policy_from_beacons("normal", state(false, json::parse("3.0"))));
  json no_flag = state(false, 0);
  no_flag.erase("signedDark");
  EXPECT_FALSE(guard_.update_policy_from_beacons("normal", no_flag));
  EXPECT_TRUE(guard_.update_policy_from_beacons("normal", state(false, 0)));
  // A chain ending below the stored generation.
  json at_root = beacon_state(json::array(), 0);
  at_root["signedDark"] = false;
  at_root["thresholdSequence"] = 0;
  at_root["trustedTimeMs"] = 1;
  EXPECT_FALSE(guard_.update_policy_from_beacons("normal", at_root));
}

TEST_F(PolicyTest, SignedDarkLatchAndResume) {
  json dark_state = state(true, 0);
  dark_state["latest"] = {{"dark", dark0_}};
  // In an open mode the dark document is refused and the mode stays open.
  EXPECT_FALSE(guard_.update_policy_from_beacons("normal", dark_state));
  auto s = snapshot(guard_);
  EXPECT_EQ(s.mode, "normal");
  EXPECT_FALSE(s.signed_dark || s.dark_mode);

  ASSERT_TRUE(guard_.update_policy_from_beacons("signed-dark", dark_state));
  s = snapshot(guard_);
  EXPECT_TRUE(s.signed_dark && s.dark_mode);
  EXPECT_EQ(s.threshold_sequence, 0);
  // While latched: no state refuses, an open mode refuses, the same sequence resume refuses.
  EXPECT_FALSE(guard_.update_policy_from_beacons("signed-dark", std::nullopt));
  json resume_same = state(false, 0);
  resume_same["latest"] = {{"resume", resume0_}};
  EXPECT_FALSE(guard_.update_policy_from_beacons("normal", resume_same));
  EXPECT_TRUE(snapshot(guard_).signed_dark);
  json resume = state(false, 1);
  resume["latest"] = {{"resume", resume1_}};
  ASSERT_TRUE(guard_.update_policy_from_beacons("normal", resume));
  s = snapshot(guard_);
  EXPECT_FALSE(s.signed_dark || s.dark_mode);
  EXPECT_EQ(s.threshold_sequence, 1);
}

TEST_F(PolicyTest, RootBackedDarkKeepsTheSequence) {
  ASSERT_TRUE(guard_.update_policy_from_beacons("normal", state(false, 4)));
  json backed = beacon_state(json::array({root_link_, link1_}), 1);
  backed["signedDark"] = true;
  backed["thresholdSequence"] = 5;
  backed["trustedTimeMs"] = 1;
  backed["latest"] = {{"dark", stranger_dark5_}};
  ASSERT_TRUE(guard_.update_policy_from_beacons("off-grid-paused", backed));
  const auto s = snapshot(guard_);
  EXPECT_TRUE(s.signed_dark);
  EXPECT_EQ(s.threshold_sequence, 4);
  // Without the root link nothing backs it.
  UpdateGuard other(clock_, root_text(0));
  json unbacked = backed;
  unbacked["chain"] = json::array({link1_});
  EXPECT_FALSE(other.update_policy_from_beacons("off-grid-paused", unbacked));
}

TEST_F(PolicyTest, ModesWithoutBeaconState) {
  ASSERT_TRUE(guard_.update_policy_from_beacons("confirmed-dark", std::nullopt));
  EXPECT_TRUE(snapshot(guard_).dark_mode);
  EXPECT_TRUE(guard_.update_policy_from_beacons("signed-dark", state(false, 0)));
  EXPECT_TRUE(snapshot(guard_).dark_mode);
  UpdateGuard fresh(clock_, root_text(0));
  EXPECT_FALSE(fresh.update_policy_from_beacons("signed-dark", std::nullopt));

  const auto revision = fresh.revision();
  EXPECT_FALSE(fresh.update_policy_from_beacons("weird", std::nullopt));
  EXPECT_EQ(fresh.revision(), revision + 1);
  EXPECT_TRUE(snapshot(fresh).policy_reported);

  // Without a beacon root, beacon states are ignored.
  UpdateGuard rootless(clock_, "null");
  EXPECT_TRUE(rootless.update_policy_from_beacons("normal", json::array({1, 2})));
  EXPECT_FALSE(rootless.update_policy_from_beacons("signed-dark", state(true, 0)));
}

} // namespace
} // namespace vorn::peerweave
