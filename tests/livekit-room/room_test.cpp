// Our room client against the loopback room service, over real sockets on
// 127.0.0.1.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/loopback/room_service.h"
#include "vorn/livekit_room/room.h"
#include "vorn/livekit_room/signal_client.h"
#include "vorn/livekit_room/video_frame_reader.h"
#include "../desktop/log_capture.h"
#include "child_process.h"
#include "feeders.h"
#include "room_joins.h"
#include "test_signals.h"

namespace vorn::livekit_room {
namespace {

using testing::GreyFeeder;
using testing::shared_key;
using testing::ToneFeeder;

using namespace std::chrono_literals;

// Generous: the machine is shared and may be loaded.
constexpr auto kEventWait = 20s;

class RoomTest : public ::testing::Test {
 protected:
  RoomTest() : service_(options()) {}

  static loopback::RoomServiceOptions options() {
    loopback::RoomServiceOptions options;
    options.api_key = "devkey";
    options.api_secret = "loopback-secret-for-tests";
    return options;
  }

  std::string token(const std::string& identity, const std::function<void(AccessClaims&)>& tweak = {}) {
    auto claims = testing::join_claims("devkey", identity);
    claims.name = identity + " name";
    if (tweak) tweak(claims);
    return make_access_token(claims, "loopback-secret-for-tests");
  }

  RoomPtr join(const std::string& identity) {
    auto room = Room::connect(service_.url(), token(identity), testing::loopback_options());
    EXPECT_TRUE(room) << room.error();
    return room ? *room : nullptr;
  }

  // The next event of the type, skipping others.
  static std::optional<RoomEvent> wait_for(Room& room, RoomEventType type,
                                           const std::string& identity = std::string()) {
    return testing::wait_for_event(room, type, identity, kEventWait);
  }

  loopback::RoomService service_;
};

TEST_F(RoomTest, JoinSeesOthersAndTheirChanges) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  ASSERT_TRUE(wait_for(*ada, RoomEventType::connected));
  EXPECT_EQ(ada->room_name(), "lobby");
  EXPECT_EQ(ada->local_participant().identity, "ada");
  EXPECT_EQ(ada->local_participant().name, "ada name");
  EXPECT_TRUE(ada->local_participant().permissions.received);

  const auto bob = join("bob");
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->remote_participants().size(), 1u);
  EXPECT_EQ(bob->remote_participants()[0].identity, "ada");
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_connected, "bob"));

  bob->set_metadata(R"({"status":"away"})");
  const auto metadata = wait_for(*ada, RoomEventType::participant_metadata_changed, "bob");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->text, R"({"status":"away"})");
  // The sender hears its own change back from the server.
  ASSERT_TRUE(wait_for(*bob, RoomEventType::participant_metadata_changed, "bob"));
  EXPECT_EQ(bob->local_participant().metadata, R"({"status":"away"})");

  bob->set_name("Robert");
  const auto name = wait_for(*ada, RoomEventType::participant_name_changed, "bob");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text, "Robert");

  auto published = bob->publish_track(
      TrackPublishOptions{.name = "mic", .kind = TrackKind::audio, .source = TrackSource::microphone}, kEventWait);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->source, TrackSource::microphone);
  ASSERT_TRUE(wait_for(*bob, RoomEventType::local_track_published));
  const auto seen = wait_for(*ada, RoomEventType::track_published, "bob");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->track_sid, published->sid);

  bob->set_track_muted(published->sid, true);
  ASSERT_TRUE(wait_for(*ada, RoomEventType::track_muted, "bob"));
  bob->set_track_muted(published->sid, false);
  ASSERT_TRUE(wait_for(*ada, RoomEventType::track_unmuted, "bob"));

  bob->close();
  const auto left = wait_for(*ada, RoomEventType::participant_disconnected, "bob");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->reason, DisconnectReason::client_initiated);
  EXPECT_TRUE(ada->remote_participants().empty());
  EXPECT_EQ(bob->connection_state(), ConnectionState::disconnected);
}

TEST_F(RoomTest, DataPacketsReachEveryoneOrTheNamedIdentities) {
  const auto ada = join("ada");
  const auto bob = join("bob");
  const auto carol = join("carol");
  ASSERT_TRUE(ada && bob && carol);
  const std::vector<std::uint8_t> hello = {'h', 'i'};
  // The receivers' subscriber channels open after their answers: send until
  // both have a packet.
  std::optional<RoomEvent> at_bob;
  std::optional<RoomEvent> first_at_carol;
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!(at_bob && first_at_carol) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(ada->publish_data(hello, true, "chat", {}));
    for (const auto& [room, got] : {std::pair{bob.get(), &at_bob}, std::pair{carol.get(), &first_at_carol}}) {
      while (!*got) {
        auto event = room->next_event(100ms);
        if (!event) break;
        if (event->type == RoomEventType::data_received) *got = std::move(event);
      }
    }
  }
  ASSERT_TRUE(at_bob && first_at_carol);
  EXPECT_EQ(at_bob->participant_identity, "ada");
  EXPECT_EQ(at_bob->text, "chat");
  EXPECT_EQ(at_bob->payload, hello);

  const std::vector<std::uint8_t> secret = {'s'};
  ASSERT_TRUE(ada->publish_data(secret, true, "dm", {"carol"}));
  std::optional<RoomEvent> at_carol;
  do {
    at_carol = wait_for(*carol, RoomEventType::data_received, "ada");
  } while (at_carol && at_carol->text != "dm");
  ASSERT_TRUE(at_carol);
  EXPECT_EQ(at_carol->payload, secret);
  // bob gets nothing addressed to carol: drain what bob has and look.
  while (auto event = bob->next_event(500ms)) {
    if (event->type == RoomEventType::data_received) {
      EXPECT_NE(event->text, "dm");
    }
  }
}

