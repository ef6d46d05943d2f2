// The bridge descriptor manager on the injected clock: bridges go pending,
// in flight, then to refresh or retry; at most four downloads at once; cached
// copies reused; descriptors checked against the bridge line's identities.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "bootstrap/bootstrap_support.h"
#include "vorn/tor_directory/bridgedesc.h"

namespace vorn::tor_directory::test {
namespace {

using namespace std::chrono_literals;

class FakeBridgeSource final : public BridgeDescSource {
 public:
  explicit FakeBridgeSource(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}
  std::map<Fingerprint, std::string> texts; // absent: unreachable
  std::vector<std::pair<std::string, core::Clock::time_point>> calls;
  int in_flight = 0;
  int max_in_flight = 0;
  bool hold = false;  // downloads wait (as on a slow bridge) while set

  boost::asio::awaitable<core::Expected<std::string, BridgeDescError>> own_descriptor(const BridgeConfig& b) override {
    calls.emplace_back(b.line(), clock_->now());
    max_in_flight = std::max(max_in_flight, ++in_flight);
    co_await yield_a_while(5);
    while (hold) co_await yield_a_while(1);
    --in_flight;
    auto it = texts.find(b.rsa_identity);
    if (it == texts.end()) {
      co_return core::unexpected(BridgeDescError{BridgeDescError::Kind::NoCircuit, "unreachable", {RetryRule::Kind::Backoff}});
    }
    co_return it->second;
  }

 private:
  std::shared_ptr<VirtualClock> clock_;
};

class BridgeDescTest : public BootstrapTest {
 protected:
  void SetUp() override {
    BootstrapTest::SetUp();
    source = std::make_shared<FakeBridgeSource>(clock);
    const std::string all = fixture("router-descs.txt");
    for (const auto& d : netdoc::parse_routerdesc_sequence(all).descs) {
      auto checked = d.check().value();
      texts.push_back(all.substr(d.start(), d.end() - d.start()));
      descs.push_back(checked);
      source->texts[checked.rsa_identity] = texts.back();
    }
    ASSERT_GE(descs.size(), 6u);
    *now = descs[0].published + 1h;
  }

  BridgeKey bridge(std::size_t i, bool with_ed = false) {
    auto b = std::make_shared<BridgeConfig>();
    b->addresses = {"127.0.0.1:" + std::to_string(10000 + i)};
    if (i < descs.size()) b->rsa_identity = descs[i].rsa_identity;
    else b->rsa_identity.fill(static_cast<std::uint8_t>(i));
    if (with_ed) b->ed25519_identity = descs[i].ed25519_identity;
    return b;
  }

  BridgeDescMgr make(SharedStore with_store) {
    auto mgr = BridgeDescMgr::create({}, make_runtime(), std::move(with_store), circmgr, source, true);
    EXPECT_TRUE(mgr);
    return std::move(mgr.value());
  }

