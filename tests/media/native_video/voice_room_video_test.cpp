// The screen share, the camera and the operation broadcast of a real voice
// session, in rooms of the loopback service, with LiveKit's own Node SDK as
// the far participant: the screen of this test's Xvfb display and a scripted
// V4L2 camera reach the Node side at the size we send, and a stop takes each
// track out again; an activated broadcast carries the microphone into the
// operation room until a stop gives it back to the voice room.

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>
#include <vorn/core/text.h>
#include <vorn/livekit_room/access_token.h>
#include <vorn/livekit_room/loopback/room_service.h>

#include "fake_v4l2.h"
#include "media/native_operation_broadcast/broadcast.h"
#include "media/native_operation_broadcast/livekit_operation_room.h"
#include "media/native_video/share_options.h"
#include "node_peer.h"
#include "sound_server.h"
#include "voice/native_voice/broadcast_voice.h"
#include "voice/native_voice/manager.h"
#include "voice_harness.h"
#include "voice_room_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using livekit_room::node_peer::kSecret;
using livekit_room::node_peer::NodePeer;
using voice_test::Json;

// Judges a voice session by what a Node peer reports: the peer connects first, the session joins
// through manager_, and each start or stop is confirmed by waiting for a matching peer event. The
// parts a test works on come from manager_ by generation, the number given at the join. Every
// share, camera or broadcast request also carries a revision, which rises from one request to the
// next on the same part. The first two tests follow tracks in the lobby by sid; the third listens
// in a second room and collects ended events from the broadcast service.
constexpr const char* kUs = "vorn-user";
// LiveKit's track sources as the Node SDK numbers them.
constexpr int kCameraSource = 1;
constexpr int kScreenSource = 3;
constexpr int kScreenAudioSource = 4;

using voice_test::has_peer_dir;

// The next event `name` of `peer` that `match` accepts.
std::optional<Json> wait_match(NodePeer& peer, const std::string& name, const std::function<bool(const Json&)>& match) {
  // Has no time limit of its own: the loop ends on a match or as soon as wait_for gives nothing.
  // Events that match refuses are not kept, so a caller waits for things in the order they are
  // expected.
  for (;;) {
    auto event = peer.wait_for(name);
    if (!event) return std::nullopt;
    if (match(*event)) return event;
  }
}

class VoiceRoomVideoTest : public voice_test::VoiceRoomTest {
 protected:
  // The identity is kUs in whichever room is named, so a test can recognise us in the lobby and in
  // the operation room by the same string.
  static std::string token(const std::string& room) {
    return voice_test::room_token(kUs, "Vorn user", room, kSecret);
  }

  NativeVoiceJoinOptions join_options(std::uint64_t generation) {
    NativeVoiceJoinOptions o;
    // The caller picks the number, and the same one later finds the session in session_for_video
    // and ends it in leave.
    o.generation = generation;
    o.url = service_.url();
    o.token = token("lobby");
    return o;
  }

  // Our track of `source` as the Node side subscribed it.
  static std::optional<Json> subscribed(NodePeer& peer, int source) {
    // A missing field falls back to a value that cannot match, an empty identity or source -1, so
    // an incomplete event is passed over instead of throwing. The identity check keeps out tracks
    // of other participants.
    return wait_match(peer, "track_subscribed", [source](const Json& e) {
      return e.value("identity", "") == kUs && e.value("source", -1) == source;
    });
  }
  // Whether the Node side shows a picture of `width` × `height` on `sid`.
  static bool shows(NodePeer& peer, const std::string& sid, std::uint32_t width, std::uint32_t height) {
    // Sizes other than the expected one are skipped rather than failed, so a picture that first
    // arrives at another size still passes once the right one shows.
    return wait_match(peer, "video_size", [&](const Json& e) {
             return e.value("sid", "") == sid && e.value("width", 0U) == width && e.value("height", 0U) == height;
           })
        .has_value();
  }
  static bool unpublished(NodePeer& peer, const std::string& sid) {
    return wait_match(peer, "track_unpublished", [&](const Json& e) { return e.value("sid", "") == sid; }).has_value();
  }

};

