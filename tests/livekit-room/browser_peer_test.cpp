// Our room client and LiveKit's browser SDK (livekit-client in Debian's
// Chromium) in one room of the loopback service: the second outside check of
// the protocol, and the one that needs what only browsers ask for (CORS,
// encrypted data packets, simulcast layers). The peer is
// tests/livekit-room/browser/driver.mjs, installed with `npm ci` by the test
// set-up (VORN_LK_BROWSER_DIR); it speaks the Node peer's line protocol.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

namespace vorn::livekit_room {
namespace {

using namespace std::chrono_literals;

using node_peer::kKey;
using node_peer::kSecret;
using node_peer::kWait;
using node_peer::NodePeer;

constexpr double kOurToneHz = 440.0;
constexpr double kBrowserToneHz = 660.0;
constexpr double kToneRms = 8000.0 / 1.4142135623730951;
// How long a browser's simulcast top layer may take to come after its first
// picture (a bound for the wait, with room for a loaded machine).
constexpr auto kTopLayerWait = 10s;

double level_db(double rms) { return 20 * std::log10(std::max(rms, 1e-9) / kToneRms); }

class BrowserPeerTest : public ::testing::Test {
 protected:
  BrowserPeerTest() : service_(options()) {}

  static loopback::RoomServiceOptions options() {
    loopback::RoomServiceOptions options;
    options.api_key = kKey;
    options.api_secret = kSecret;
    return options;
  }

  void SetUp() override {
    const char* dir = std::getenv("VORN_LK_BROWSER_DIR");
    ASSERT_NE(dir, nullptr) << "VORN_LK_BROWSER_DIR is set by the test set-up";
    browser_dir_ = dir;
    ASSERT_TRUE(std::filesystem::exists(browser_dir_ / "node_modules" / "livekit-client"))
        << "the browser peer is not installed (npm ci in " << dir << ")";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is not installed";
  }

  static std::string token(const std::string& identity) {
    auto claims = testing::join_claims(kKey, identity);
    claims.name = identity;
    return make_access_token(claims, kSecret);
  }

  RoomPtr join(const std::string& identity, const char* key = nullptr) {
    auto room_options = testing::loopback_options();
    if (key != nullptr) room_options.e2ee = E2eeOptions{testing::shared_key(key)};
    auto room = Room::connect(service_.url(), token(identity), room_options);
    EXPECT_TRUE(room) << room.error();
    return room ? *room : nullptr;
  }

  // The browser, joined with the SDK's default connect options.
  std::unique_ptr<NodePeer> browser(const std::string& identity, const char* key = nullptr,
                                    std::vector<std::string> environment = {}) {
    environment.push_back("VORN_LK_TOKEN=" + token(identity));
    if (key != nullptr) environment.push_back(std::string("VORN_LK_E2EE_KEY=") + key);
    auto peer = std::make_unique<NodePeer>(service_.url(), identity, environment, (browser_dir_ / "driver.mjs").string());
    EXPECT_TRUE(peer->started());
    return peer;
  }

  static std::optional<RoomEvent> wait_for(Room& room, RoomEventType type, const std::string& identity) {
    return testing::wait_for_event(room, type, identity, kWait);
  }

  // Our packet to the browser (sent until its subscriber channel is open),
  // then the browser's to us.
  static void expect_data_both_ways(Room& ours, NodePeer& theirs, const std::string& their_identity,
                                    const std::string& text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    std::optional<nlohmann::json> received;
    for (int attempt = 0; attempt < 40 && !received; ++attempt) {
      ASSERT_TRUE(ours.publish_data(bytes, true, "cpp", {}));
      received = theirs.wait_for_within("data", 500ms);
    }
    ASSERT_TRUE(received) << "the browser never got our packet";
    EXPECT_EQ((*received)["text"], text);
    EXPECT_EQ((*received)["topic"], "cpp");
    EXPECT_EQ((*received)["identity"], ours.local_participant().identity);

    theirs.command({{"op", "data"}, {"text", text + " back"}});
    const auto back = wait_for(ours, RoomEventType::data_received, their_identity);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->payload.begin(), back->payload.end()), text + " back");
    EXPECT_EQ(back->text, "browser");
  }