// In encrypted rooms user packets travel sealed: the service relays them
// without reading them, the same key opens them, and a receiver with another
// key drops them with one log line for their sender, however many come.
TEST_F(RoomTest, EncryptedDataOpensOnlyWithTheKeyAndPassesTheServiceSealed) {
  const desktop_testing::LogCapture log;
  auto keyed = [&](const std::string& identity, const char* key) {
    auto options = testing::loopback_options();
    options.e2ee = E2eeOptions{shared_key(key)};
    auto room = Room::connect(service_.url(), token(identity), options);
    EXPECT_TRUE(room) << room.error();
    return room ? *room : nullptr;
  };
  const auto ada = keyed("ada", "the room's key");
  const auto bob = keyed("bob", "the room's key");
  const auto eve = keyed("eve", "another key");
  ASSERT_TRUE(ada && bob && eve);
  const std::vector<std::uint8_t> hello = {'s', 'e', 'a', 'l', 'e', 'd'};
  std::optional<RoomEvent> at_bob;
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!at_bob && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(ada->publish_data(hello, true, "chat", {}));
    ++sent;
    while (auto event = bob->next_event(100ms)) {
      if (event->type == RoomEventType::data_received) {
        at_bob = std::move(event);
        break;
      }
    }
  }
  ASSERT_TRUE(at_bob);
  EXPECT_EQ(at_bob->participant_identity, "ada");
  EXPECT_EQ(at_bob->text, "chat");
  EXPECT_EQ(at_bob->payload, hello);
  // Until eve has had one (her channel opens on its own time), then three more.
  const auto eve_deadline = std::chrono::steady_clock::now() + kEventWait;
  while (log.count("Dropping encrypted data packets that do not decrypt") == 0 &&
         std::chrono::steady_clock::now() < eve_deadline) {
    ASSERT_TRUE(ada->publish_data(hello, true, "chat", {}));
    ++sent;
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 3; ++i, ++sent) ASSERT_TRUE(ada->publish_data(hello, true, "chat", {}));
  const auto relayed_deadline = std::chrono::steady_clock::now() + kEventWait;
  while (service_.relayed_frames().encrypted_packets < static_cast<std::uint64_t>(sent) &&
         std::chrono::steady_clock::now() < relayed_deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(service_.relayed_frames().encrypted_packets, static_cast<std::uint64_t>(sent));
  EXPECT_EQ(service_.relayed_frames().user_packets, 0u);
  while (auto event = eve->next_event(1s)) EXPECT_NE(event->type, RoomEventType::data_received);
  EXPECT_EQ(log.count("Dropping encrypted data packets that do not decrypt"), 1) << log.all();

  // A room without encryption drops them too, and sends in clear itself.
  // Max's packets in clear mark pat's channel: the first to arrive shows it
  // open, one sent after ada's packet was relayed comes after it.
  const auto plain = join("pat");
  const auto marker = join("max");
  ASSERT_TRUE(plain && marker);
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_connected, "pat"));
  const auto next_data = [&] {
    std::optional<RoomEvent> data;
    while (!data) {
      auto event = plain->next_event(100ms);
      if (!event) return data;
      if (event->type == RoomEventType::data_received) data = std::move(event);
    }
    return data;
  };
  std::optional<RoomEvent> opened;
  std::uint64_t in_clear = 0;
  const auto open_deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!opened && std::chrono::steady_clock::now() < open_deadline) {
    // Refused while max's own channel is still opening.
    if (marker->publish_data(hello, true, "open", {"pat"})) ++in_clear;
    opened = next_data();
  }
  ASSERT_TRUE(opened) << "pat's channel never opened";
  const auto encrypted_before = service_.relayed_frames().encrypted_packets;
  ASSERT_TRUE(ada->publish_data(hello, true, "chat", {"pat"}));
  const auto ada_relayed = std::chrono::steady_clock::now() + kEventWait;
  while (service_.relayed_frames().encrypted_packets == encrypted_before &&
         std::chrono::steady_clock::now() < ada_relayed) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(service_.relayed_frames().encrypted_packets, encrypted_before);
  ASSERT_TRUE(marker->publish_data(hello, true, "after", {"pat"}));
  ++in_clear;
  std::optional<RoomEvent> after;
  while (auto event = wait_for(*plain, RoomEventType::data_received)) {
    EXPECT_EQ(event->participant_identity, "max") << "pat read ada's encrypted packet";
    if (event->text == "after") {
      after = std::move(event);
      break;
    }
  }
  ASSERT_TRUE(after) << "max's packet after ada's never reached pat";
  ASSERT_TRUE(plain->publish_data(hello, true, "clear", {"ada"}));
  const auto clear = wait_for(*ada, RoomEventType::data_received, "pat");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->payload, hello);
  EXPECT_EQ(service_.relayed_frames().user_packets, in_clear + 1);  // max's markers and pat's packet
}

TEST_F(RoomTest, PublishedToneReachesTheSubscriberThroughTheService) {
  const auto ada = join("ada");
  const auto bob = join("bob");
  ASSERT_TRUE(ada && bob);
  media_bindings::NativeAudioSource source({}, 48000, 1, 50);
  auto track = ada->create_audio_track("ada-mic", source);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    media_bindings::testing::ToneGenerator tone(48000, 1);
    while (!stop) {
      auto frame = tone.next_10ms();
      if (!source.capture_frame(frame, 1)) return;
    }
  });
  auto published = ada->publish_track(TrackPublishOptions{.name = "mic", .kind = TrackKind::audio,
                                                          .source = TrackSource::microphone, .track = track},
                                      kEventWait);
  ASSERT_TRUE(published) << published.error();
  const auto subscribed = wait_for(*bob, RoomEventType::track_subscribed, "ada");
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->track_sid, published->sid);
  const auto remote = bob->remote_track(published->sid);
  ASSERT_TRUE(remote);
  media_bindings::NativeAudioStream stream(*remote, 48000, 1, 20);
  std::vector<double> samples;
  std::size_t frames = 0;
  // Settle for 2 s, then measure 1 s.
  while (frames < 300) {
    auto frame = stream.next_frame(5s);
    ASSERT_TRUE(frame) << "the stream stopped after " << frames << " frames";
    if (++frames <= 200) continue;
    samples.insert(samples.end(), frame->data.begin(), frame->data.end());
  }
  const auto measure = media_bindings::testing::measure_tone(samples, 48000);
  // Unsubscribing stops the media: after a moment, nothing or only silence.
  bob->set_subscribed(published->sid, false);
  ASSERT_TRUE(wait_for(*bob, RoomEventType::track_unsubscribed, "ada"));
  const auto quiet_from = std::chrono::steady_clock::now() + 2s;
  double loudest = 0;
  while (std::chrono::steady_clock::now() < quiet_from + 1s) {
    auto frame = stream.next_frame(500ms);
    if (!frame || std::chrono::steady_clock::now() < quiet_from) continue;
    for (const auto sample : frame->data) loudest = std::max(loudest, std::abs(static_cast<double>(sample)));
  }
  EXPECT_LT(loudest, 100.0);
  const double level_db = 20 * std::log10(std::max(measure.rms, 1e-9) / (media_bindings::testing::kToneAmplitude /
                                                                          std::sqrt(2.0)));
  EXPECT_NEAR(measure.frequency_hz, media_bindings::testing::kToneHz, 2.0);
  EXPECT_NEAR(level_db, 0.0, 3.0);
  stop = true;
  feeder.join();
}

// Waits, frame by frame, until the stream carries the publisher's tone.
bool hears_tone(media_bindings::NativeAudioStream& stream) {
  const auto give_up = std::chrono::steady_clock::now() + kEventWait;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto frame = stream.next_frame(500ms);
    if (frame && media_bindings::testing::carries_tone(frame->data)) return true;
  }
  return false;
}

