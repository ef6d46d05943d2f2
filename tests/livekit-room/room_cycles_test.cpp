// Rooms joined and left all day, and cameras that come and go: what every
// join and leave of our room client, and every publication the loopback
// service forwards, leaves behind. The service runs in a process of its own
// (livekit_room_crowd) so that each side's threads and memory are read apart.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "process_figures.h"
#include "room_crowd.h"
#include "room_joins.h"

namespace vorn::livekit_room {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "devkey";
constexpr const char* kSecret = "cycles-secret-for-tests";
constexpr int kCycles = 20;
// Cycles before the first reading: the first joins fill the allocator's
// pools and the kit's process-wide tables.
constexpr int kWarmUp = 3;
constexpr long kMostGrowthPerCycleKib = 50;

// Every join made and every leave: the threads back to their count before
// the cycles, the memory within a small bound per cycle. (Each leave once
// left its signal channel's resolver thread and about 250 kB behind.)
TEST(RoomCycles, JoiningAndLeavingTwentyTimesLeavesNoThreadAndNoMemory) {
  vorn::testing::PipedChild service({VORN_LK_CROWD, "serve", kKey, kSecret});
  const auto url = service.line("url");
  ASSERT_TRUE(url) << "the service did not start";
  const auto token = crowd::token(kKey, kSecret, "cycles", "ada");
  const auto cycle = [&](int i) {
    auto room = Room::connect(*url, token, testing::loopback_options());
    ASSERT_TRUE(room) << "cycle " << i << ": " << room.error();
    (*room)->close();
  };
  for (int i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  const auto threads = vorn::testing::own_thread_count();
  const long rss = vorn::testing::own_rss_anon_kib();
  for (int i = 0; i < kCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  EXPECT_TRUE(vorn::testing::eventually([&] { return vorn::testing::own_thread_count() <= threads; }, 10s))
      << vorn::testing::own_thread_count() << " threads after " << kCycles << " cycles, " << threads << " before";
  const long growth = vorn::testing::own_rss_anon_kib() - rss;
  EXPECT_LT(growth, kMostGrowthPerCycleKib * kCycles) << "RssAnon grew " << growth << " kB over " << kCycles << " cycles";
}

} // namespace
} // namespace vorn::livekit_room
