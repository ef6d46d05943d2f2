// Remote video watching against a scripted room: the subscription each
// watch gives, the readers and their slots, the media volumes, the pictures
// served from a slot and the snapshot.

#include <gtest/gtest.h>

#include <vorn/media_bindings/video.h>

#include "child_process.h"
#include "scripted_watch_room.h"
#include "media/native_video/remote_video.h"
#include "media/native_video/video_frames.h"
#include "media/native_video/video_snapshot.h"

namespace vorn::native_video {
namespace {

using namespace std::chrono_literals;

// Tests RemoteVideo against a scripted room, from the wish to the served bytes. update turns a
// WatchRequest into subscription wishes by sid; once deliver has brought the tracks,
// apply_subscriptions starts a reader, which stores what its feed pushes in the slot of that sid.
// The picture tests mostly go without the room: they fill slots with solid and check the size,
// header and repeats of the answers. The last test builds the snapshot from the room's
// participants and from hand-made capture states. Revisions must rise within one RemoteVideo, or
// update changes nothing.
WatchRequest watch(std::uint64_t revision, std::vector<std::string> ids, std::optional<std::string> visible,
                   bool paused = false, bool audio = false, MediaListening media = {}) {
  return WatchRequest{revision, std::move(ids), paused, audio, std::move(visible), std::move(media)};
}

TEST(RemoteVideoWatch, EachWatchSubscribesWhatItAsksFor) {
  struct Case {
    const char* name;
    WatchRequest request;
    std::vector<std::string> subscribed;
  };
  // half raises carol alone above a default of 0, while everyone names nobody and relies on the
  // default of 1. Both rows below expect the same set.
  MediaListening half{0, {{"carol", 0.5F}}};
  MediaListening everyone{1, {}};
  const std::vector<Case> cases = {
      {"nothing watched: voices only", watch(1, {}, std::nullopt), {"TR_bob_mic"}},
      {"visible screen, no sound", watch(1, {"TR_bob_screen"}, "TR_bob_screen"), {"TR_bob_mic", "TR_bob_screen"}},
      {"visible screen with sound", watch(1, {"TR_bob_screen"}, "TR_bob_screen", false, true),
       {"TR_bob_mic", "TR_bob_screen", "TR_bob_sound"}},
      {"visible sid outside the ids", watch(1, {"TR_bob_cam"}, "TR_bob_screen"), {"TR_bob_mic"}},
      {"paused keeps the watched screen's sound", watch(1, {"TR_bob_screen"}, "TR_bob_screen", true, true),
       {"TR_bob_mic", "TR_bob_sound"}},
      {"a muted visible video is not subscribed", watch(1, {"TR_dave_screen"}, "TR_dave_screen"), {"TR_bob_mic"}},
      {"shared media at 0.5", watch(1, {}, std::nullopt, false, false, half), {"TR_bob_mic", "TR_carol_media"}},
      // Alice's own shared media is never heard, whatever the volume.
      {"default volume 1", watch(1, {}, std::nullopt, false, false, everyone), {"TR_bob_mic", "TR_carol_media"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new RemoteVideo for each case, because all requests carry revision 1 and a repeated
    // revision would be ignored.
    auto room = lobby();
    RemoteVideo video;
    auto changed = video.update(room, c.request);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(*changed);
    std::vector<std::string> on;
    // wishes can also hold sids that were turned down, so the true entries alone are collected;
    // comparing the full set catches one subscription too many as well as one missing.
    for (const auto& [sid, wish] : room.wishes) {
      if (wish) on.push_back(sid);
    }
    std::ranges::sort(on);
    auto want = c.subscribed;
    std::ranges::sort(want);
    EXPECT_EQ(on, want);
  }
}

TEST(RemoteVideoWatch, RevisionsLimitsAndClose) {
  auto room = lobby();
  RemoteVideo video;
  auto five = video.update(room, watch(1, {"a", "b", "c", "d", "e"}, "a"));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error(), "too many video subscriptions");
  EXPECT_TRUE(room.wishes.empty());  // nothing changed
  ASSERT_TRUE(video.update(room, watch(2, {"a", "b", "TR_bob_screen", "TR_bob_screen"}, "TR_bob_screen")));
  EXPECT_EQ(video.watch().ids.size(), 3U);  // duplicates collapse
  EXPECT_TRUE(room.wishes["TR_bob_screen"]);
  // The same revision again, and an older one: accepted, nothing changes.
  EXPECT_EQ(video.update(room, watch(2, {}, std::nullopt)).value(), false);
  // false means accepted but out of date, not an error: a request that arrives late cannot undo
  // the newer watch.
  EXPECT_EQ(video.update(room, watch(1, {}, std::nullopt)).value(), false);
  EXPECT_TRUE(room.wishes["TR_bob_screen"]);

  // dave unmutes: the next reconciliation (a room event) subscribes him.
  ASSERT_TRUE(video.update(room, watch(3, {"TR_dave_screen"}, "TR_dave_screen")));
  EXPECT_FALSE(room.wishes["TR_dave_screen"]);
  // A mute change brings no new revision; the stored watch is applied again to the room as it is
  // now.
  room.remotes[3].publications[0].muted = false;
  video.apply_subscriptions(room);
  EXPECT_TRUE(room.wishes["TR_dave_screen"]);

  room.deliver();
  video.apply_subscriptions(room);
  EXPECT_EQ(video.reader_sids(), std::vector<std::string>{"TR_dave_screen"});
  video.close();
  // After close this call withdraws the wishes; it does not bring back the watch, though that is
  // still stored.
  video.apply_subscriptions(room);
  for (const auto& [sid, wish] : room.wishes) EXPECT_FALSE(wish) << sid;  // microphones too
  EXPECT_TRUE(video.reader_sids().empty());
  EXPECT_EQ(video.slot("TR_dave_screen"), nullptr);
  // The watch itself stays as it was.
  EXPECT_EQ(video.watch().revision, 3U);
}

// A new buffer each time, with black's neutral chroma and a fixed timestamp of 1, so two calls
// with equal arguments give frames that differ by identity alone.
StoredFrame solid(int width, int height, std::uint8_t luma = 128, int rotation = 0) {
  auto frame = media_bindings::I420Frame::black(width, height);
  std::ranges::fill(frame.y, luma);
  return StoredFrame{std::make_shared<const media_bindings::I420Frame>(std::move(frame)), 1, rotation};
}

TEST(RemoteVideoReader, FramesReachTheSlotOneSequenceEach) {
  auto room = lobby();
  RemoteVideo video;
  ASSERT_TRUE(video.update(room, watch(1, {"TR_bob_screen"}, "TR_bob_screen")));
  EXPECT_TRUE(video.reader_sids().empty());  // no track yet
  room.deliver();
  video.apply_subscriptions(room);
  auto slot = video.slot("TR_bob_screen");
  ASSERT_NE(slot, nullptr);
  auto feed = room.feeds["TR_bob_screen"];
  for (int i = 0; i < 3; ++i) feed->push(solid(4, 4));
  // The slot holds one frame at a time, but its sequence counts every store, so three pushes read
  // as 3 even if the first two were already replaced.
  EXPECT_TRUE(testing::eventually([&] { return slot->read().sequence == 3; }));
  feed->end();
  // The stream ended: the slot keeps its frame, the entry stays so no second
  // reader starts for the sid.
  EXPECT_TRUE(testing::eventually([&] { return feed->frames.empty(); }));
  // Nothing marks a reader that wrongly starts or a slot that is wrongly cleared, so the test
  // gives either some time before it looks again.
  std::this_thread::sleep_for(200ms);
  video.apply_subscriptions(room);
  EXPECT_EQ(slot->read().sequence, 3U);
  EXPECT_EQ(video.slot("TR_bob_screen"), slot);

  // Pausing unsubscribes the video and stops its reader.
  ASSERT_TRUE(video.update(room, watch(2, {"TR_bob_screen"}, "TR_bob_screen", true)));
  EXPECT_FALSE(room.wishes["TR_bob_screen"]);
  EXPECT_EQ(video.slot("TR_bob_screen"), nullptr);
}

TEST(MediaListening, PageValuesAreCleaned) {
  struct Case {
    const char* json;
    float default_volume;
    std::map<std::string, float> volumes;
  };
  // Volumes are held between 0 and 3, so 7 gives 3 and -1 gives 0. 1e39 is past the largest float,
  // about 3.4e38, and counts as 0 rather than 3. Names are lowered beyond ASCII too, as ÉVE shows.
  const std::vector<Case> cases = {
      {"null", 0, {}},
      {"{}", 0, {}},
      {R"({"default_volume": 0.5})", 0.5F, {}},
      {R"({"default_volume": 7})", 3.0F, {}},
      {R"({"default_volume": -1})", 0.0F, {}},
      {R"({"default_volume": 1e39})", 0.0F, {}},
      {R"({"volumes": {"Bob": 0.5, "ÉVE": 1e39, "zed": 4}})", 0, {{"bob", 0.5F}, {"éve", 0.0F}, {"zed", 3.0F}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_media_listening(nlohmann::json::parse(c.json));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->default_volume, c.default_volume);
    EXPECT_EQ(read->volumes, c.volumes);
  }
  // A wrong type fails the whole read, unlike a number out of range, which is corrected.
  for (const char* bad : {"[]", "3", R"({"default_volume": "x"})", R"({"volumes": [1]})", R"({"volumes": {"a": true}})"}) {
    EXPECT_FALSE(read_media_listening(nlohmann::json::parse(bad))) << bad;
  }
}

// Reads a little-endian value; the caller makes sure that four bytes exist at the offset. The top
// byte is cast before the shift because a uint8_t is promoted to int, where 0x80 << 24 would not
// fit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

TEST(VideoFrames, PicturesAreFittedNeverEnlarged) {
  struct Case {
    int w0, h0;
    std::uint32_t width, height;
    std::uint32_t w, h;
  };
  // The picture is scaled by the smaller ratio and each side goes down to an even number. A box of
  // 17x1000 makes 1280x720 into 17 by about 9.6, so 16x8. Asking for 0x0 is read as 16x16, which
  // gives 16x12 for 640x480, and a 4000x4000 box still ends at 1920x1080.
  const std::vector<Case> cases = {
      {1280, 720, 640, 640, 640, 360}, {3840, 2160, 4000, 4000, 1920, 1080}, {640, 480, 1920, 1080, 640, 480},
      {640, 480, 0, 0, 16, 12},        {3, 3, 100, 100, 2, 2},               {1280, 720, 17, 1000, 16, 8},
  };
  for (const auto& c : cases) {
    const auto size = fit_answer_size(c.w0, c.h0, c.width, c.height);
    EXPECT_EQ(size.width, c.w) << c.w0 << "x" << c.h0 << " in " << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.h) << c.w0 << "x" << c.h0 << " in " << c.width << "x" << c.height;
  }
}

TEST(VideoFrames, AnswersCarryTheHeaderAndTightRows) {
  // The header is four 32-bit words: format (2 for RGBA, 1 for I420), width, height and rotation.
  // The pixels follow at byte 16 with no row padding, so 640x360 in RGBA makes 921616 bytes.
  auto rgba = encode_frame_answer(solid(1280, 720, 200, 90), 640, 640, true);
  ASSERT_EQ(rgba.size(), 16U + 640 * 360 * 4);
  EXPECT_EQ(u32_at(rgba, 0), 2U);
  EXPECT_EQ(u32_at(rgba, 4), 640U);
  EXPECT_EQ(u32_at(rgba, 8), 360U);
  EXPECT_EQ(u32_at(rgba, 12), 90U);  // rotation told, pixels not rotated
  // Y 200 with neutral chroma: grey of (200 - 16) * 255 / 219 ≈ 214, alpha 255.
  EXPECT_NEAR(rgba[16], 214, 2);
  EXPECT_EQ(rgba[16], rgba[17]);
  EXPECT_EQ(rgba[19], 255);

  // A 3x3 picture is cut to 2x2: four luma bytes, then one U and one V, 22 bytes with the header.
  auto i420 = encode_frame_answer(solid(3, 3, 50), 640, 640, false);
  ASSERT_EQ(i420.size(), 16U + 4 + 1 + 1);
  EXPECT_EQ(u32_at(i420, 0), 1U);
  EXPECT_EQ(u32_at(i420, 4), 2U);
  EXPECT_EQ(u32_at(i420, 8), 2U);
  EXPECT_NEAR(i420[16], 50, 1);

  EXPECT_TRUE(encode_frame_answer(solid(8193, 2), 640, 640, false).empty());
  EXPECT_TRUE(encode_frame_answer(StoredFrame{}, 640, 640, false).empty());
}

TEST(VideoFrames, OnlySomethingNewIsServed) {
  VideoFrameSlot slot;
  EXPECT_TRUE(serve_slot_frame(slot, 640, 360, false, false).empty());  // nothing stored
  slot.store_frame(solid(64, 36));
  const auto first = serve_slot_frame(slot, 640, 360, false, false);
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(serve_slot_frame(slot, 640, 360, false, false).empty());
  EXPECT_EQ(serve_slot_frame(slot, 640, 360, false, true), first);
  // What counts as served is the frame with its format and size, so a change of one of them is
  // enough to be new.
  EXPECT_FALSE(serve_slot_frame(slot, 640, 360, true, false).empty());  // format changed
  EXPECT_TRUE(serve_slot_frame(slot, 640, 360, true, false).empty());   // RGBA repeats are empty too
  EXPECT_FALSE(serve_slot_frame(slot, 320, 360, true, false).empty());  // size changed
}

TEST(VideoFrames, SourcesByKeyAndOneReadAtATime) {
  auto room = lobby();
  RemoteVideo video;
  OwnPreviews none;
  EXPECT_TRUE(read_video_frame(video, none, "self", 640, 360, false, true).empty());
  EXPECT_TRUE(read_video_frame(video, none, "self-camera", 640, 360, false, true).empty());
  EXPECT_TRUE(read_video_frame(video, none, "TR_nobody", 640, 360, false, true).empty());

  auto screen = std::make_shared<VideoFrameSlot>();
  screen->store_frame(solid(32, 32));
  auto camera_frame = solid(48, 32);
  OwnPreviews own{[screen] { return screen; }, [&] { return std::optional<StoredFrame>(camera_frame); }};
  EXPECT_EQ(u32_at(read_video_frame(video, own, "self", 640, 360, false, false), 4), 32U);
  EXPECT_EQ(u32_at(read_video_frame(video, own, "self-camera", 640, 360, false, false), 4), 48U);
  // The camera's picture did not change: nothing new.
  EXPECT_TRUE(read_video_frame(video, own, "self-camera", 640, 360, false, false).empty());
  // Equal pixels and timestamp, but another buffer: newness follows the frame object and not its
  // content.
  camera_frame = solid(48, 32);
  EXPECT_FALSE(read_video_frame(video, own, "self-camera", 640, 360, false, false).empty());

  ASSERT_TRUE(video.try_begin_read());  // a read in progress
  // Refused although the repeat is asked for: while one read is open, a second gets nothing, and
  // without end_read below later reads would stay empty.
  EXPECT_TRUE(read_video_frame(video, own, "self", 640, 360, false, true).empty());
  video.end_read();
  EXPECT_FALSE(read_video_frame(video, own, "self", 640, 360, false, true).empty());
  video.close();
  EXPECT_TRUE(read_video_frame(video, own, "self", 640, 360, false, true).empty());
}

TEST(VideoSnapshot, TracksSortedAndTheShareSound) {
  auto room = lobby();
  room.locals = {Src::microphone, Src::camera};
  SnapshotSources sources{room.remote_participants(), room.local_sources(), nullptr, false};
  auto snapshot = build_video_snapshot(sources);
  ASSERT_EQ(snapshot.tracks.size(), 3U);
  EXPECT_EQ(snapshot.tracks[0].sid, "TR_bob_cam");
  EXPECT_EQ(snapshot.tracks[1].sid, "TR_bob_screen");
  EXPECT_EQ(snapshot.tracks[2].sid, "TR_dave_screen");
  EXPECT_FALSE(snapshot.tracks[0].screen);
  EXPECT_TRUE(snapshot.tracks[0].sound);  // bob shares a screen's sound
  EXPECT_TRUE(snapshot.tracks[1].screen);
  EXPECT_TRUE(snapshot.tracks[2].muted);
  EXPECT_FALSE(snapshot.tracks[2].sound);
  EXPECT_FALSE(snapshot.sharing);
  EXPECT_TRUE(snapshot.camera);
  const auto json = snapshot_json(snapshot);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"tracks", "sharing", "capture_failed", "audio_state", "audio_level",
                                            "audio_diagnostics", "camera", "camera_failed"}));
  EXPECT_EQ(json["tracks"][0].dump(),
            R"({"sid":"TR_bob_cam","identity":"bob","name":"Bob","screen":false,"muted":false,"sound":true})");
  EXPECT_EQ(json["audio_state"], "off");
  EXPECT_TRUE(json["audio_diagnostics"].is_null());