// One thread clocks every audio sender of a room. When it is stuck, the
// room gets a new one: the track it clocked before and one published while
// it is stuck are heard again, and the new clock catches up with at most a
// second's clock per relay in one pass. (Repaying everything it owed, a
// clock that fell behind spent each pass on more of the past than the last;
// in a loaded crowd the tracks published meanwhile never carried a packet.)
TEST_F(RoomTest, AStuckAudioClockIsReplacedAndCatchesUpWithoutRepayingThePast) {
  const auto ada = join("ada");
  const auto bob = join("bob");
  const auto cara = join("cara");
  ASSERT_TRUE(ada && bob && cara);
  // `publisher` publishes `source`; the stream bob hears it on, null when
  // the publication or bob's subscription failed.
  const auto publish_tone = [&](Room& room, const std::string& publisher, media_bindings::NativeAudioSource& source)
      -> std::unique_ptr<media_bindings::NativeAudioStream> {
    auto track = room.publish_track(TrackPublishOptions{.name = "mic", .kind = TrackKind::audio,
                                                        .source = TrackSource::microphone,
                                                        .track = room.create_audio_track("mic", source)},
                                    kEventWait);
    EXPECT_TRUE(track) << publisher << ": " << track.error();
    if (!track) return nullptr;
    const auto subscribed = wait_for(*bob, RoomEventType::track_subscribed, publisher);
    EXPECT_TRUE(subscribed && subscribed->track_sid == track->sid);
    const auto remote = bob->remote_track(track->sid);
    return remote ? std::make_unique<media_bindings::NativeAudioStream>(*remote, 48000, 1, 100) : nullptr;
  };
  media_bindings::NativeAudioSource ada_source({}, 48000, 1, 50);
  testing::ToneFeeder ada_tone(ada_source);
  const auto ada_heard = publish_tone(*ada, "ada", ada_source);
  ASSERT_TRUE(ada_heard);
  ASSERT_TRUE(hears_tone(*ada_heard));

  service_.hold_audio_clocks(true);
  // Five seconds of ada's frames go by, and cara publishes.
  const auto held_from = service_.relayed_frames().audio_frames;
  ASSERT_TRUE(vorn::testing::eventually([&] { return service_.relayed_frames().audio_frames >= held_from + 250; },
                                        kEventWait * 3));
  media_bindings::NativeAudioSource cara_source({}, 48000, 1, 50);
  testing::ToneFeeder cara_tone(cara_source);
  const auto cara_heard = publish_tone(*cara, "cara", cara_source);
  ASSERT_TRUE(cara_heard);

  EXPECT_TRUE(hears_tone(*cara_heard)) << "the track published while the clock was stuck";
  // What the stream queued before is the past: the tone must come anew.
  while (ada_heard->next_frame(0ms)) {
  }
  EXPECT_TRUE(hears_tone(*ada_heard)) << "the track clocked before it stuck";
  // 50 packets of 20 ms: what a sender's queue holds.
  EXPECT_LE(service_.relayed_frames().audio_clock_most_ticks, 100u);
}

TEST_F(RoomTest, UnpublishedTracksStopAndAreWithdrawnFromOthers) {
  const auto ada = join("ada");
  const auto bob = join("bob");
  ASSERT_TRUE(ada && bob);
  EXPECT_FALSE(ada->unpublish_track("TR_nothing"));
  media_bindings::NativeAudioSource source({}, 48000, 1, 50);
  ToneFeeder feeder(source);
  // Ours, then the server's withdrawal (a permission taken away, say).
  for (const bool by_server : {false, true}) {
    auto published = ada->publish_track(
        TrackPublishOptions{.name = "mic", .kind = TrackKind::audio, .source = TrackSource::microphone,
                            .track = ada->create_audio_track(by_server ? "mic-2" : "mic-1", source)},
        kEventWait);
    ASSERT_TRUE(published) << published.error();
    const auto subscribed = wait_for(*bob, RoomEventType::track_subscribed, "ada");
    ASSERT_TRUE(subscribed) << by_server;
    ASSERT_EQ(subscribed->track_sid, published->sid);
    if (by_server) {
      ASSERT_TRUE(service_.unpublish_track("lobby", "ada", published->sid));
    } else {
      ASSERT_TRUE(ada->unpublish_track(published->sid));
    }
    const auto gone = wait_for(*ada, RoomEventType::local_track_unpublished, "ada");
    ASSERT_TRUE(gone) << by_server;
    EXPECT_EQ(gone->track_sid, published->sid);
    EXPECT_TRUE(ada->local_participant().publications.empty());
    // The subscriber loses the media first, then the publication.
    const auto unsubscribed = wait_for(*bob, RoomEventType::track_unsubscribed, "ada");
    ASSERT_TRUE(unsubscribed) << by_server;
    EXPECT_EQ(unsubscribed->track_sid, published->sid);
    const auto unpublished = bob->next_event(kEventWait);
    ASSERT_TRUE(unpublished);
    EXPECT_EQ(unpublished->type, RoomEventType::track_unpublished);
    EXPECT_EQ(unpublished->track_sid, published->sid);
    EXPECT_FALSE(bob->remote_track(published->sid));
    ASSERT_EQ(bob->remote_participants().size(), 1u);
    EXPECT_TRUE(bob->remote_participants()[0].publications.empty());
    const auto info = service_.participant("lobby", "ada");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->tracks_size(), 0) << by_server;
  }
}

// Changes made while an offer waits for its answer go with the next offer:
// no answer is applied to an offer it was not made for.
TEST_F(RoomTest, ChangesWhileAnOfferWaitsGoWithTheNextOne) {
  const desktop_testing::LogCapture log;
  const auto ada = join("ada");
  const auto bob = join("bob");
  ASSERT_TRUE(ada && bob);
  media_bindings::NativeAudioSource source({}, 48000, 1, 50);
  ToneFeeder feeder(source);
  constexpr int kTracks = 4;
  std::vector<std::optional<core::Expected<TrackPublication, std::string>>> published(kTracks);
  {
    std::vector<std::jthread> publishers;
    for (int i = 0; i < kTracks; ++i) {
      publishers.emplace_back([&, i] {
        const auto name = "mic-" + std::to_string(i);
        published[i] = ada->publish_track(TrackPublishOptions{.name = name, .kind = TrackKind::audio,
                                                              .source = TrackSource::microphone,
                                                              .track = ada->create_audio_track(name, source)},
                                          kEventWait);
      });
    }
  }
  for (const auto& publication : published) {
    ASSERT_TRUE(publication.has_value());
    ASSERT_TRUE(*publication) << publication->error();
  }
  for (int i = 0; i < kTracks; ++i) ASSERT_TRUE(wait_for(*bob, RoomEventType::track_subscribed, "ada")) << i;
  {
    std::vector<std::jthread> unpublishers;
    for (const auto& publication : published) {
      unpublishers.emplace_back([&ada, sid = publication->value().sid] { EXPECT_TRUE(ada->unpublish_track(sid)); });
    }
  }
  for (int i = 0; i < kTracks; ++i) ASSERT_TRUE(wait_for(*bob, RoomEventType::track_unpublished, "ada")) << i;
  // A last change after the others: its offer is answered and applied too.
  auto last = ada->publish_track(TrackPublishOptions{.name = "mic-last", .kind = TrackKind::audio,
                                                     .source = TrackSource::microphone,
                                                     .track = ada->create_audio_track("mic-last", source)},
                                 kEventWait);
  ASSERT_TRUE(last) << last.error();
  const auto subscribed = wait_for(*bob, RoomEventType::track_subscribed, "ada");
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->track_sid, last->sid);
  EXPECT_EQ(log.count("answer"), 0) << log.all();
}

