// The service policy slot: freshness, the fail-safe answer, the change event.

#include <gtest/gtest.h>

#include <stdexcept>

#include "peerweave/update_guard/service_beacon.h"

namespace vorn::peerweave {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ServiceBeaconTest : public ::testing::Test {
 protected:
  std::string read(std::string_view label = "chat-popout-1", bool main = true) {
    auto answer = beacon_.read(label, main);
    return answer ? answer.value().dump() : answer.error();
  }
  core::Expected<void, std::string> publish(const std::string& mode, std::optional<json> beacon, bool ready,
                                            std::string_view label = "main") {
    return beacon_.publish(label, mode, std::move(beacon), ready, [this] { ++events_; });
  }
  core::ManualClock clock_;
  ServiceBeacon beacon_{clock_};
  int events_ = 0;
};

TEST_F(ServiceBeaconTest, FailSafeBeforePublishAndAfterFreshness) {
  EXPECT_EQ(read(), R"({"mode":"off-grid-paused","beacon":null,"ready":false})");
  ASSERT_TRUE(publish("normal", json{{"b", 1}}, true));
  EXPECT_EQ(events_, 1);
  EXPECT_EQ(read(), R"({"mode":"normal","beacon":{"b":1},"ready":true})");
  clock_.advance(600s);
  EXPECT_EQ(read(), R"({"mode":"normal","beacon":{"b":1},"ready":true})");
  clock_.advance(1ns);
  EXPECT_EQ(read(), R"({"mode":"off-grid-paused","beacon":{"b":1},"ready":false})");
  EXPECT_EQ(read("dm-popout-", false), R"({"mode":"off-grid-paused","beacon":{"b":1},"ready":false})");
}

TEST_F(ServiceBeaconTest, PageLoadSendsTheEventAndStalesThePolicy) {
  beacon_.page_load([this] { ++events_; });
  EXPECT_EQ(events_, 0);  // nothing published yet
  ASSERT_TRUE(publish("signed-dark", std::nullopt, true));
  beacon_.page_load([this] { ++events_; });
  EXPECT_EQ(events_, 2);
  EXPECT_EQ(read(), R"({"mode":"signed-dark","beacon":null,"ready":false})");
  // Republished in the new epoch: a change again.
  ASSERT_TRUE(publish("signed-dark", std::nullopt, true));
  EXPECT_EQ(events_, 3);
  EXPECT_EQ(read(), R"({"mode":"signed-dark","beacon":null,"ready":true})");
}

TEST_F(ServiceBeaconTest, SameModeTwiceStoresTheBeaconWithoutAnEvent) {
  ASSERT_TRUE(publish("normal", json{{"n", 1}}, true));
  ASSERT_TRUE(publish("normal", json{{"n", 2}}, true));
  EXPECT_EQ(events_, 1);
  EXPECT_EQ(read(), R"({"mode":"normal","beacon":{"n":2},"ready":true})");
}

TEST_F(ServiceBeaconTest, RefusalsTable) {
  EXPECT_EQ(publish("locked", std::nullopt, true).error(), kServicePublisherUnavailable);
  EXPECT_EQ(publish("normal", std::nullopt, true, "dm-popout-1").error(), kServicePublisherUnavailable);
  EXPECT_EQ(read("studio"), kServiceReaderUnavailable);
  EXPECT_EQ(read("portal-popout-x"), R"({"mode":"off-grid-paused","beacon":null,"ready":false})");
  // A string beacon whose canonical text is exactly the bound, then one byte more.
  const json exact = std::string(kMaxServiceBeaconBytes - 2, 'a');
  const json over = std::string(kMaxServiceBeaconBytes - 1, 'a');
  EXPECT_TRUE(publish("normal", exact, true));
  EXPECT_EQ(publish("normal", over, true).error(), kServiceBeaconTooLarge);
  EXPECT_EQ(events_, 1);
}

TEST_F(ServiceBeaconTest, PoisonedSlotRefusesButPageLoadStillSends) {
  EXPECT_THROW(beacon_.poison_with([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(read(), kServicePolicyUnavailable);
  EXPECT_EQ(publish("normal", std::nullopt, true).error(), kServicePolicyUnavailable);
  beacon_.page_load([this] { ++events_; });
  EXPECT_EQ(events_, 1);
}

} // namespace
} // namespace vorn::peerweave