  struct Case {
    bool failed, stop, ready;
    std::optional<linux_share_audio::AudioDiagnostics> diagnostics;
    const char* state;
  };
  linux_share_audio::AudioDiagnostics unidentified;
  unidentified.unidentified = 2;
  linux_share_audio::AudioDiagnostics one_app;
  one_app.apps = 1;
  // failed and stop win over ready, as the first two rows have ready set. Of the rest,
  // unidentified sound blocks a ready capture, one not yet ready is starting, and a ready one with
  // an app is active.
  const std::vector<Case> cases = {
      {true, false, true, std::nullopt, "failed"},   {false, true, true, std::nullopt, "off"},
      {false, false, true, unidentified, "blocked"}, {false, false, false, one_app, "starting"},
      {false, false, true, one_app, "active"},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<ScreenCaptureState>();
    capture->audio_shared = std::make_shared<linux_share_audio::DesktopAudioShared>();
    capture->audio_shared->failed = c.failed;
    capture->audio_shared->stop = c.stop;
    capture->audio_shared->ready = c.ready;
    capture->audio_shared->diagnostics = c.diagnostics;
    capture->audio_shared->level = 0.25F;
    const auto shown = build_video_snapshot(SnapshotSources{{}, {Src::screen_share}, capture, true});
    EXPECT_EQ(shown.audio_state, c.state);
    // The level is passed on in every state listed, even off and failed; 0.25 is exact in binary,
    // so plain equality works.
    EXPECT_EQ(shown.audio_level, 0.25F);
    EXPECT_TRUE(shown.sharing);
    EXPECT_TRUE(shown.camera_failed);
    EXPECT_TRUE(shown.tracks.empty());
  }
}

} // namespace
} // namespace vorn::native_video