TEST_F(RoomTest, VideoReachesTheSubscriberAtItsSizeWithStatistics) {
  const auto ada = join("ada");
  const auto bob = join("bob");
  ASSERT_TRUE(ada && bob);
  media_bindings::NativeVideoSource camera(640, 360, false);
  GreyFeeder feeder(camera, 200);
  auto published = ada->publish_video(
      camera, VideoPublishOptions{.name = "cam", .source = TrackSource::camera, .video_codec = "h264",
                                  .max_bitrate_bps = 1'500'000, .max_framerate = 30},
      kEventWait);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->kind, TrackKind::video);
  EXPECT_EQ(published->source, TrackSource::camera);
  EXPECT_EQ(published->mime_type, "video/h264");
  const auto subscribed = wait_for(*bob, RoomEventType::track_subscribed, "ada");
  ASSERT_TRUE(subscribed);
  ASSERT_EQ(subscribed->track_sid, published->sid);
  const auto remote = bob->remote_track(published->sid);
  ASSERT_TRUE(remote);
  for (const auto layout : {VideoFrameLayout::i420, VideoFrameLayout::rgba}) {
    VideoFrameReader reader(*remote, layout);
    // The encoder may start small; wait for the full size.
    std::optional<VideoFrame> frame;
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    while (std::chrono::steady_clock::now() < deadline) {
      frame = reader.next_frame(5s);
      ASSERT_TRUE(frame) << "no video";
      if (frame->width == 640 && frame->height == 360) break;
    }
    ASSERT_EQ(frame->width, 640);
    ASSERT_EQ(frame->height, 360);
    EXPECT_EQ(frame->rotation, media_bindings::VideoRotation::r0);
    if (layout == VideoFrameLayout::i420) {
      ASSERT_EQ(frame->data.size(), 640u * 360 + 2 * 320 * 180);
      EXPECT_NEAR(frame->data[360 * 320 + 320], 200, 8);  // luma at the centre
    } else {
      ASSERT_EQ(frame->data.size(), 640u * 360 * 4);
      // Limited-range luma 200 is a light grey; the bytes R, G, B are equal.
      const std::size_t centre = (180 * 640 + 320) * 4;
      EXPECT_NEAR(frame->data[centre], 214, 10);
      EXPECT_NEAR(frame->data[centre + 1], frame->data[centre], 4);
      EXPECT_EQ(frame->data[centre + 3], 255);
    }
  }
  const auto sent = ada->local_track_stats(published->sid);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "outbound-rtp");
  EXPECT_GT(sent[0].members.value("bytesSent", 0.0), 0.0);
  EXPECT_EQ(sent[0].members.value("kind", std::string()), "video");
  const auto received = bob->subscriber_stats();
  EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const media_bindings::StatsEntry& entry) {
    return entry.type == "inbound-rtp" && entry.members.value("framesDecoded", 0.0) > 0;
  }));
  EXPECT_FALSE(ada->publisher_stats().empty());
}

