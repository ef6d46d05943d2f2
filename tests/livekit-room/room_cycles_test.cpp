// Rooms joined and left all day, and cameras that come and go: what every
// join and leave of our room client, and every publication the loopback
// service forwards, leaves behind. The service runs in a process of its own
// (livekit_room_crowd) so that each side's threads and memory are read apart.

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "process_figures.h"
#include "room_crowd.h"
#include "feeders.h"
#include "room_joins.h"
#include "vorn/livekit_room/video_frame_reader.h"

namespace vorn::livekit_room {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "devkey";
constexpr const char* kSecret = "cycles-secret-for-tests";
constexpr int kCycles = 20;
// Cycles before the first reading: the first ones fill the allocator's
// pools and the kit's process-wide tables (and, in the service, the pools of
// each kit runtime the connections use: 5 to 10 MB for a 720p camera, which
// 100 cycles more do not raise).
constexpr int kWarmUp = 10;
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

// A figure the service process answers a line with (see livekit_room_crowd).
long ask(vorn::testing::PipedChild& service, const std::string& line, const std::string& answer) {
  if (!service.write(line + "\n")) return -1;
  const auto text = service.line(answer);
  return text ? std::stol(*text) : -1;
}

// A camera that comes and goes under two subscribers' eyes: each withdrawn
// publication's senders on the subscribers' connections are gone once the
// withdrawal is negotiated, and the service's memory stays within a bound of
// its start. (Each was once only left inactive, its encoder and buffers, about
// 11.5 MB a subscriber, kept until that subscriber left.) The publisher is
// our own client, which also publishes the same camera again each time.
TEST(RoomCycles, AVideoPublishedAndWithdrawnTwentyTimesLeavesTheServiceAsItWas) {
  constexpr long kMostServiceGrowthKib = 10 * 1024;
  vorn::testing::PipedChild service({VORN_LK_CROWD, "serve", kKey, kSecret});
  const auto url = service.line("url");
  ASSERT_TRUE(url) << "the service did not start";
  const auto join = [&](const std::string& identity) -> RoomPtr {
    auto room = Room::connect(*url, crowd::token(kKey, kSecret, "cycles", identity), testing::loopback_options());
    EXPECT_TRUE(room) << identity << ": " << room.error();
    return room ? *room : nullptr;
  };
  const auto ada = join("ada");
  const auto bob = join("bob");
  const auto cat = join("cat");
  ASSERT_TRUE(ada && bob && cat);
  const auto transceivers = [&](const std::string& identity) {
    return ask(service, "transceivers cycles " + identity, "transceivers");
  };
  media_bindings::NativeVideoSource camera(1280, 720, false);
  testing::GreyFeeder feeder(camera, 150);
  const auto cycle = [&](int i) {
    auto published = ada->publish_video(
        camera, VideoPublishOptions{.name = "cam", .source = TrackSource::camera, .video_codec = "h264"}, 20s);
    ASSERT_TRUE(published) << "cycle " << i << ": " << published.error();
    for (const auto& subscriber : {bob, cat}) {
      const auto subscribed = testing::wait_for_event(*subscriber, RoomEventType::track_subscribed, "ada", 20s);
      ASSERT_TRUE(subscribed && subscribed->track_sid == published->sid) << "cycle " << i;
      // Pictures flowed: the senders' encoders ran and filled their buffers.
      VideoFrameReader view(*subscriber->remote_track(published->sid), VideoFrameLayout::i420);
      ASSERT_TRUE(view.next_frame(20s)) << "cycle " << i << ": no picture";
    }
    ASSERT_TRUE(ada->unpublish_track(published->sid));
    for (const auto* identity : {"bob", "cat"}) {
      const auto& subscriber = std::string(identity) == "bob" ? bob : cat;
      ASSERT_TRUE(testing::wait_for_event(*subscriber, RoomEventType::track_unpublished, "ada", 20s)) << "cycle " << i;
      ASSERT_TRUE(vorn::testing::eventually([&] { return transceivers(identity) == 0; }, 20s))
          << identity << " keeps " << transceivers(identity) << " transceivers after cycle " << i;
    }
  };
  // The kit lets go of a dropped sender's encoder on its own threads, a
  // moment after the transceiver is gone: the start is the least of the
  // readings over two seconds, the end the first within the bound.
  for (int i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  long start = ask(service, "memory", "memory");
  ASSERT_GT(start, 0);
  for (const auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    start = std::min(start, ask(service, "memory", "memory"));
  }
  for (int i = 0; i < kCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(kWarmUp + i));
  long growth = 0;
  EXPECT_TRUE(vorn::testing::eventually(
      [&] {
        growth = ask(service, "memory", "memory") - start;
        return growth < kMostServiceGrowthKib;
      },
      10s))
      << "the service's RssAnon grew " << growth << " kB over " << kCycles << " cycles";
}

// A screen share started and stopped all day in one session: a withdrawn
// sender of one encoding gives back its encoder, the encoder's thread and
// its buffers, however many times it comes and goes, while pictures flow
// through it each time. (Each was once left inactive with all of it, one
// thread and megabytes a cycle, until the room was left.) A simulcast
// sender is still left inactive: the kit aborts on a stopped one.
TEST(RoomCycles, AScreenPublishedAndWithdrawnAHundredTimesLeavesUsAsWeWere) {
  constexpr int kScreenCycles = 100;
  constexpr int kScreenWarmUp = 5;
  constexpr long kMostGrowthKib = 8 * 1024;
  vorn::testing::PipedChild service({VORN_LK_CROWD, "serve", kKey, kSecret});
  const auto url = service.line("url");
  ASSERT_TRUE(url) << "the service did not start";
  auto room = Room::connect(*url, crowd::token(kKey, kSecret, "cycles", "ada"), testing::loopback_options());
  ASSERT_TRUE(room) << room.error();
  const auto& ada = *room;
  media_bindings::NativeVideoSource screen(1280, 720, true);
  testing::GreyFeeder feeder(screen, 150);
  const auto encoded = [&](const std::string& sid) {
    for (const auto& entry : ada->local_track_stats(sid)) {
      if (entry.members.value("framesEncoded", 0.0) > 0) return true;
    }
    return false;
  };
  const auto cycle = [&](int i) {
    auto published = ada->publish_video(
        screen, VideoPublishOptions{.name = "screen", .source = TrackSource::screen_share, .video_codec = "h264"}, 20s);
    ASSERT_TRUE(published) << "cycle " << i << ": " << published.error();
    ASSERT_TRUE(vorn::testing::eventually([&] { return encoded(published->sid); }, 20s))
        << "cycle " << i << ": nothing encoded";
    ASSERT_TRUE(ada->unpublish_track(published->sid)) << "cycle " << i;
  };
  for (int i = 0; i < kScreenWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  const auto threads = vorn::testing::own_thread_count();
  const long rss = vorn::testing::own_rss_anon_kib();
  for (int i = 0; i < kScreenCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(kScreenWarmUp + i));
  EXPECT_TRUE(vorn::testing::eventually([&] { return vorn::testing::own_thread_count() <= threads; }, 10s))
      << vorn::testing::own_thread_count() << " threads after " << kScreenCycles << " cycles, " << threads << " before";
  const long growth = vorn::testing::own_rss_anon_kib() - rss;
  EXPECT_LT(growth, kMostGrowthKib) << "RssAnon grew " << growth << " kB over " << kScreenCycles << " cycles";
}

} // namespace
} // namespace vorn::livekit_room