native_video::ShareOptions first_screen() {
  auto listed = native_video::list_screen_sources(native_video::kit_capturers());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns options.
  EXPECT_TRUE(listed && !listed.value().empty() && listed.value().front().kind == "screen");
  native_video::ShareOptions o;
  // The same condition guards front(), which must not be called on an empty list.
  o.id = listed && !listed.value().empty() ? listed.value().front().id : "";
  o.kind = "screen";
  o.width = 1280;
  o.height = 720;
  o.fps = 15;
  o.bitrate = 1'500'000;
  o.capture_cursor = false;
  return native_video::parse_screen_source_id(o).value();
}

TEST_F(VoiceRoomVideoTest, ScreenAndCameraReachTheNodePeerAndLeaveOnStop) {
  ASSERT_TRUE(has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  // The peer is connected before the session joins, so it is already in the room when the tracks
  // are published.
  NodePeer peer(service_.url(), "node-peer");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.wait_for("connected"));
  auto joined = run(manager_.join(context(), join_options(1)));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_FALSE(manager_.session_for_video(2)) << "a generation the session does not have";
  auto session = manager_.session_for_video(1);
  ASSERT_TRUE(session && session->video && session->room);
  // Kept in a variable of its own because the checks after the leave still read it, when the
  // manager no longer hands the session out.
  auto video = session->video;

  // The screen of this display (1280 × 1024) fitted into the 1280 × 720 box.
  native_video::ShareEnvironment env{*clock_, video->screen_room, native_video::kit_capturers()};
  // The last argument is the share's revision: 1 here, and 2 for the stop further down.
  auto started = run(native_video::start_screen_share(first_screen(), video->share, env, 1));
  ASSERT_TRUE(started) << started.error();
  auto screen = subscribed(peer, kScreenSource);
  ASSERT_TRUE(screen);
  // Lower-cased first, so the spelling of the mime type does not decide the test.
  EXPECT_EQ(core::ascii_lowercase(screen->value("mime", "")), "video/h264");
  // Height is the tighter limit for a 5:4 screen: at 720 high the same shape is 1280 × 720 / 1024
  // = 900 wide. Asking fit_capture_size keeps the expectation in step with its rounding.
  const auto fitted = native_video::fit_capture_size(1280, 1024, 1280, 720);
  EXPECT_TRUE(shows(peer, screen->value("sid", ""), fitted.width, fitted.height))
      << "no " << fitted.width << "x" << fitted.height << " picture of the screen";
  // The sender's statistics, as the share logs them: the encoder and the size it sends.
  auto stats = run(video->screen_room->sender_stats(native_video::ScreenTrackSource::screen_share));
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_FALSE(stats.value().empty());
  EXPECT_EQ(stats.value().front().kind, "video");
  EXPECT_FALSE(stats.value().front().encoder.empty());
  // A picture has already reached the peer by this point, so the count must be above zero without
  // any further waiting.
  EXPECT_GT(stats.value().front().frames_encoded, 0U);

  // The camera: 1280 × 720 pictures bounded to the asked 640 × 360.
  auto cameras = std::make_shared<linux_camera::testing::FakeV4l2>();
  cameras->add_device("video0", linux_camera::testing::simple_camera());
  native_camera::CameraServices services{&runtime_, clock_, cameras};
  // Starts while the screen share is still running, with a revision count of its own that begins
  // at 1. 640 × 360 is half of 1280 × 720 on both sides, so the shape stays 16:9.
  auto camera_started = run(native_camera::start_camera(services, video->camera, video->camera_room, 1,
                                                        {std::nullopt, 640, 360, 30, 1'000'000}));
  ASSERT_TRUE(camera_started) << camera_started.error();
  auto camera = subscribed(peer, kCameraSource);
  ASSERT_TRUE(camera);
  EXPECT_EQ(core::ascii_lowercase(camera->value("mime", "")), "video/h264");
  EXPECT_TRUE(shows(peer, camera->value("sid", ""), 640, 360)) << "no 640x360 picture of the camera";

  auto screen_stopped = run(native_video::stop_screen_share(video->share, env, 2));
  ASSERT_TRUE(screen_stopped) << screen_stopped.error();
  // Matched by sid, so the camera track, still published at this point, cannot be mistaken for the
  // screen.
  EXPECT_TRUE(unpublished(peer, screen->value("sid", "")));
  auto camera_stopped = run(native_camera::stop_camera(services, video->camera, video->camera_room, 2));
  ASSERT_TRUE(camera_stopped) << camera_stopped.error();
  EXPECT_TRUE(unpublished(peer, camera->value("sid", "")));
  // With both stops confirmed, anything we still publish has to be the microphone; a leftover
  // screen, screen sound or camera track is named in the failure.
  for (const auto& publication : session->room->local_participant().publications) {
    EXPECT_EQ(publication.source, livekit_room::TrackSource::microphone) << publication.name << " stayed";
  }

  // Leaving closes the video side: nothing more is accepted on it.
  auto left = run(manager_.leave(context(), 1));
  ASSERT_TRUE(left) << left.error();
  EXPECT_FALSE(manager_.session_for_video(1));
  EXPECT_TRUE(video->share->closed.load());
  // Revision 10 is above the 1 and 2 used so far, so a refusal here comes from the closed state
  // and not from an old number.
  EXPECT_FALSE(native_video::accept_share_revision(*video->share, 10, false));
  EXPECT_FALSE(native_camera::advance_camera_revision(*video->camera, 10));
  // The device may be released a little after leave returns, so this polls for up to 500 × 10 ms =
  // 5 s.
  for (int i = 0; i < 500 && cameras->open_descriptors() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cameras->open_descriptors(), 0) << "the camera stayed open";
}