// LiveKit's layers for a camera: three for 720p, two for 360p, one below
// 480 pixels; 4:3 pictures take the 4:3 presets; the top layer keeps the
// caller's ceilings.
TEST(SimulcastLayers, FollowLiveKitsPresets) {
  struct Case {
    std::uint32_t width, height;
    std::optional<int> bitrate;
    std::vector<std::tuple<std::string, VideoQuality, std::uint32_t, std::uint32_t, int>> layers;
  };
  const Case cases[] = {
      {1280, 720, 2'000'000,
       {{"q", VideoQuality::low, 320, 180, 160'000},
        {"h", VideoQuality::medium, 640, 360, 450'000},
        {"f", VideoQuality::high, 1280, 720, 2'000'000}}},
      {640, 360, std::nullopt, {{"q", VideoQuality::low, 320, 180, 160'000}, {"h", VideoQuality::medium, 640, 360, 450'000}}},
      {960, 720, std::nullopt,
       {{"q", VideoQuality::low, 240, 180, 125'000},
        {"h", VideoQuality::medium, 480, 360, 330'000},
        {"f", VideoQuality::high, 960, 720, 1'300'000}}},
      {320, 180, 300'000, {{"q", VideoQuality::low, 320, 180, 300'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto layers = simulcast_layers(c.width, c.height, c.bitrate, 24);
    ASSERT_EQ(layers.size(), c.layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const auto& [rid, quality, width, height, bitrate] = c.layers[i];
      EXPECT_EQ(layers[i].rid, rid);
      EXPECT_EQ(layers[i].quality, quality);
      EXPECT_EQ(layers[i].width, width);
      EXPECT_EQ(layers[i].height, height);
      EXPECT_EQ(layers[i].max_bitrate_bps, bitrate);
      EXPECT_LE(layers[i].max_framerate, 24);
      EXPECT_DOUBLE_EQ(layers[i].scale_down_by, static_cast<double>(c.height) / height);
    }
  }
  EXPECT_TRUE(simulcast_layers(0, 720, std::nullopt, std::nullopt).empty());
}

namespace {

// Reads frames until one comes at exactly this size, within the tests' wait.
// (The publishers of these tests keep their resolution under load, so a
// layer's picture is its own size, never one scaled down to pass for it.)
::testing::AssertionResult wait_for_layer(VideoFrameReader& reader, int width, int height) {
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  std::string last = "none";
  while (std::chrono::steady_clock::now() < deadline) {
    const auto frame = reader.next_frame(5s);
    if (!frame) continue;
    if (frame->width == width && frame->height == height) return ::testing::AssertionSuccess();
    last = std::to_string(frame->width) + "x" + std::to_string(frame->height);
  }
  return ::testing::AssertionFailure() << "the last picture was " << last;
}

// The frames the publisher encoded so far, per rid of its layers.
std::map<std::string, double> frames_encoded(Room& room, const std::string& sid) {
  std::map<std::string, double> frames;
  for (const auto& entry : room.local_track_stats(sid)) {
    frames[entry.members.value("rid", std::string())] = entry.members.value("framesEncoded", 0.0);
  }
  return frames;
}

// Polls until the layer's encoder stands still over a second (a paused
// layer), within the tests' wait.
bool wait_for_paused(Room& room, const std::string& sid, const std::string& rid) {
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  auto before = frames_encoded(room, sid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    auto now = frames_encoded(room, sid);
    if (now.contains(rid) && now[rid] == before[rid]) return true;
    before = std::move(now);
  }
  return false;
}

} // namespace

// Our camera in simulcast: the service announces its three layers, and each
// subscriber's picture takes the size it asks for (the service carries one
// layer, the highest anyone wants). A subscriber that leaves lets the
// publisher pause the layer only it wanted; a hidden video stops flowing.
TEST_F(RoomTest, SimulcastLayersArriveAtTheSizeEachSubscriberAsks) {
  const auto ada = join("ada");
  const auto bob = join("bob");
  ASSERT_TRUE(ada && bob);
  media_bindings::NativeVideoSource camera(1280, 720, false);
  GreyFeeder feeder(camera, 150);
  auto published = ada->publish_video(camera,
                                      VideoPublishOptions{.name = "cam", .source = TrackSource::camera,
                                                          .video_codec = "h264", .max_bitrate_bps = 1'700'000,
                                                          .max_framerate = 30,
                                                          .degradation_preference =
                                                              media_bindings::DegradationPreference::maintain_resolution,
                                                          .simulcast = true},
                                      kEventWait);
  ASSERT_TRUE(published) << published.error();
  const auto announced = service_.participant("lobby", "ada");
  ASSERT_TRUE(announced);
  ASSERT_EQ(announced->tracks_size(), 1);
  const auto& track = announced->tracks(0);
  EXPECT_TRUE(track.simulcast());
  ASSERT_EQ(track.layers_size(), 3);
  EXPECT_EQ(track.layers(0).width(), 320u);
  EXPECT_EQ(track.layers(1).width(), 640u);
  EXPECT_EQ(track.layers(2).width(), 1280u);

  ASSERT_TRUE(wait_for(*bob, RoomEventType::track_subscribed, "ada"));
  VideoFrameReader bob_view(*bob->remote_track(published->sid), VideoFrameLayout::i420);
  EXPECT_TRUE(wait_for_layer(bob_view, 1280, 720)) << "no full layer for a subscriber that asked nothing";
  bob->set_track_settings(published->sid, VideoTrackSettings{.width = 320, .height = 180});
  EXPECT_TRUE(wait_for_layer(bob_view, 320, 180)) << "the small layer never came";
  EXPECT_TRUE(wait_for_paused(*ada, published->sid, "f")) << "the unwanted top layer is still encoded";

  {
    const auto cat = join("cat");
    ASSERT_TRUE(cat);
    ASSERT_TRUE(wait_for(*cat, RoomEventType::track_subscribed, "ada"));
    cat->set_track_settings(published->sid, VideoTrackSettings{.quality = VideoQuality::medium});
    VideoFrameReader cat_view(*cat->remote_track(published->sid), VideoFrameLayout::i420);
    EXPECT_TRUE(wait_for_layer(cat_view, 640, 360)) << "the middle layer never came";
    EXPECT_TRUE(wait_for_layer(bob_view, 640, 360)) << "the carried layer is the highest anyone wants";
    cat->close();
  }
  EXPECT_TRUE(wait_for_layer(bob_view, 320, 180)) << "the layer stayed up after its subscriber left";
  EXPECT_TRUE(wait_for_paused(*ada, published->sid, "h")) << "the middle layer is still encoded";

  bob->set_track_settings(published->sid, VideoTrackSettings{.disabled = true});
  // What was on its way may still land; then nothing.
  for (int drained = 0; drained < 60 && bob_view.next_frame(500ms); ++drained) {
  }
  EXPECT_FALSE(bob_view.next_frame(2s)) << "a disabled track still flows";
  bob->set_track_settings(published->sid, VideoTrackSettings{.width = 320, .height = 180});
  EXPECT_TRUE(wait_for_layer(bob_view, 320, 180)) << "the enabled track never came back";
}

namespace {

// Our camera as the product publishes it (1280×720 H.264 in simulcast, a
// near-static picture), except that it keeps its resolution when the
// processor is short, as a loaded test machine's often is: then only the
// bandwidth estimate decides which layers go out, and at what size.
core::Expected<TrackPublication, std::string> publish_camera(Room& room, const media_bindings::NativeVideoSource& camera) {
  return room.publish_video(
      camera,
      VideoPublishOptions{.name = "cam", .source = TrackSource::camera, .video_codec = "h264",
                          .max_bitrate_bps = 1'700'000, .max_framerate = 30,
                          .degradation_preference = media_bindings::DegradationPreference::maintain_resolution,
                          .simulcast = true},
      kEventWait);
}

// Waits for `room` to subscribe to the track `sid` of `identity` (a track of
// an earlier participant of that name, not yet gone, does not count).
std::optional<media_bindings::MediaTrack> subscribed_video(Room& room, const std::string& identity,
                                                          const std::string& sid) {
  const auto until = std::chrono::steady_clock::now() + kEventWait;
  while (std::chrono::steady_clock::now() < until) {
    const auto event = testing::wait_for_event(room, RoomEventType::track_subscribed, identity, kEventWait);
    if (!event) return std::nullopt;
    if (event->track_sid == sid) return room.remote_track(sid);
  }
  return std::nullopt;
}

// Frames read until one comes at exactly this size: how long that took.
std::optional<std::chrono::milliseconds> time_to_layer(VideoFrameReader& reader, int width, int height) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < start + kEventWait) {
    const auto frame = reader.next_frame(5s);
    if (frame && frame->width == width && frame->height == height) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
  }
  return std::nullopt;
}

} // namespace

// Alone with one subscriber showing a large tile, our camera sends its top
// layer at its full size, every time: its bandwidth estimate must not settle
// at the small layer's rate on a picture that hardly changes.
TEST_F(RoomTest, OurCameraWithOneLargeTileSendsItsTopLayerAtFullSizeEveryTime) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto ada = join("ada");
    const auto bob = join("bob");
    ASSERT_TRUE(ada && bob);
    media_bindings::NativeVideoSource camera(1280, 720, false);
    GreyFeeder feeder(camera, 150);
    auto published = publish_camera(*ada, camera);
    ASSERT_TRUE(published) << published.error();
    const auto track = subscribed_video(*bob, "ada", published->sid);
    ASSERT_TRUE(track) << "never subscribed to the camera";
    bob->set_track_settings(published->sid, VideoTrackSettings{.width = 1280, .height = 720});
    VideoFrameReader view(*track, VideoFrameLayout::i420);
    const auto took = time_to_layer(view, 1280, 720);
    ASSERT_TRUE(took) << "the top layer never came at 1280x720";
    std::cout << "top layer after " << took->count() << " ms\n";
    // And it stays so once the estimate settled: about 10 s of pictures on.
    std::optional<VideoFrame> last;
    for (int frame = 0; frame < 300; ++frame) {
      auto next = view.next_frame(5s);
      ASSERT_TRUE(next) << "the video stopped";
      last = std::move(next);
    }
    EXPECT_EQ(last->width, 1280);
    EXPECT_EQ(last->height, 720);
    ada->close();
    bob->close();
  }
}

// After a while on a small tile, a large tile gets our camera's top layer at
// its full size: the estimate climbs at once, not from the small layer's rate.
TEST_F(RoomTest, LargeTileAfterASmallOneGetsOurTopLayer) {
  const auto ada = join("ada");
  const auto bob = join("bob");
  ASSERT_TRUE(ada && bob);
  media_bindings::NativeVideoSource camera(1280, 720, false);
  GreyFeeder feeder(camera, 150);
  auto published = publish_camera(*ada, camera);
  ASSERT_TRUE(published) << published.error();
  const auto track = subscribed_video(*bob, "ada", published->sid);
  ASSERT_TRUE(track) << "never subscribed to the camera";
  bob->set_track_settings(published->sid, VideoTrackSettings{.width = 160, .height = 90});
  VideoFrameReader view(*track, VideoFrameLayout::i420);
  ASSERT_TRUE(time_to_layer(view, 320, 180)) << "the small tile never got the small layer";
  std::this_thread::sleep_for(10s);  // the time on the small tile, not a wait for anything
  bob->set_track_settings(published->sid, VideoTrackSettings{.width = 1280, .height = 720});
  const auto took = time_to_layer(view, 1280, 720);
  ASSERT_TRUE(took) << "the large tile never got the top layer at 1280x720";
  std::cout << "top layer after " << took->count() << " ms\n";
}

// The service forwards the publisher's own frames: a subscriber that comes
// late starts decoding only once the service asked the publisher for a key
// frame, and end-to-end encrypted video opens with the shared key only.
TEST_F(RoomTest, LateSubscribersGetAKeyFrameAndEncryptedVideoOpensWithTheKey) {
  struct Case {
    const char* codec;
    const char* key;  // null: no E2EE
  };
  const Case cases[] = {{"vp8", "video key"}, {"h264", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    const auto before = service_.relayed_frames();
    RoomOptions room_options = testing::loopback_options();
    if (c.key != nullptr) room_options.e2ee = E2eeOptions{shared_key(c.key)};
    auto ada = Room::connect(service_.url(), token("ada"), room_options);
    ASSERT_TRUE(ada) << ada.error();
    media_bindings::NativeVideoSource camera(320, 180, false);
    GreyFeeder feeder(camera, 120);
    auto published = (*ada)->publish_video(
        camera,
        VideoPublishOptions{.name = "cam", .video_codec = c.codec,
                            .degradation_preference = media_bindings::DegradationPreference::maintain_resolution},
        kEventWait);
    ASSERT_TRUE(published) << published.error();
    // Long past the publisher's first key frame: its sender has sent a second of frames.
    const auto frames_sent = [&] {
      double sent = 0;
      for (const auto& entry : (*ada)->local_track_stats(published->sid)) sent += entry.members.value("framesSent", 0.0);
      return sent;
    };
    const auto keyed = std::chrono::steady_clock::now() + kEventWait;
    while (frames_sent() < 30 && std::chrono::steady_clock::now() < keyed) std::this_thread::sleep_for(20ms);
    ASSERT_GE(frames_sent(), 30) << "the publisher sent no video";
    auto bob = Room::connect(service_.url(), token("bob"), room_options);
    ASSERT_TRUE(bob) << bob.error();
    ASSERT_TRUE(wait_for(**bob, RoomEventType::track_subscribed, "ada"));
    VideoFrameReader reader(*(*bob)->remote_track(published->sid), VideoFrameLayout::i420);
    std::optional<VideoFrame> frame;
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    while (std::chrono::steady_clock::now() < deadline) {
      frame = reader.next_frame(5s);
      ASSERT_TRUE(frame) << "no video";
      if (frame->width == 320 && frame->height == 180) break;
    }
    ASSERT_EQ(frame->width, 320);
    ASSERT_EQ(frame->height, 180);
    EXPECT_NEAR(frame->data[90 * 320 + 160], 120, 8);
    const auto after = service_.relayed_frames();
    if (c.key != nullptr) {
      EXPECT_GT(after.frames - before.frames, 20u);
      EXPECT_EQ(after.with_frame_trailer - before.with_frame_trailer, after.frames - before.frames);
    }
    (*bob)->close();
    (*ada)->close();
  }
}

TEST_F(RoomTest, ActiveSpeakersFollowTheLevelAndTheSenderKeepsItsBitrateCeiling) {
  const auto ada = join("ada");
  const auto bob = join("bob");
  ASSERT_TRUE(ada && bob);
  media_bindings::NativeAudioSource source({}, 48000, 1, 50);
  auto published = ada->publish_track(TrackPublishOptions{.name = "mic", .kind = TrackKind::audio,
                                                          .source = TrackSource::microphone, .max_bitrate_bps = 16'000,
                                                          .track = ada->create_audio_track("mic", source)},
                                      kEventWait);
  ASSERT_TRUE(published) << published.error();
  std::optional<RoomEvent> speaking;
  {
    ToneFeeder feeder(source);
    speaking = wait_for(*bob, RoomEventType::active_speakers_changed);
    ASSERT_TRUE(speaking);
    EXPECT_EQ(speaking->speakers, std::vector<std::string>{"ada"});
    const auto at_ada = wait_for(*ada, RoomEventType::active_speakers_changed);
    ASSERT_TRUE(at_ada);
    EXPECT_EQ(at_ada->speakers, std::vector<std::string>{"ada"});
  }
  // The tone stops: nobody speaks.
  const auto quiet = wait_for(*bob, RoomEventType::active_speakers_changed);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->speakers.empty());
  const auto parameters = ada->local_track_stats(published->sid);
  ASSERT_EQ(parameters.size(), 1u);
  EXPECT_EQ(parameters[0].members.value("kind", std::string()), "audio");
  // The sender keeps under the publication's ceiling; the kit's target may count
  // the packets' headers on top of it once its bandwidth estimate takes over
  // (6.4 kbit/s seen), still far under the 32 kbit/s of an uncapped microphone.
  EXPECT_LT(parameters[0].members.value("targetBitrate", 1e9), 16'000.0 + 8'000.0);
}

// A receiver with another key hears silence, and its log says why: one line
// for the sender's track, however many frames fail. The receiver's key is
// the one connect sets: it is in place when the room comes back.
TEST_F(RoomTest, EncryptedAudioPassesTheServiceSealedAndOnlyTheKeyOpensIt) {
  constexpr std::string_view kUndecryptable = "Dropping encrypted media frames that do not decrypt";
  const desktop_testing::LogCapture log;
  struct Case {
    const char* what;
    const char* bob_key;
    bool heard;
  };
  const Case cases[] = {{"one shared key", "room key", true}, {"different keys", "another key", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = service_.relayed_frames();
    const int logged_before = log.count(kUndecryptable);
    RoomOptions ada_options = testing::loopback_options();
    ada_options.e2ee = E2eeOptions{shared_key("room key")};
    RoomOptions bob_options = testing::loopback_options();
    bob_options.e2ee = testing::key_set_by_connect(c.bob_key);
    auto ada = Room::connect(service_.url(), token("ada"), ada_options);
    auto bob = Room::connect(service_.url(), token("bob"), bob_options);
    ASSERT_TRUE(ada && bob);
    media_bindings::NativeAudioSource source({}, 48000, 1, 50);
    ToneFeeder feeder(source);
    auto published = (*ada)->publish_track(
        TrackPublishOptions{.name = "mic", .kind = TrackKind::audio, .source = TrackSource::microphone,
                            .track = (*ada)->create_audio_track("mic", source)},
        kEventWait);
    ASSERT_TRUE(published) << published.error();
    EXPECT_TRUE(published->encrypted);
    const auto subscribed = wait_for(**bob, RoomEventType::track_subscribed, "ada");
    ASSERT_TRUE(subscribed);
    media_bindings::NativeAudioStream stream(*(*bob)->remote_track(published->sid), 48000, 1, 20);
    std::vector<double> samples;
    for (std::size_t frames = 0; frames < 300;) {
      auto frame = stream.next_frame(5s);
      ASSERT_TRUE(frame) << "the stream stopped after " << frames << " frames";
      if (++frames <= 200) continue;
      samples.insert(samples.end(), frame->data.begin(), frame->data.end());
    }
    const auto measure = media_bindings::testing::measure_tone(samples, 48000);
    const double level_db = 20 * std::log10(std::max(measure.rms, 1e-9) /
                                            (media_bindings::testing::kToneAmplitude / std::sqrt(2.0)));
    if (c.heard) {
      EXPECT_NEAR(measure.frequency_hz, media_bindings::testing::kToneHz, 2.0);
      EXPECT_NEAR(level_db, 0.0, 3.0);
      EXPECT_EQ(log.count(kUndecryptable), logged_before) << log.all();
    } else {
      EXPECT_LT(level_db, -40.0);
      // Some hundred frames have failed by now; the first of them was logged.
      EXPECT_EQ(log.count(kUndecryptable), logged_before + 1) << log.all();
      const std::string lines = log.all();
      const auto line = lines.find(kUndecryptable);
      ASSERT_NE(line, std::string::npos);
      const std::string logged = lines.substr(line, lines.find('\n', line) - line);
      EXPECT_NE(logged.find("from=ada"), std::string::npos) << logged;
      EXPECT_NE(logged.find("track=" + published->sid), std::string::npos) << logged;
    }
    // Speakers come from the RTP audio levels, which stay readable.
    const auto speakers = wait_for(**ada, RoomEventType::active_speakers_changed);
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->speakers, std::vector<std::string>{"ada"});
    // Every frame the service carried was sealed in LiveKit's format.
    const auto after = service_.relayed_frames();
    EXPECT_GT(after.frames - before.frames, 100u);
    EXPECT_EQ(after.with_frame_trailer - before.with_frame_trailer, after.frames - before.frames);
    (*ada)->close();
    (*bob)->close();
  }
}

// One HTTP/1.1 exchange with the service; the whole answer as text.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code error;
  char chunk[4096];
  while (!error) {
    const std::size_t n = socket.read_some(boost::asio::buffer(chunk), error);
    answer.append(chunk, n);
  }
  return answer;
}

