// A crowded room: 24 of our clients, each publishing a tone and subscribed to
// all the others, against the loopback room service in a process of its own
// (livekit_room_crowd), so that its threads can be counted apart from the
// clients'.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "room_crowd.h"

namespace vorn::livekit_room {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "devkey";
constexpr const char* kSecret = "crowd-secret-for-tests";
// Every client lives in this process, each with a kit runtime of its own
// decoding every other's tone: 24 keep the test quick on a shared machine;
// the crowd-hold and voice-room benchmarks hold 32 with the clients elsewhere.
constexpr std::size_t kParticipants = 24;
// Our client's own limit for an answer to a publication.
constexpr auto kPublishWait = 20s;
// Generous: each late join makes the service renegotiate with everyone before it.
constexpr auto kSubscribedWait = 120s;
// As generous: a track is heard once its first tone frames are decoded.
constexpr auto kHeardWait = 120s;

// Every publication is answered in its time and reaches every other
// participant, while the service's threads stay what they were with the
// room's first few publishers: its threads are per room, never per
// publisher or per subscriber.
TEST(RoomScale, EveryPublicationOfACrowdIsAnsweredAndTheServiceThreadsStayFlat) {
  vorn::testing::PipedChild service({VORN_LK_CROWD, "serve", kKey, kSecret});
  const auto url = service.line("url");
  ASSERT_TRUE(url) << "the service did not start";
  std::vector<crowd::Member> members;
  long threads_early = 0;
  for (std::size_t i = 0; i < kParticipants; ++i) {
    const std::string identity = "p" + std::to_string(i);
    auto member = crowd::join_and_publish(*url, crowd::token(kKey, kSecret, "crowd", identity), kPublishWait);
    ASSERT_TRUE(member) << identity << ": " << member.error();
    members.push_back(std::move(*member));
    if (i == 3) threads_early = crowd::thread_count(service.pid());
  }
  std::vector<std::size_t> subscribed(kParticipants, 0);
  const bool everyone = vorn::testing::eventually(
      [&] {
        for (std::size_t i = 0; i < kParticipants; ++i) {
          while (auto event = members[i].room->next_event(0ms)) {
            if (event->type == RoomEventType::track_subscribed) ++subscribed[i];
          }
        }
        return std::all_of(subscribed.begin(), subscribed.end(),
                           [](std::size_t n) { return n == kParticipants - 1; });
      },
      kSubscribedWait);
  for (std::size_t i = 0; i < kParticipants; ++i) {
    EXPECT_EQ(subscribed[i], kParticipants - 1) << "p" << i << " saw " << subscribed[i] << " of the others' tracks";
  }
  EXPECT_TRUE(everyone);
  const long threads_full = crowd::thread_count(service.pid());
  ASSERT_GT(threads_early, 0);
  EXPECT_LE(threads_full, threads_early + 2) << "with 4 participants " << threads_early << " threads";
  for (auto& member : members) member.room->close();
}

// Every participant hears every other's tone: subscribed is not enough, a
// forwarded track whose senders' clock stalls stays subscribed and sends
// nothing. (A stalled clock once silenced every track published after the
// stall, the last third of this crowd.)
TEST(RoomScale, EveryParticipantOfACrowdHearsEveryOther) {
  vorn::testing::PipedChild service({VORN_LK_CROWD, "serve", kKey, kSecret});
  const auto url = service.line("url");
  ASSERT_TRUE(url) << "the service did not start";
  std::vector<crowd::Member> members;
  for (std::size_t i = 0; i < kParticipants; ++i) {
    const std::string identity = "p" + std::to_string(i);
    auto member = crowd::join_and_publish(*url, crowd::token(kKey, kSecret, "crowd", identity), kPublishWait);
    ASSERT_TRUE(member) << identity << ": " << member.error();
    members.push_back(std::move(*member));
  }
  std::vector<crowd::Hearing> hearings;
  {
    crowd::Ears ears(members);
    const auto everyone_hears = [&] {
      hearings = ears.tally();
      return std::all_of(hearings.begin(), hearings.end(),
                         [](const crowd::Hearing& hearing) { return hearing.heard == kParticipants - 1; });
    };
    EXPECT_TRUE(vorn::testing::eventually(everyone_hears, kHeardWait));
  }
  ASSERT_EQ(hearings.size(), kParticipants);
  for (const auto& hearing : hearings) {
    EXPECT_EQ(hearing.heard, kParticipants - 1)
        << hearing.identity << " heard " << hearing.heard << " of the " << hearing.subscribed << " tracks it has";
  }
  for (auto& member : members) member.room->close();
}

} // namespace
} // namespace vorn::livekit_room
