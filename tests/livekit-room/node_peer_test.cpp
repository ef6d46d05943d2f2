// Our room client and LiveKit's own Node SDK (@livekit/rtc-node) in one room
// of the loopback service: the independent check that both speak the same
// protocol. The peer is tests/livekit-room/peer/peer.mjs, installed with
// `npm ci` by the test set-up (VORN_LK_PEER_DIR).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/loopback/room_service.h"
#include "vorn/livekit_room/room.h"
#include "vorn/livekit_room/video_frame_reader.h"
#include "feeders.h"
#include "room_joins.h"
#include "node_peer.h"
#include "test_signals.h"

// Puts a room client of this library and a Node process in one room of an in-process service, and
// checks what each receives from the other. The tests join as "ada" through Room::connect and
// start "nora" as a NodePeer, with one key and secret behind both. JSON commands drive Node; the
// evidence is Node's JSON events, ada's room events and the decoded sound or pictures. NodePeer
// drops the events it skips while waiting, so each test must wait for Node's events in the order
// they arrive. The encrypted tests also compare the service's frame counters.
extern char** environ;

namespace vorn::livekit_room {
namespace {

using namespace std::chrono_literals;

using node_peer::kKey;
using node_peer::kSecret;
using node_peer::kWait;
using node_peer::NodePeer;

// GoogleTest builds a new fixture for each test, so participants and frame counters do not carry
// over from one to the next. Rooms and peers are locals of the test bodies and are therefore gone
// before service_ is destroyed.
class NodePeerTest : public ::testing::Test {
 protected:
  // options() runs before service_ exists; being static, it cannot touch the member under
  // construction.
  NodePeerTest() : service_(options()) {}

  // The service must hold the same pair that signs the tokens in join() and that NodePeer hands to
  // its process as VORN_LK_KEY and VORN_LK_SECRET; a mismatch would keep one side out of the room.
  static loopback::RoomServiceOptions options() {
    loopback::RoomServiceOptions options;
    options.api_key = kKey;
    options.api_secret = kSecret;
    return options;
  }

  // A fatal failure here keeps the test body from running. Without the check a missing install
  // would show up late: NodePeer takes an unset directory as an empty string, node itself would
  // still start, and the test would then fail waiting for "connected".
  void SetUp() override {
    const char* dir = std::getenv("VORN_LK_PEER_DIR");
    ASSERT_NE(dir, nullptr) << "VORN_LK_PEER_DIR is set by the test set-up";
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "node_modules" / "@livekit" / "rtc-node"))
        << "the Node peer is not installed (npm ci in " << dir << ")";
  }

  // Returns null after recording a failure, because the ASSERT macros cannot be used in a function
  // that returns a value. Callers must therefore check the result with ASSERT_TRUE before using
  // it. Without `e2ee` the room joins unencrypted.
  RoomPtr join(const std::string& identity, std::optional<E2eeOptions> e2ee = std::nullopt) {
    auto claims = testing::join_claims(kKey, identity);
    claims.name = identity + " from cpp";
    auto room_options = testing::loopback_options();
    room_options.e2ee = std::move(e2ee);
    auto room = Room::connect(service_.url(), make_access_token(claims, kSecret), room_options);
    EXPECT_TRUE(room) << room.error();
    return room ? *room : nullptr;
  }

  static std::optional<RoomEvent> wait_for(Room& room, RoomEventType type, const std::string& identity) {
    return testing::wait_for_event(room, type, identity, kWait);
  }

  // A TrackSubscribed from the identity whose track is there to read.
  static std::optional<RoomEvent> subscribed_with_track(Room& room, const std::string& identity) {
    // Each pass takes a later event, so a subscription whose track cannot be found yet is passed
    // over for the next one. The loop ends with nullopt once a single wait gets no event; kWait
    // bounds each wait, not the whole search.
    std::optional<RoomEvent> subscribed;
    do {
      subscribed = wait_for(room, RoomEventType::track_subscribed, identity);
    } while (subscribed && !room.remote_track(subscribed->track_sid));
    return subscribed;
  }

  // Node's report of our 640×360 camera at its size (the encoder may start smaller).
  static std::optional<nlohmann::json> node_shows_full_size(NodePeer& node) {
    // Reports of other sizes are consumed and dropped: after 320×180 and then 640×360, the second
    // is returned. An empty result means that no further report came within one wait, or that the
    // peer's output ended.
    std::optional<nlohmann::json> size;
    do {
      size = node.wait_for("video_size");
    } while (size && !((*size)["width"] == 640 && (*size)["height"] == 360));
    return size;
  }