  std::shared_ptr<FakeBridgeSource> source;
  std::vector<std::string> texts;
  std::vector<netdoc::RouterDesc> descs;
};

TEST_F(BridgeDescTest, FourInParallelThenRefreshWithinHoursAndCachedCopyUsedWithoutContact) {
  auto mgr = make(store);
  auto events = mgr.subscribe();
  std::vector<BridgeKey> six;
  for (std::size_t i = 0; i < 6; ++i) six.push_back(bridge(i, i == 0));
  mgr.configure_bridges(six);
  ASSERT_TRUE(run_until([&] { return mgr.descriptors()->size() == 6; }));
  EXPECT_EQ(source->max_in_flight, 4);
  EXPECT_TRUE(events.poll().has_value());
  for (const auto& [b, outcome] : *mgr.descriptors()) {
    ASSERT_TRUE(std::holds_alternative<BridgeDesc>(outcome)) << std::get<BridgeDescError>(outcome).text();
  }
  // Cached, with the refetch time plus the margin as its expiry.
  RawDb db(db_path());
  EXPECT_EQ(db.count("BridgeDescs"), 6);
  // Another manager on the same cache, at once: no contact at all.
  auto fresh_source = std::make_shared<FakeBridgeSource>(clock);
  auto second = BridgeDescMgr::create({}, make_runtime(), store, circmgr, fresh_source, true).value();
  second.configure_bridges({six[0]});
  ASSERT_TRUE(run_until([&] { return second.descriptors()->size() == 1; }));
  EXPECT_TRUE(fresh_source->calls.empty());
  EXPECT_TRUE(std::holds_alternative<BridgeDesc>(second.descriptors()->begin()->second));
  // Due again 3 hours later (the descriptors live for days): the cached copy,
  // exactly 3 hours old, still serves then; 3 hours after that it is fetched.
  const auto first_calls = source->calls.size();
  ASSERT_TRUE(run_until([&] { return source->calls.size() > first_calls; }));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(source->calls[first_calls].second - source->calls[0].second),
            std::chrono::hours(6));

}

TEST_F(BridgeDescTest, FailuresAreRetriedWithBackoffOrAfterThreeHours) {
  auto mgr = make(store);
  auto unreachable = bridge(40);
  auto wrong_identity = std::make_shared<BridgeConfig>(*bridge(1));
  source->texts[wrong_identity->rsa_identity] = texts[2]; // someone else's descriptor
  auto wrong_ed = bridge(3);
  auto ed = descs[4].ed25519_identity;
  std::const_pointer_cast<BridgeConfig>(wrong_ed)->ed25519_identity = ed;
  mgr.configure_bridges({unreachable, wrong_identity, wrong_ed});
  ASSERT_TRUE(run_until([&] { return mgr.descriptors()->size() == 3; }));
  for (const auto& [b, outcome] : *mgr.descriptors()) {
    ASSERT_TRUE(std::holds_alternative<BridgeDescError>(outcome));
    const auto& e = std::get<BridgeDescError>(outcome);
    EXPECT_EQ(e.kind, *b == *unreachable ? BridgeDescError::Kind::NoCircuit : BridgeDescError::Kind::BadSignature);
  }
  RawDb db(db_path());
  EXPECT_EQ(db.count("BridgeDescs"), 0);
  // The unreachable bridge: exactly 30 s, then within [30 s, 90 s).
  auto calls_of = [&](const BridgeKey& b) {
    std::vector<core::Clock::time_point> at;
    for (const auto& [line, when] : source->calls) {
      if (line == b->line()) at.push_back(when);
    }
    return at;
  };
  ASSERT_TRUE(run_until([&] { return calls_of(unreachable).size() >= 3; }));
  auto at = calls_of(unreachable);
  EXPECT_EQ(at[1] - at[0], std::chrono::seconds(30));
  EXPECT_GE(at[2] - at[1], std::chrono::seconds(30));
  EXPECT_LT(at[2] - at[1], std::chrono::seconds(90));
  // A descriptor that does not match its bridge line waits 3 hours.
  ASSERT_TRUE(run_until([&] { return calls_of(wrong_identity).size() >= 2; }));
  auto wrong = calls_of(wrong_identity);
  EXPECT_EQ(wrong[1] - wrong[0], std::chrono::hours(3));
}

TEST_F(BridgeDescTest, ValidityRefetchClampAndExpiry) {
  BridgeDescConfig config;
  const auto& d = descs[0];
  auto valid = validate_bridge_descriptor(config, *bridge(0, true), texts[0], d.published + 1h);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid.value().second, d.published + 1h + 3h);
  // Near the end of validity: 1000 s before it, but never sooner than 1 hour.
  const SystemTime end = std::min(d.published + std::chrono::hours(24 * 5), d.identity_cert_expires);
  EXPECT_EQ(validate_bridge_descriptor(config, *bridge(0), texts[0], end - 2h).value().second, end - 1000s);
  EXPECT_EQ(validate_bridge_descriptor(config, *bridge(0), texts[0], end - 1h).value().second, end);
  auto expired = validate_bridge_descriptor(config, *bridge(0), texts[0], end + 1min);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, BridgeDescError::Kind::Untimely);
  EXPECT_EQ(expired.error().retry_rule().kind, RetryRule::Kind::Never);
  auto garbage = validate_bridge_descriptor(config, *bridge(0), "router x\n", d.published);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, BridgeDescError::Kind::Unparseable);
}