  std::filesystem::path browser_dir_;
  loopback::RoomService service_;
};

// Default connect options reach Connected (through the SDK's `/rtc/v1`
// probe and its fallback), reliable data crosses both ways, and a browser
// whose signal socket the service drops resumes as itself.
TEST_F(BrowserPeerTest, DefaultConnectDataAndResume) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  auto bri = browser("bri");
  const auto connected = bri->wait_for("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["remotes"], nlohmann::json::array({"ada"}));
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_connected, "bri"));
  expect_data_both_ways(*ada, *bri, "bri", "plain hello");
  EXPECT_GT(service_.relayed_frames().user_packets, 0u);

  const auto sid = service_.participant("lobby", "bri")->sid();
  ASSERT_TRUE(service_.drop_signal("lobby", "bri"));
  ASSERT_TRUE(bri->wait_for("reconnected"));
  ASSERT_TRUE(service_.participant("lobby", "bri"));
  EXPECT_EQ(service_.participant("lobby", "bri")->sid(), sid);
  expect_data_both_ways(*ada, *bri, "bri", "after the resume");
  bri->command({{"op", "leave"}});
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_disconnected, "bri"));
}

// With one shared key both ways the data travels as LiveKit's encrypted
// packets: the service relays them without a single clear user packet.
TEST_F(BrowserPeerTest, EncryptedDataCrossesBothWaysSealed) {
  const auto ada = join("ada", "shared data key");
  ASSERT_TRUE(ada);
  auto bri = browser("bri", "shared data key");
  const auto connected = bri->wait_for("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["encrypted"], true);
  expect_data_both_ways(*ada, *bri, "bri", "sealed hello");
  const auto relayed = service_.relayed_frames();
  EXPECT_EQ(relayed.user_packets, 0u);
  EXPECT_GE(relayed.encrypted_packets, 2u);
  bri->command({{"op", "leave"}});
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_disconnected, "bri"));
}

// Our 440 Hz tone reaches the browser and its 660 Hz tone reaches us, in
// clear and with one shared key; with different keys neither is heard.
TEST_F(BrowserPeerTest, TonesCrossPlainAndWithTheSameKeyOnly) {
  struct Case {
    const char* what;
    const char* our_key;
    const char* browser_key;
    bool heard;
  };
  const Case cases[] = {
      {"E2EE off", nullptr, nullptr, true},
      {"one shared key", "shared room key", "shared room key", true},
      {"different keys", "shared room key", "another key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ada = join("ada", c.our_key);
    ASSERT_TRUE(ada);
    auto bri = browser("bri", c.browser_key);
    ASSERT_TRUE(bri->wait_for("connected"));

    media_bindings::NativeAudioSource source({}, 48000, 1, 50);
    testing::ToneFeeder feeder(source);
    auto published = ada->publish_track(TrackPublishOptions{.name = "mic", .kind = TrackKind::audio,
                                                            .source = TrackSource::microphone,
                                                            .track = ada->create_audio_track("ada-mic", source)},
                                        kWait);
    ASSERT_TRUE(published) << published.error();
    const auto heard = bri->wait_for("tone");
    ASSERT_TRUE(heard);
    if (c.heard) {
      EXPECT_NEAR((*heard)["hz"].get<double>(), kOurToneHz, 2.0);
      EXPECT_NEAR(level_db((*heard)["rms"].get<double>()), 0.0, 3.0);
    } else {
      EXPECT_LT(level_db((*heard)["rms"].get<double>()), -40.0);
    }

    bri->command({{"op", "publish_tone"}});
    std::optional<RoomEvent> subscribed;
    do {
      subscribed = wait_for(*ada, RoomEventType::track_subscribed, "bri");
    } while (subscribed && !ada->remote_track(subscribed->track_sid));
    ASSERT_TRUE(subscribed);
    media_bindings::NativeAudioStream stream(*ada->remote_track(subscribed->track_sid), 48000, 1, 20);
    std::vector<double> samples;
    for (std::size_t frames = 0; frames < 300;) {
      auto frame = stream.next_frame(5s);
      ASSERT_TRUE(frame) << "the stream stopped after " << frames << " frames";
      if (++frames <= 200) continue;
      samples.insert(samples.end(), frame->data.begin(), frame->data.end());
    }
    const auto measure = media_bindings::testing::measure_tone(samples, 48000);
    if (c.heard) {
      EXPECT_NEAR(measure.frequency_hz, kBrowserToneHz, 2.0);
      EXPECT_NEAR(level_db(measure.rms), 0.0, 3.0);
    } else {
      EXPECT_LT(level_db(measure.rms), -40.0);
    }
    bri->command({{"op", "leave"}});
    ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_disconnected, "bri"));
    ada->close();
  }
}

