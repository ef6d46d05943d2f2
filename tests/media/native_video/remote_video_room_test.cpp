// Watching remote video in a real room: LiveKit's Node SDK publishes a
// camera and a screen with its sound into the loopback room service; our
// room client joins without automatic subscription and the watch decides
// what comes in. The reader's frames are served at the asked size, in the
// colours Node sent, and the snapshot lists both videos.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "child_process.h"
#include "node_peer.h"
#include "room_joins.h"
#include "media/native_video/remote_video.h"
#include "media/native_video/video_frames.h"
#include "media/native_video/video_snapshot.h"
#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/loopback/room_service.h"
#include "vorn/livekit_room/room.h"

namespace vorn::native_video {
namespace {

using namespace std::chrono_literals;
namespace lk = livekit_room;
using lk::node_peer::NodePeer;

// Follows the room's events as the voice session does: every change of the
// room's tracks re-applies the watch.
class EventPump {
 public:
  EventPump(lk::RoomPtr room, WatchRoomPtr watch_room, RemoteVideo& video)
      : thread_([this, room, watch_room, &video] {
          using T = lk::RoomEventType;
          while (!stop_) {
            auto event = room->next_event(100ms);
            if (!event) continue;
            if (event->type == T::track_unsubscribed || event->type == T::track_unpublished) {
              video.abort_reader(event->track_sid);
            }
            if (event->type == T::track_subscribed || event->type == T::track_published ||
                event->type == T::track_unsubscribed || event->type == T::track_unpublished ||
                event->type == T::track_muted || event->type == T::track_unmuted) {
              video.apply_subscriptions(*watch_room);
            }
          }
        }) {}
  ~EventPump() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

TEST(RemoteVideoRoom, TheWatchedScreenArrivesFromNodeFittedToTheAskedSize) {
  const char* dir = std::getenv("VORN_LK_PEER_DIR");
  ASSERT_NE(dir, nullptr);
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "node_modules" / "@livekit" / "rtc-node"));
  lk::loopback::RoomServiceOptions options;
  options.api_key = lk::node_peer::kKey;
  options.api_secret = lk::node_peer::kSecret;
  lk::loopback::RoomService service(options);

  NodePeer bob(service.url(), "bob");
  ASSERT_TRUE(bob.started());
  ASSERT_TRUE(bob.wait_for("connected"));
  auto claims = lk::testing::join_claims(lk::node_peer::kKey, "alice");
  claims.name = "Alice";
  lk::RoomOptions room_options;
  room_options.auto_subscribe = false;
  room_options.factory_options.network_ignore_mask = media_bindings::kLoopbackOnlyIgnoreMask;
  auto connected = lk::Room::connect(service.url(), lk::make_access_token(claims, lk::node_peer::kSecret), room_options);
  ASSERT_TRUE(connected) << connected.error();
  auto room = *connected;
  auto watch_room = make_livekit_watch_room(room);
  RemoteVideo video;
  EventPump pump(room, watch_room, video);
  // Published after we joined, as in a call: the room forwards from the first picture.
  bob.command({{"op", "publish_video"}, {"width", 640}, {"height", 360}, {"rgb", {220, 40, 60}}, {"source", "screen"},
               {"name", "bob-screen"}});
  auto screen = bob.wait_for("video_published");
  ASSERT_TRUE(screen);
  bob.command({{"op", "publish_video"}, {"width", 320}, {"height", 240}, {"name", "bob-camera"}});
  auto camera = bob.wait_for("video_published");
  ASSERT_TRUE(camera);
  bob.command({{"op", "publish_tone"}, {"source", "screen_audio"}});
  auto sound = bob.wait_for("tone_published");
  ASSERT_TRUE(sound);
  const std::string screen_sid = (*screen)["sid"];
  const std::string camera_sid = (*camera)["sid"];
  const std::string sound_sid = (*sound)["sid"];


  ASSERT_TRUE(testing::eventually([&] {
    const auto remotes = watch_room->remote_participants();
    return remotes.size() == 1 && remotes[0].publications.size() == 3;
  }, lk::node_peer::kWait));
  // Too many ids, then a visible sid that is not watched: nothing comes in.
  EXPECT_EQ(video.update(*watch_room, {1, {"a", "b", "c", "d", "e"}, false, true, std::nullopt, {}}).error(),
            "too many video subscriptions");
  ASSERT_TRUE(video.update(*watch_room, {2, {screen_sid}, false, true, camera_sid, {}}));
  EXPECT_FALSE(watch_room->subscription_wish(camera_sid));
  EXPECT_TRUE(watch_room->subscription_wish(sound_sid));  // the watched screen's sound

  ASSERT_TRUE(video.update(*watch_room, {3, {screen_sid}, false, true, screen_sid, {}}));
  VideoFrameSlotPtr slot;
  ASSERT_TRUE(testing::eventually([&] {
    slot = video.slot(screen_sid);
    if (!slot) return false;
    const auto view = slot->read();
    return view.frame && view.frame->frame && view.frame->frame->width == 640 && view.frame->frame->height == 360;
  }, lk::node_peer::kWait)) << "no 640x360 picture of the screen";
  // The room forwards the publisher's own frames, so the first pictures are
  // those of an encoder still ramping up: wait for the colour to settle.
  const std::size_t centre = 16 + (90 * 320 + 160) * 4;
  std::vector<std::uint8_t> picture;
  const auto near = [](int value, int want) { return value >= want - 6 && value <= want + 6; };
  testing::eventually([&] {
    auto served = serve_slot_frame(*slot, 320, 320, true, true);
    if (served.size() != 16U + 320 * 180 * 4) return false;
    picture = std::move(served);
    return near(picture[centre], 220) && near(picture[centre + 1], 40) && near(picture[centre + 2], 60);
  }, lk::node_peer::kWait);
  ASSERT_EQ(picture.size(), 16U + 320 * 180 * 4);
  EXPECT_EQ(u32_at(picture, 4), 320U);
  EXPECT_EQ(u32_at(picture, 8), 180U);
  EXPECT_NEAR(picture[centre], 220, 6);
  EXPECT_NEAR(picture[centre + 1], 40, 6);
  EXPECT_NEAR(picture[centre + 2], 60, 6);
  EXPECT_EQ(picture[centre + 3], 255);

  SnapshotSources sources{watch_room->remote_participants(), watch_room->local_sources(), nullptr, false};
  const auto snapshot = build_video_snapshot(sources);
  ASSERT_EQ(snapshot.tracks.size(), 2U);
  for (const auto& entry : snapshot.tracks) {
    EXPECT_EQ(entry.identity, "bob");
    EXPECT_EQ(entry.screen, entry.sid == screen_sid);
    EXPECT_TRUE(entry.sound);
  }

  // Paused: the video goes, the watched screen's sound stays.
  ASSERT_TRUE(video.update(*watch_room, {4, {screen_sid}, true, true, screen_sid, {}}));
  EXPECT_FALSE(watch_room->subscription_wish(screen_sid));
  EXPECT_TRUE(watch_room->subscription_wish(sound_sid));
  EXPECT_EQ(video.slot(screen_sid), nullptr);
  video.close();
  bob.command({{"op", "leave"}});
  room->close();
}

} // namespace
} // namespace vorn::native_video