// A browser reads an answer only when it allows the page's origin: every
// answer does (the token guards the room), the preflight of a request with
// an Authorization header included, so the SDK's probe of `/rtc/v1/validate`
// sees its 404 and falls back to `/rtc`.
TEST_F(RoomTest, EveryHttpAnswerAllowsAnyOrigin) {
  const std::string origin = "Origin: http://127.0.0.1:5173\r\n";
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"OPTIONS /rtc/v1/validate?access_token=x HTTP/1.1\r\nHost: h\r\n" + origin +
           "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: authorization\r\n\r\n",
       "HTTP/1.1 204"},
      {"GET /rtc/v1/validate?access_token=x HTTP/1.1\r\nHost: h\r\n" + origin + "\r\n", "HTTP/1.1 404"},
      {"GET /rtc/validate HTTP/1.1\r\nHost: h\r\n" + origin + "\r\n", "HTTP/1.1 401"},
      {"GET /rtc/validate?access_token=" + token("ada") + " HTTP/1.1\r\nHost: h\r\n" + origin + "\r\n",
       "HTTP/1.1 200"},
      {"GET /elsewhere HTTP/1.1\r\nHost: h\r\n" + origin + "\r\n", "HTTP/1.1 404"},
  };
  for (const auto& c : cases) {
    const std::string answer = http_exchange(service_.port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: http://127.0.0.1:5173\r\n"), std::string::npos) << answer;
    if (c.request.starts_with("OPTIONS")) {
      EXPECT_NE(answer.find("Access-Control-Allow-Headers: authorization\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find("Access-Control-Allow-Methods: GET"), std::string::npos) << answer;
    }
  }
}

TEST_F(RoomTest, RefusedTokensFailConnectWithTheServersText) {
  struct Case {
    const char* what;
    std::function<void(AccessClaims&)> tweak;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"expired", [](AccessClaims& c) { c.expires = testing::now_seconds() - 1; }, "token has expired"},
      {"wrong secret", nullptr, "signature is invalid"},
      {"other API key", [](AccessClaims& c) { c.api_key = "otherkey"; }, "unknown API key"},
      {"no roomJoin", [](AccessClaims& c) { c.video.room_join = false; }, "no roomJoin grant"},
      {"no room", [](AccessClaims& c) { c.video.room.clear(); }, "no room in the grant"},
  };
  for (const auto& c : cases) {
    const std::string signed_token = std::string(c.what) == "wrong secret"
                                         ? make_access_token(AccessClaims{.api_key = "devkey", .identity = "eve",
                                                                          .expires = testing::now_seconds() + 600,
                                                                          .video = {.room_join = true, .room = "lobby"}},
                                                             "not-the-secret")
                                         : token("eve", c.tweak);
    const auto room = Room::connect(service_.url(), signed_token, testing::loopback_options());
    ASSERT_FALSE(room) << c.what;
    EXPECT_NE(room.error().find(c.text), std::string::npos) << c.what << ": " << room.error();
  }
  EXPECT_TRUE(service_.identities("lobby").empty());
}

// A shared key connect cannot set fails the join: the room never comes back
// unkeyed, and the service sees the participant leave.
TEST_F(RoomTest, AKeyConnectCannotSetFailsTheConnect) {
  auto per_participant = media_bindings::room_key_provider_options();
  per_participant.shared_key = false;
  auto provider = media_bindings::KeyProvider::create(per_participant);
  ASSERT_TRUE(provider);
  struct Case {
    const char* what;
    std::shared_ptr<media_bindings::KeyProvider> provider;
    std::vector<std::uint8_t> key;
    const char* text;
  };
  const Case cases[] = {{"no shared-key mode", *provider, {1, 2, 3}, "setting the room key: shared-key mode is off"},
                        {"an empty key", testing::key_set_by_connect("x").key_provider, {},
                         "setting the room key: the key is empty"},
                        {"no provider", nullptr, {1}, "a shared key needs a key provider"}};
  for (const auto& c : cases) {
    RoomOptions options = testing::loopback_options();
    options.e2ee = E2eeOptions{c.provider, c.key};
    const auto room = Room::connect(service_.url(), token("ada"), options);
    ASSERT_FALSE(room) << c.what;
    EXPECT_EQ(room.error(), c.text) << c.what;
  }
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!service_.identities("lobby").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(service_.identities("lobby").empty());
}

TEST_F(RoomTest, BadUrlsFailConnect) {
  for (const std::string url : {"ftp://127.0.0.1:1", "ws://", "not a url"}) {
    const auto room = Room::connect(url, token("ada"), testing::loopback_options());
    ASSERT_FALSE(room) << url;
    EXPECT_NE(room.error().find("invalid room URL"), std::string::npos) << room.error();
  }
}

TEST_F(RoomTest, SilentServerFailsConnectAtTheDeadline) {
  // Accepts TCP and never answers the upgrade.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  RoomOptions options = testing::loopback_options();
  options.connect_timeout = 500ms;
  const auto room = Room::connect("ws://127.0.0.1:" + std::to_string(port), token("ada"), options);
  ASSERT_FALSE(room);
}

TEST_F(RoomTest, ServerSideEndingsGiveTheirReasons) {
  {
    const auto first = join("ada");
    ASSERT_TRUE(first);
    const auto second = join("ada");
    ASSERT_TRUE(second);
    const auto ended = wait_for(*first, RoomEventType::disconnected);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, DisconnectReason::duplicate_identity);
    EXPECT_EQ(disconnect_reason_name(ended->reason), "DuplicateIdentity");
    EXPECT_EQ(service_.identities("lobby"), std::vector<std::string>{"ada"});
  }
  {
    const auto bob = join("bob");
    ASSERT_TRUE(bob);
    ASSERT_TRUE(service_.remove_participant("lobby", "bob"));
    const auto ended = wait_for(*bob, RoomEventType::disconnected);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, DisconnectReason::participant_removed);
  }
  {
    const auto carol = join("carol");
    ASSERT_TRUE(carol);
    service_.close_room("lobby");
    const auto ended = wait_for(*carol, RoomEventType::disconnected);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, DisconnectReason::room_deleted);
  }
}