  // Node's camera, 320×240 and light grey, as our reader shows it.
  static void expect_nodes_picture(const media_bindings::MediaTrack& track) {
    // The ASSERTs in this helper return from the helper alone; the calling test records the
    // failure and carries on with its next step.
    VideoFrameReader reader(track, VideoFrameLayout::rgba);
    std::optional<VideoFrame> frame;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Frames of another size are passed over until the deadline. If the right size never comes,
    // the last frame read stays in `frame` and the size checks below the loop fail on it.
    while (std::chrono::steady_clock::now() < deadline) {
      frame = reader.next_frame(10s);
      ASSERT_TRUE(frame) << "no video from Node";
      if (frame->width == 320 && frame->height == 240) break;
    }
    ASSERT_EQ(frame->width, 320);
    ASSERT_EQ(frame->height, 240);
    // Byte offset of the pixel at row 120, column 160, with four bytes a pixel: (38400 + 160) * 4
    // = 154240. It holds only for rows 320 pixels wide, hence the size checks first.
    const std::size_t centre = (120 * 320 + 160) * 4;
    // Reads red, green and blue and leaves alpha out. The codec is lossy, so values from 188 to
    // 212 pass for a grey of 200.
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(frame->data[centre + channel], 200, 12) << channel;
  }

  loopback::RoomService service_;
};

// Ada joins first on purpose: Node must find her in the list that comes with its "connected"
// event, while ada learns of nora through a participant_connected event. Each later change is
// awaited on the far side before the next is made, so that no wait can swallow an event a later
// step needs.
TEST_F(NodePeerTest, NodeAndOurClientSeeEachOtherAndTheirChanges) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  NodePeer node(service_.url(), "nora");
  ASSERT_TRUE(node.started());
  const auto connected = node.wait_for("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["remotes"], nlohmann::json::array({"ada"}));
  const auto nora = wait_for(*ada, RoomEventType::participant_connected, "nora");
  ASSERT_TRUE(nora);

  ada->set_metadata(R"({"status":"busy"})");
  const auto metadata = node.wait_for("metadata_changed");
  ASSERT_TRUE(metadata);
  EXPECT_EQ((*metadata)["identity"], "ada");
  EXPECT_EQ((*metadata)["metadata"], R"({"status":"busy"})");

  ada->set_name("Ada Lovelace");
  const auto name = node.wait_for("name_changed");
  ASSERT_TRUE(name);
  EXPECT_EQ((*name)["name"], "Ada Lovelace");

  node.command({{"op", "metadata"}, {"text", "from node"}});
  const auto theirs = wait_for(*ada, RoomEventType::participant_metadata_changed, "nora");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->text, "from node");

  node.command({{"op", "data"}, {"text", "hello from node"}});
  const auto data = wait_for(*ada, RoomEventType::data_received, "nora");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "hello from node");
  // The message itself arrives in payload; text holds a separate string that the peer sends along
  // with it.
  EXPECT_EQ(data->text, "node");

  const std::string text = "hello from cpp";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::optional<nlohmann::json> heard;
  ASSERT_TRUE(ada->publish_data(bytes, true, "cpp", {}));
  heard = node.wait_for("data");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["text"], text);
  EXPECT_EQ((*heard)["identity"], "ada");

  node.command({{"op", "leave"}});
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_disconnected, "nora"));
}

// The tone of the bindings' tests: 440 Hz at amplitude 8000.
constexpr double kToneHz = 440.0;
// The RMS of a sine is its peak divided by the square root of two, here about 5657. The level
// checks express what was heard in decibels relative to this.
constexpr double kToneRms = 8000.0 / 1.4142135623730951;