TEST_F(VoiceRoomVideoTest, ShareSoundReachesTheNodePeerOnScreenAudio) {
  ASSERT_TRUE(has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  vorn::testing::SoundServer server;
  ASSERT_TRUE(vorn::testing::SoundServer::ok());
  // The tone plays before the share starts, so there is sound to capture from the beginning.
  vorn::testing::Player player(server, "Share Tone", "sharetone");
  NodePeer peer(service_.url(), "node-peer");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.wait_for("connected"));
  auto joined = run(manager_.join(context(), join_options(1)));
  ASSERT_TRUE(joined) << joined.error();
  auto video = manager_.session_for_video(1)->video;

  auto options = first_screen();
  // Adds sound to the same screen options; the picture settings stay those of first_screen.
  options.system_audio = true;
  options.audio_target = "desktop";
  native_video::ShareEnvironment env{*clock_, video->screen_room, native_video::kit_capturers()};
  auto started = run(native_video::start_screen_share(options, video->share, env, 1));
  ASSERT_TRUE(started) << started.error();
  auto sound = subscribed(peer, kScreenAudioSource);
  ASSERT_TRUE(sound);
  // The session's microphone is in this room too, so only a tone on the sid of the screen sound
  // counts.
  auto tone = wait_match(peer, "tone", [&](const Json& e) { return e.value("sid", "") == sound->value("sid", ""); });
  ASSERT_TRUE(tone);
  EXPECT_NEAR((*tone)["hz"].get<double>(), 440.0, 20.0) << tone->dump();
  EXPECT_GT((*tone)["rms"].get<double>(), 300.0) << tone->dump();

  // One stop ends the whole share: the sound track has to go without a request of its own.
  auto stopped = run(native_video::stop_screen_share(video->share, env, 2));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(unpublished(peer, sound->value("sid", "")));
}