TEST_F(BridgeDescTest, ReconfigurationAndClockWarp) {
  auto mgr = make(store);
  auto events = mgr.subscribe();
  mgr.configure_bridges({bridge(0), bridge(1)});
  ASSERT_TRUE(run_until([&] { return mgr.descriptors()->size() == 2; }));
  while (events.poll()) {
  }
  capture("debug");
  mgr.configure_bridges({bridge(0), bridge(1)});
  EXPECT_FALSE(events.poll());
  // The wall clock set back a day: refetches come 3 hours from the new time.
  *now -= std::chrono::hours(24);
  mgr.set_active(true);
  EXPECT_TRUE(logged("bridge descriptor manager: clock warped, clamping refetch times"));
  mgr.configure_bridges({});
  EXPECT_TRUE(mgr.descriptors()->empty());
  EXPECT_TRUE(events.poll().has_value());
  EXPECT_FALSE(events.poll().has_value());
  EXPECT_TRUE(logged("forgetting bridge (previously downloaded) \"" + bridge(0)->line() + "\""));
}

// Downloads the configuration dropped still run until their bridge answers
// or times out: they keep their places among the four, and a bridge added
// back while its download runs takes that download's outcome instead of a
// second one. Otherwise every change of the bridge list while bridges are
// slow starts four more downloads.
TEST_F(BridgeDescTest, ReconfiguringWhileDownloadsRunKeepsFourAtOnce) {
  auto mgr = make(store);
  source->hold = true;
  for (std::size_t round = 0; round < 10; ++round) {
    std::vector<BridgeKey> four;
    for (std::size_t j = 0; j < 4; ++j) four.push_back(bridge(100 + 4 * round + j));
    mgr.configure_bridges(four);
    run_until([] { return false; }, 50);
  }
  const auto calls_of_first = [&] {
    return std::count_if(source->calls.begin(), source->calls.end(),
                         [&](const auto& call) { return call.first == bridge(0)->line(); });
  };
  mgr.configure_bridges({bridge(0)});
  for (int flap = 0; flap < 10; ++flap) {
    run_until([] { return false; }, 50);
    mgr.configure_bridges({});
    run_until([] { return false; }, 50);
    mgr.configure_bridges({bridge(0)});
  }
  EXPECT_LE(source->max_in_flight, 4);
  source->hold = false;
  ASSERT_TRUE(run_until([&] { return mgr.descriptors()->size() == 1; }));
  EXPECT_TRUE(std::holds_alternative<BridgeDesc>(mgr.descriptors()->begin()->second));
  EXPECT_EQ(calls_of_first(), 1);
  EXPECT_LE(source->max_in_flight, 4);

  // Now with the bridge's own download running while it flaps.
  source->hold = true;
  const auto second = bridge(1);
  mgr.configure_bridges({second});
  ASSERT_TRUE(run_until([&] { return source->in_flight == 1; }));
  for (int flap = 0; flap < 10; ++flap) {
    mgr.configure_bridges({});
    run_until([] { return false; }, 50);
    mgr.configure_bridges({second});
    run_until([] { return false; }, 50);
  }
  EXPECT_EQ(source->in_flight, 1);
  source->hold = false;
  ASSERT_TRUE(run_until([&] { return mgr.descriptors()->contains(second); }));
  EXPECT_TRUE(std::holds_alternative<BridgeDesc>(mgr.descriptors()->at(second)));
  EXPECT_EQ(std::count_if(source->calls.begin(), source->calls.end(),
                          [&](const auto& call) { return call.first == second->line(); }),
            1);
}

TEST_F(BridgeDescTest, DormantManagerQueuesAndStartsOnWaking) {
  auto mgr = BridgeDescMgr::create({}, make_runtime(), store, circmgr, source, false).value();
  std::vector<BridgeKey> five;
  for (std::size_t i = 0; i < 5; ++i) five.push_back(bridge(i));
  mgr.configure_bridges(five);
  run_until([] { return false; }, 2000);
  EXPECT_TRUE(source->calls.empty());
  mgr.set_active(true);
  ASSERT_TRUE(run_until([&] { return mgr.descriptors()->size() == 5; }));
  EXPECT_EQ(source->max_in_flight, 4);
  EXPECT_FALSE(BridgeDescMgr::create({}, make_runtime(), store, nullptr, source, true));
}

} // namespace
} // namespace vorn::tor_directory::test