// Checks frequency, level, muting and speaker reports for our tone, then frequency and level for
// Node's.
TEST_F(NodePeerTest, ToneCrossesTheServiceBothWays) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  NodePeer node(service_.url(), "nora");
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(node.wait_for("connected"));

  // Ours to Node.
  media_bindings::NativeAudioSource source({}, 48000, 1, 50);
  auto track = ada->create_audio_track("ada-mic", source);
  // Held by pointer so that the test can stop the feed before it unpublishes. The feeder's thread
  // uses `source` by reference, so `source` is declared first and outlives it.
  auto feeder = std::make_unique<testing::ToneFeeder>(source);
  auto published = ada->publish_track(TrackPublishOptions{.name = "mic", .kind = TrackKind::audio,
                                                          .source = TrackSource::microphone, .track = track},
                                      kWait);
  ASSERT_TRUE(published) << published.error();
  const auto node_subscribed = node.wait_for("track_subscribed");
  ASSERT_TRUE(node_subscribed);
  EXPECT_EQ((*node_subscribed)["sid"], published->sid);
  const auto heard = node.wait_for("tone");
  ASSERT_TRUE(heard);
  EXPECT_NEAR((*heard)["hz"].get<double>(), kToneHz, 2.0);
  // Within 3 dB of the sent level means an RMS between roughly 4005 and 7991. The floor of 1e-9
  // keeps log10 away from zero: complete silence gives about -255 dB and a plain failure instead
  // of minus infinity.
  EXPECT_NEAR(20 * std::log10(std::max((*heard)["rms"].get<double>(), 1e-9) / kToneRms), 0.0, 3.0);
  // The feeder keeps running while the track is muted, so the change of speakers must come from
  // the mute and not from a source gone quiet. Waiting for "track_muted" first also discards
  // earlier speaker reports that may still name ada.
  ada->set_track_muted(published->sid, true);
  const auto muted = node.wait_for("track_muted");
  ASSERT_TRUE(muted);
  EXPECT_EQ((*muted)["sid"], published->sid);
  // A muted track does not make its publisher a speaker.
  const auto silent = node.wait_for("active_speakers");
  ASSERT_TRUE(silent);
  EXPECT_EQ((*silent)["identities"], nlohmann::json::array());
  ada->set_track_muted(published->sid, false);
  ASSERT_TRUE(node.wait_for("track_unmuted"));
  const auto speaking = node.wait_for("active_speakers");
  ASSERT_TRUE(speaking);
  EXPECT_EQ((*speaking)["identities"], nlohmann::json::array({"ada"}));
  // Joins the feeding thread, so no more sound is captured once the track is withdrawn.
  feeder.reset();
  ASSERT_TRUE(ada->unpublish_track(published->sid));
  const auto unpublished = node.wait_for("track_unpublished");
  ASSERT_TRUE(unpublished);
  EXPECT_EQ((*unpublished)["sid"], published->sid);

  // Node's to ours.
  node.command({{"op", "publish_tone"}});
  const auto subscribed = wait_for(*ada, RoomEventType::track_subscribed, "nora");
  ASSERT_TRUE(subscribed);
  const auto remote = ada->remote_track(subscribed->track_sid);
  ASSERT_TRUE(remote);
  const auto remotes = ada->remote_participants();
  ASSERT_EQ(remotes.size(), 1u);
  ASSERT_EQ(remotes[0].publications.size(), 1u);
  EXPECT_EQ(remotes[0].publications[0].source, TrackSource::microphone);
  media_bindings::NativeAudioStream stream(*remote, 48000, 1, 20);
  std::vector<double> samples;
  for (std::size_t frames = 0; frames < 300;) {
    auto frame = stream.next_frame(5s);
    ASSERT_TRUE(frame) << "the stream stopped after " << frames << " frames";
    // The first 200 frames are read and dropped, since playout delivers frames even before sound
    // arrives. Frames 201 to 300 are kept: 100 frames of 10 ms, or 48000 samples, one second to
    // measure.
    if (++frames <= 200) continue;
    samples.insert(samples.end(), frame->data.begin(), frame->data.end());
  }
  const auto measure = media_bindings::testing::measure_tone(samples, 48000);
  EXPECT_NEAR(measure.frequency_hz, kToneHz, 2.0);
  EXPECT_NEAR(20 * std::log10(std::max(measure.rms, 1e-9) / kToneRms), 0.0, 3.0);
  node.command({{"op", "leave"}});
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_disconnected, "nora"));
}

