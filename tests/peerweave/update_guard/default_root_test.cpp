// The shipped build settings: no beacon root and no compiled beacon
// locations. Beacon states are then ignored by the policy, mirror evaluation
// always refuses, and no beacon location can be fetched.

#include <gtest/gtest.h>

#include <vorn/core/clock.h>

#include "guard_test_support.h"
#include "peerweave/update_guard/beacon_http.h"
#include "peerweave/update_guard/chain.h"
#include "peerweave/update_guard/guard.h"

namespace vorn::peerweave {
namespace {

using namespace guard_test;

TEST(DefaultBuild, NoRootAndNoLocations) {
  EXPECT_EQ(beacon_root_text(), "null");
  EXPECT_EQ(compiled_beacon_locations_text(), "[]\n");
  EXPECT_FALSE(read_beacon_root_strict(beacon_root_text()));
  const json state = beacon_state(json::array(), 0);
  EXPECT_EQ(evaluate_beacon_chain(state).error(), kGuardRefusal);

  core::Semaphore permits(kBeaconRequestPermits);
  EXPECT_EQ(fetch_beacon("main", "https://mirror.example/latest.json", "GET", std::nullopt, permits).error(),
            "Beacon location is not configured");
  EXPECT_EQ(fetch_beacon("main", "https://mirror.example/latest.json", "GET", state, permits).error(), kGuardRefusal);

  core::ManualClock clock;
  UpdateGuard guard(clock);
  EXPECT_TRUE(guard.update_policy_from_beacons("normal", json::object({{"anything", 1}})));
  EXPECT_FALSE(guard.update_policy_from_beacons("signed-dark", state));
}

} // namespace
} // namespace vorn::peerweave