TEST_F(RoomTest, DroppedSignalResumesAndRefusedResumeDisconnects) {
  const auto ada = join("ada");
  const auto bob = join("bob");
  ASSERT_TRUE(ada && bob);
  ASSERT_TRUE(service_.drop_signal("lobby", "ada"));
  ASSERT_TRUE(wait_for(*ada, RoomEventType::reconnecting));
  ASSERT_TRUE(wait_for(*ada, RoomEventType::reconnected));
  EXPECT_EQ(ada->connection_state(), ConnectionState::connected);
  // The resumed session carries on: a change of bob's still reaches ada.
  bob->set_metadata("after the drop");
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_metadata_changed, "bob"));

  service_.refuse_resumes(true);
  ASSERT_TRUE(service_.drop_signal("lobby", "ada"));
  ASSERT_TRUE(wait_for(*ada, RoomEventType::reconnecting));
  const auto ended = wait_for(*ada, RoomEventType::disconnected);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, DisconnectReason::state_mismatch);
}

TEST_F(RoomTest, BadSignalMessagesEndTheRoom) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"malformed", std::string("\x0a\x7f\x01", 3), "malformed signal response"},
      {"oversized", std::string(1024 * 1024 + 1, '\0'), "over the size limit"},
  };
  for (const auto& c : cases) {
    const auto ada = join("ada");
    ASSERT_TRUE(ada) << c.what;
    ASSERT_TRUE(service_.send_raw("lobby", "ada", c.bytes)) << c.what;
    const auto ended = wait_for(*ada, RoomEventType::disconnected);
    ASSERT_TRUE(ended) << c.what;
    EXPECT_NE(ended->text.find(c.text), std::string::npos) << c.what << ": " << ended->text;
    EXPECT_EQ(ada->connection_state(), ConnectionState::disconnected);
  }
}