// All three cases share one service and reuse the identities "ada" and "nora", so each case has to
// empty the room before the next begins. A failed ASSERT ends the whole test, leaving the
// remaining cases unrun; the scoped trace names the case that failed.
TEST_F(NodePeerTest, EncryptedToneCrossesOnlyWithTheSameKey) {
  struct Case {
    const char* what;
    const char* our_key;   // null: no E2EE
    const char* node_key;  // null: no E2EE
    bool heard;
  };
  // `heard` applies to both directions. With different keys both sides still join, publish and
  // subscribe; what must be missing is the sound.
  const Case cases[] = {
      {"E2EE off", nullptr, nullptr, true},
      {"one shared key", "shared room key", "shared room key", true},
      {"different keys", "shared room key", "another key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters run for the life of the service, so each case looks at the difference from its
    // own starting point.
    const auto before = service_.relayed_frames();
    const auto claims = testing::join_claims(kKey, "ada");
    auto room_options = testing::loopback_options();
    if (c.our_key != nullptr) room_options.e2ee = E2eeOptions{testing::shared_key(c.our_key)};
    auto connected = Room::connect(service_.url(), make_access_token(claims, kSecret), room_options);
    ASSERT_TRUE(connected) << connected.error();
    const auto ada = *connected;
    std::vector<std::string> environment;
    if (c.node_key != nullptr) environment.push_back(std::string("VORN_LK_E2EE_KEY=") + c.node_key);
    NodePeer node(service_.url(), "nora", environment);
    ASSERT_TRUE(node.started());
    ASSERT_TRUE(node.wait_for("connected"));

    // Ours to Node.
    media_bindings::NativeAudioSource source({}, 48000, 1, 50);
    testing::ToneFeeder feeder(source);
    auto published = ada->publish_track(TrackPublishOptions{.name = "mic", .kind = TrackKind::audio,
                                                            .source = TrackSource::microphone,
                                                            .track = ada->create_audio_track("ada-mic", source)},
                                        kWait);
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(published->encrypted, c.our_key != nullptr);
    // The event is required in every case, even with different keys: there the low level, not a
    // missing event, shows that Node could not decode the tone.
    const auto heard = node.wait_for("tone");
    ASSERT_TRUE(heard);
    const double node_db = 20 * std::log10(std::max((*heard)["rms"].get<double>(), 1e-9) / kToneRms);
    if (c.heard) {
      EXPECT_NEAR((*heard)["hz"].get<double>(), kToneHz, 2.0);
      EXPECT_NEAR(node_db, 0.0, 3.0);
    } else {
      // Below -40 dB is less than a hundredth of the sent level, an RMS under about 57. The
      // frequency is left unchecked, as there should be no tone to find.
      EXPECT_LT(node_db, -40.0);
    }

    // Node's to ours.
    node.command({{"op", "publish_tone"}});
    const auto subscribed = wait_for(*ada, RoomEventType::track_subscribed, "nora");
    ASSERT_TRUE(subscribed);
    const auto remote = ada->remote_track(subscribed->track_sid);
    ASSERT_TRUE(remote);
    media_bindings::NativeAudioStream stream(*remote, 48000, 1, 20);
    std::vector<double> samples;
    for (std::size_t frames = 0; frames < 300;) {
      auto frame = stream.next_frame(5s);
      ASSERT_TRUE(frame) << "the stream stopped after " << frames << " frames";
      if (++frames <= 200) continue;
      samples.insert(samples.end(), frame->data.begin(), frame->data.end());
    }
    const auto measure = media_bindings::testing::measure_tone(samples, 48000);
    const double our_db = 20 * std::log10(std::max(measure.rms, 1e-9) / kToneRms);
    if (c.heard) {
      EXPECT_NEAR(measure.frequency_hz, kToneHz, 2.0);
      EXPECT_NEAR(our_db, 0.0, 3.0);
    } else {
      EXPECT_LT(our_db, -40.0);
    }

    // With E2EE no plain Opus crossed the service: every frame it carried was sealed.
    const auto after = service_.relayed_frames();
    // `frames` does not count all media: with E2EE off the tone crossed both ways and the count
    // must still stand still. With keys, the lower bound keeps the equality from passing on 0 ==
    // 0, and a single frame without a trailer breaks it, for example 399 against 400.
    if (c.our_key != nullptr) {
      EXPECT_GT(after.frames - before.frames, 200u);
      EXPECT_EQ(after.with_frame_trailer - before.with_frame_trailer, after.frames - before.frames);
    } else {
      EXPECT_EQ(after.frames, before.frames);
    }
    node.command({{"op", "leave"}});
    // Nora must be gone before the next case starts another peer under the same identity; ada's
    // room is closed for the same reason.
    ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_disconnected, "nora"));
    ada->close();
  }
}