TEST_F(VoiceRoomVideoTest, OperationBroadcastCarriesTheMicrophoneUntilStopped) {
  ASSERT_TRUE(has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  // This peer sits in the room ops while the session joins the lobby, so our sound can reach it
  // only through the broadcast.
  NodePeer listener(service_.url(), "ops-listener", {"VORN_LK_ROOM=ops"});
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(listener.wait_for("connected"));
  // Set before the join, and well away from the 440 Hz the listener publishes later, so the two
  // directions cannot be confused.
  card_.microphone_hz = 700.0;
  auto joined = run(manager_.join(context(), join_options(1)));
  ASSERT_TRUE(joined) << joined.error();

  // The emit callback may run on another thread than the test, so every access to ended takes this
  // mutex.
  std::mutex ended_mutex;
  std::vector<nlohmann::json> ended;
  operation_broadcast::BroadcastServices services;
  services.runtime = &runtime_;
  services.clock = clock_;
  services.voice = voice_broadcast_side([this] { return &manager_; });
  services.connect = operation_broadcast::livekit_operation_connector(runtime_, media_bindings::kLoopbackOnlyIgnoreMask);
  services.emit = [&](std::string_view name, const nlohmann::json& payload) {
    std::lock_guard lock(ended_mutex);
    if (name == operation_broadcast::kEndedEvent) ended.push_back(payload);
  };
  // Declared after services and ended on purpose of lifetime: locals are destroyed in reverse
  // order, so what emit refers to outlives the broadcasts.
  operation_broadcast::OperationBroadcasts broadcasts;
  auto connected = run(broadcasts.connect(services, 1, 1, service_.url(), token("ops"), true));
  ASSERT_TRUE(connected) << connected.error();
  // A second step after connect, with the same two numbers; the listening broadcast further down
  // is connected with false and never activated.
  auto activated = run(broadcasts.activate(services, 1, 1));
  ASSERT_TRUE(activated) << activated.error();

  // The operation room hears our microphone.
  auto tone = listener.wait_for("tone");
  ASSERT_TRUE(tone);
  EXPECT_EQ((*tone)["identity"], kUs);
  EXPECT_NEAR((*tone)["hz"].get<double>(), 700.0, 30.0) << tone->dump();
  EXPECT_GT((*tone)["rms"].get<double>(), 500.0) << tone->dump();
  EXPECT_FALSE(manager_.status().muted);

  auto stopped = run(broadcasts.stop(services, 1, /*resume_main=*/true));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(wait_match(listener, "participant_disconnected",
                         [](const Json& e) { return e.value("identity", "") == kUs; }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      // The lock covers only the check and is released before the sleep, so emit can add its event
      // in between.
      std::lock_guard lock(ended_mutex);
      if (!ended.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Leaves time for a second ended event to turn up; without the pause the count of one could be
  // checked too early.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(ended_mutex);
    ASSERT_EQ(ended.size(), 1U) << "operation-broadcast-ended once";
    EXPECT_EQ(ended.front(), nlohmann::json(1));
  }
  // The microphone is the voice room's again, unmuted.
  auto parts = manager_.session_for_broadcast(1);
  ASSERT_TRUE(parts);
  // Nothing is left to restore and, as the next check shows under its mutex, no replacement source
  // stands in for the microphone.
  EXPECT_FALSE(parts->shared->restore_pending.load());
  {
    std::lock_guard lock(parts->shared->replacement_mutex);
    EXPECT_FALSE(parts->shared->replacement_source);
  }
  EXPECT_FALSE(manager_.status().muted);

  // A listening broadcast plays the operation room through the voice output
  // (the stop of 1 took revision 2 for itself).
  listener.command({{"op", "publish_tone"}});
  ASSERT_TRUE(listener.wait_for("tone_published"));
  auto listening = run(broadcasts.connect(services, 1, 3, service_.url(), token("ops"), false));
  ASSERT_TRUE(listening) << listening.error();
  bool heard = false;
  for (int i = 0; i < 300 && !heard; ++i) {
    const auto played = voice_test::measure_tone(card_.played(1000ms));
    // Pitch and loudness must both fit in the same one-second stretch, so near-silence with a
    // chance frequency does not pass. Up to 300 tries are made, since playback starts some time
    // after connect returns.
    heard = std::abs(played.frequency_hz - 440.0) < 20.0 && played.rms > 0.01;
    if (!heard) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(heard) << "the operation room's 440 Hz did not play";
  auto listened = run(broadcasts.stop(services, 3, /*resume_main=*/true));
  ASSERT_TRUE(listened) << listened.error();
  // Waits up to 500 × 20 ms = 10 s for the second event, then lets the comparison below decide.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(ended_mutex);
      if (ended.size() >= 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(ended_mutex);
  // Compares the whole list, so an extra, missing or swapped event fails: one per stop, each
  // carrying the number of the broadcast it ended.
  EXPECT_EQ(ended, (std::vector<nlohmann::json>{1, 3}));
}

} // namespace
} // namespace vorn