// A publisher offer the service cannot answer is refused at once with a
// leave, never left waiting.
TEST_F(RoomTest, AnUnanswerableOfferIsRefusedWithALeave) {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<livekit::LeaveRequest> leave;
  SignalHandlers handlers;
  handlers.on_message = [&](const livekit::SignalResponse& response) {
    if (!response.has_leave()) return;
    std::lock_guard lock(mutex);
    leave = response.leave();
    changed.notify_all();
  };
  handlers.on_closed = [](const std::string&, bool) {};
  auto connected = SignalClient::connect(service_.url(), token("ada"), SignalConnectOptions{}, handlers);
  ASSERT_TRUE(connected) << connected.error();
  livekit::SignalRequest offer;
  offer.mutable_offer()->set_type("offer");
  offer.mutable_offer()->set_sdp("v=0\r\nnot a session description\r\n");
  offer.mutable_offer()->set_id(1);
  connected->first->send(offer);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kEventWait, [&] { return leave.has_value(); }));
  EXPECT_EQ(leave->reason(), livekit::STATE_MISMATCH);
  lock.unlock();
  EXPECT_TRUE(service_.identities("lobby").empty());
}

TEST_F(RoomTest, PermissionChangeIsSeenAndLimitsPublishing) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  livekit::ParticipantPermission camera_only;
  camera_only.set_can_publish(true);
  camera_only.set_can_subscribe(true);
  camera_only.add_can_publish_sources(livekit::CAMERA);
  ASSERT_TRUE(service_.set_permissions("lobby", "ada", camera_only));
  ASSERT_TRUE(wait_for(*ada, RoomEventType::participant_permissions_changed, "ada"));
  EXPECT_EQ(ada->local_participant().permissions.can_publish_sources, std::vector<TrackSource>{TrackSource::camera});

  const auto refused = ada->publish_track(
      TrackPublishOptions{.name = "mic", .kind = TrackKind::audio, .source = TrackSource::microphone}, kEventWait);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("permission"), std::string::npos) << refused.error();
  auto camera = ada->publish_track(
      TrackPublishOptions{.name = "cam", .kind = TrackKind::video, .source = TrackSource::camera,
                          .width = 640, .height = 360, .video_codec = "h264"},
      kEventWait);
  ASSERT_TRUE(camera) << camera.error();
  EXPECT_EQ(camera->mime_type, "video/h264");
}

TEST_F(RoomTest, EncryptedTrackWithoutTheRoomsEncryptionIsRefused) {
  const auto ada = join("ada");
  ASSERT_TRUE(ada);
  const auto refused = ada->publish_track(TrackPublishOptions{.name = "mic", .kind = TrackKind::audio,
                                                              .source = TrackSource::microphone, .encrypted = true},
                                          kEventWait);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("end-to-end encryption"), std::string::npos) << refused.error();
  EXPECT_EQ(service_.participant("lobby", "ada")->tracks_size(), 0);
}

TEST_F(RoomTest, TokenGrantsLimitSources) {
  auto room = Room::connect(service_.url(),
                            token("ada", [](AccessClaims& c) { c.video.can_publish_sources = {"camera"}; }),
                            testing::loopback_options());
  ASSERT_TRUE(room) << room.error();
  const auto refused = (*room)->publish_track(
      TrackPublishOptions{.name = "mic", .kind = TrackKind::audio, .source = TrackSource::microphone}, kEventWait);
  EXPECT_FALSE(refused);
}

} // namespace
} // namespace vorn::livekit_room