// Sends H.264 one way and VP8 the other, then withdraws each camera and checks that the far side
// notices.
TEST_F(NodePeerTest, VideoCrossesTheServiceBothWays) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  NodePeer node(service_.url(), "nora");
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(node.wait_for("connected"));

  // Our H.264 camera to Node, at its size (the encoder may start smaller).
  media_bindings::NativeVideoSource camera(640, 360, false);
  // Runs to the end of the test, so pictures keep coming while the encoder works up to full size.
  testing::GreyFeeder feeder(camera, 200);
  auto published = ada->publish_video(
      camera, VideoPublishOptions{.name = "cam", .source = TrackSource::camera, .video_codec = "h264"}, kWait);
  ASSERT_TRUE(published) << published.error();
  const auto size = node_shows_full_size(node);
  ASSERT_TRUE(size) << "Node never showed 640x360";
  EXPECT_EQ((*size)["identity"], "ada");
  EXPECT_EQ((*size)["sid"], published->sid);

  // Node's VP8 camera to our reader.
  node.command({{"op", "publish_video"}});
  const auto subscribed = subscribed_with_track(*ada, "nora");
  ASSERT_TRUE(subscribed);
  const auto remotes = ada->remote_participants();
  ASSERT_EQ(remotes.size(), 1u);
  ASSERT_EQ(remotes[0].publications.size(), 1u);
  EXPECT_EQ(remotes[0].publications[0].kind, TrackKind::video);
  EXPECT_EQ(remotes[0].publications[0].source, TrackSource::camera);
  // The dereference relies on subscribed_with_track having just found a track under this sid.
  expect_nodes_picture(*ada->remote_track(subscribed->track_sid));

  // Node withdraws its camera (through its offer): we lose the media, then the publication.
  node.command({{"op", "unpublish"}, {"sid", subscribed->track_sid}});
  const auto unsubscribed = wait_for(*ada, RoomEventType::track_unsubscribed, "nora");
  ASSERT_TRUE(unsubscribed);
  EXPECT_EQ(unsubscribed->track_sid, subscribed->track_sid);
  // Takes the very next event instead of searching for one, so the test also fixes the order:
  // anything between the unsubscription and the unpublication fails it.
  const auto withdrawn = ada->next_event(kWait);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->type, RoomEventType::track_unpublished);
  // Nora is still in the room at this point, so she keeps her entry, now with an empty list of
  // publications.
  EXPECT_TRUE(ada->remote_participants()[0].publications.empty());

  ASSERT_TRUE(ada->unpublish_track(published->sid));
  const auto unpublished = node.wait_for("track_unpublished");
  ASSERT_TRUE(unpublished);
  EXPECT_EQ((*unpublished)["sid"], published->sid);
  node.command({{"op", "leave"}});
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_disconnected, "nora"));
}

// The service carries encrypted video as it came: each side decodes the
// other's pictures with the shared key, and every frame that crossed was sealed.
TEST_F(NodePeerTest, EncryptedVideoCrossesTheServiceBothWays) {
  // Taken before anyone joins, so that every frame of this test falls within the difference.
  const auto before = service_.relayed_frames();
  const auto ada = join("ada", E2eeOptions{testing::shared_key("shared video key")});
  ASSERT_TRUE(ada);
  NodePeer node(service_.url(), "nora", {"VORN_LK_E2EE_KEY=shared video key"});
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(node.wait_for("connected"));

  media_bindings::NativeVideoSource camera(640, 360, false);
  testing::GreyFeeder feeder(camera, 200);
  auto published = ada->publish_video(
      camera, VideoPublishOptions{.name = "cam", .source = TrackSource::camera, .video_codec = "h264"}, kWait);
  ASSERT_TRUE(published) << published.error();
  EXPECT_TRUE(published->encrypted);
  const auto size = node_shows_full_size(node);
  ASSERT_TRUE(size) << "Node never showed 640x360";

  node.command({{"op", "publish_video"}});
  const auto subscribed = subscribed_with_track(*ada, "nora");
  ASSERT_TRUE(subscribed);
  // The grey level is what proves decryption here: frames merely arriving would not give about 200
  // at the centre.
  expect_nodes_picture(*ada->remote_track(subscribed->track_sid));

  const auto after = service_.relayed_frames();
  // Some traffic has to be shown first; without it the next check would hold trivially with no
  // frames at all.
  EXPECT_GT(after.frames - before.frames, 30u);
  EXPECT_EQ(after.with_frame_trailer - before.with_frame_trailer, after.frames - before.frames);
  node.command({{"op", "leave"}});
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_disconnected, "nora"));
}

} // namespace
} // namespace vorn::livekit_room