// The browser's 640×360 canvas, published as simulcast layers, arrives at
// 640×360 in a plain room soon after its first picture: the service keeps
// the layers and forwards the highest, and the publisher's bandwidth
// estimate is not held down by probes the service drops unanswered.
TEST_F(BrowserPeerTest, CanvasArrivesAtItsSize) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  auto bri = browser("bri");
  ASSERT_TRUE(bri->wait_for("connected"));
  bri->command({{"op", "publish_video"}, {"simulcast", true}});
  std::optional<RoomEvent> subscribed;
  do {
    subscribed = wait_for(*ada, RoomEventType::track_subscribed, "bri");
  } while (subscribed && !ada->remote_track(subscribed->track_sid));
  ASSERT_TRUE(subscribed);
  VideoFrameReader reader(*ada->remote_track(subscribed->track_sid), VideoFrameLayout::rgba);
  std::optional<VideoFrame> frame = reader.next_frame(kWait);
  ASSERT_TRUE(frame) << "no video from the browser";
  // A publisher starts at its bandwidth estimate's first size; held down, it
  // would stay at 480×270.
  const auto deadline = std::chrono::steady_clock::now() + kTopLayerWait;
  while (std::chrono::steady_clock::now() < deadline && !(frame->width == 640 && frame->height == 360)) {
    frame = reader.next_frame(10s);
    ASSERT_TRUE(frame) << "no video from the browser";
  }
  EXPECT_EQ(frame->width, 640);
  EXPECT_EQ(frame->height, 360);
  // Light grey away from the moving bar, once the encoder settled (about a
  // second on).
  for (int settled = 0; settled < 30; ++settled) {
    auto next = reader.next_frame(10s);
    ASSERT_TRUE(next) << "the video stopped";
    if (next->width == 640 && next->height == 360) frame = std::move(next);
  }
  const std::size_t centre = (180 * 640 + 320) * 4;
  for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(frame->data[centre + channel], 200, 16) << channel;
}

// A subscriber that asks for a lower layer gets it once no subscriber wants
// more: the publisher (following quality updates) switches, and the one
// stream the subscriber sees shrinks.
TEST_F(BrowserPeerTest, SubscriberAskingForLessGetsALowerLayer) {
  auto bri = browser("bri", nullptr, {"VORN_LK_DYNACAST=1"});
  ASSERT_TRUE(bri->wait_for("connected"));
  auto bea = browser("bea");
  ASSERT_TRUE(bea->wait_for("connected"));
  bri->command({{"op", "publish_video"}, {"simulcast", true}});
  const auto full = [&]() -> std::optional<nlohmann::json> {
    std::optional<nlohmann::json> size;
    do {
      size = bea->wait_for("video_size");
    } while (size && (*size)["width"] != 640);
    return size;
  }();
  ASSERT_TRUE(full) << "the subscriber never showed 640x360";
  EXPECT_EQ((*full)["height"], 360);
  bea->command({{"op", "set_quality"}, {"quality", "low"}});
  std::optional<nlohmann::json> smaller;
  do {
    smaller = bea->wait_for("video_size");
  } while (smaller && (*smaller)["width"] >= 640);
  ASSERT_TRUE(smaller) << "the subscriber never showed a lower layer";
  EXPECT_LT((*smaller)["width"].get<int>(), 640);
  EXPECT_LT((*smaller)["height"].get<int>(), 360);
}

// Our 1280×720 camera in simulcast, received by the browser SDK with
// adaptive streaming into a 160×90 tile: the SDK asks for that size and
// gets the smallest layer, 320×180.
TEST_F(BrowserPeerTest, SmallTileGetsTheSmallLayerOfOurCamera) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  auto bri = browser("bri", nullptr, {"VORN_LK_ADAPTIVE=1"});
  ASSERT_TRUE(bri->wait_for("connected"));
  media_bindings::NativeVideoSource camera(1280, 720, false);
  testing::GreyFeeder feeder(camera, 150);
  auto published = ada->publish_video(camera,
                                      VideoPublishOptions{.name = "cam", .source = TrackSource::camera,
                                                          .video_codec = "vp8", .max_bitrate_bps = 1'700'000,
                                                          .max_framerate = 30, .simulcast = true},
                                      kWait);
  ASSERT_TRUE(published) << published.error();
  std::optional<nlohmann::json> size;
  do {
    size = bri->wait_for("video_size");
  } while (size && (*size)["width"] != 320);
  ASSERT_TRUE(size) << "the tile never showed the small layer";
  EXPECT_EQ((*size)["height"], 180);
}


// Reads our subscriber's frames until one passes `wanted`, within `wait`;
// how long that took, or nothing.
std::optional<std::chrono::milliseconds> time_to_frame(VideoFrameReader& reader,
                                                       const std::function<bool(const VideoFrame&)>& wanted,
                                                       std::chrono::seconds wait) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < start + wait) {
    const auto frame = reader.next_frame(5s);
    if (frame && wanted(*frame)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
  }
  return std::nullopt;
}

// A layer switch upward after a while on the small layer: the browser's
// publisher (following quality updates) reaches its top layer's full size.
// Before the service kept the publisher's congestion feedback it never did;
// how long it takes is printed and recorded (top_layer_ms), not asserted.
TEST_F(BrowserPeerTest, LargeTileAfterASmallOneGetsTheTopLayer) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  auto bri = browser("bri", nullptr, {"VORN_LK_DYNACAST=1"});
  ASSERT_TRUE(bri->wait_for("connected"));
  bri->command({{"op", "publish_video"}, {"simulcast", true}});
  std::optional<RoomEvent> subscribed;
  do {
    subscribed = wait_for(*ada, RoomEventType::track_subscribed, "bri");
  } while (subscribed && !ada->remote_track(subscribed->track_sid));
  ASSERT_TRUE(subscribed);
  const std::string sid = subscribed->track_sid;
  ada->set_track_settings(sid, VideoTrackSettings{.width = 160, .height = 90});
  VideoFrameReader reader(*ada->remote_track(sid), VideoFrameLayout::i420);
  const auto track = service_.participant("lobby", "bri");
  ASSERT_TRUE(track && track->tracks_size() == 1 && track->tracks(0).layers_size() >= 2);
  std::vector<livekit::VideoLayer> layers(track->tracks(0).layers().begin(), track->tracks(0).layers().end());
  std::sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return a.width() < b.width(); });
  const int small_w = static_cast<int>(layers.front().width());
  const int small_h = static_cast<int>(layers.front().height());
  // The small layer, or less of it while the publisher's estimate is low.
  ASSERT_TRUE(time_to_frame(reader, [&](const VideoFrame& f) { return f.width <= small_w && f.height <= small_h; }, kWait))
      << "the small tile never showed the small layer";
  // The small tile's time, not a wait for anything: an estimate that follows
  // what arrives falls to the small layer's rate meanwhile.
  std::this_thread::sleep_for(10s);
  ada->set_track_settings(sid, VideoTrackSettings{.width = 640, .height = 360});
  const auto took = time_to_frame(reader, [](const VideoFrame& f) { return f.width == 640 && f.height == 360; }, kWait);
  ASSERT_TRUE(took) << "the large tile never showed the top layer at 640x360";
  RecordProperty("top_layer_ms", static_cast<int>(took->count()));
  std::cout << "top layer after " << took->count() << " ms\n";
}

} // namespace
} // namespace vorn::livekit_room
