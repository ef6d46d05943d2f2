// The native voice session in a room of the loopback service, with LiveKit's
// own Node SDK as the far participant and a scripted sound card as ours.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>
#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>
#include <vorn/livekit_room/access_token.h>
#include <vorn/livekit_room/loopback/room_service.h>

#include "node_peer.h"
#include "voice/native_voice/manager.h"
#include "voice/separate_outputs.h"
#include "voice_harness.h"
#include "voice_room_fixture.h"
#include "child_process.h"
#include "process_figures.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using livekit_room::node_peer::kKey;
using livekit_room::node_peer::kSecret;
using livekit_room::node_peer::NodePeer;
using voice_test::EventLog;
using voice_test::Json;
using voice_test::state_is;

constexpr auto kLong = 60s;
// Threads but the blocking pool's, which grows under load and shrinks
// only after idling.
std::size_t threads_but_the_pool() { return vorn::testing::own_thread_count_except("vorn-blocking"); }
constexpr const char* kUs = "vorn-user";

class NativeVoiceSessionTest : public voice_test::VoiceRoomTest {
 protected:
  static std::string token(bool can_publish = true) {
    return voice_test::room_token(kUs, "Vorn user", "lobby", kSecret, can_publish);
  }

  NativeVoiceJoinOptions options(std::uint64_t generation) {
    NativeVoiceJoinOptions o;
    o.generation = generation;
    o.url = service_.url();
    o.token = token();
    return o;
  }

  std::optional<livekit::TrackInfo> our_microphone() {
    auto info = service_.participant("lobby", kUs);
    if (!info) return std::nullopt;
    for (const auto& track : info->tracks()) {
      if (track.source() == livekit::TrackSource::MICROPHONE) return track;
    }
    return std::nullopt;
  }

};

using voice_test::has_peer_dir;

TEST_F(NativeVoiceSessionTest, JoinSpeaksHearsControlsAndLeaves) {
  ASSERT_TRUE(has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  NodePeer peer(service_.url(), "node-peer");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.wait_for("connected"));
  peer.command({{"op", "publish_tone"}});
  ASSERT_TRUE(peer.wait_for("tone_published"));

  auto joined = run(manager_.join(context(), options(1)));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, 1U);

  // connecting, connected, then the participants with us first.
  const auto events = log_.events();
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events[0].value("state", ""), "connecting");
  auto connected_at = std::find_if(events.begin(), events.end(), state_is("connected"));
  ASSERT_NE(connected_at, events.end());
  auto participants = log_.wait_event([](const Json& e) { return e.value("type", "") == "participants"; }, 5s);
  ASSERT_TRUE(participants);
  ASSERT_EQ((*participants)["participants"].size(), 2U);
  EXPECT_EQ((*participants)["participants"][0]["identity"], kUs);
  EXPECT_EQ((*participants)["participants"][1]["identity"], "node-peer");
  const auto status = manager_.status();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.generation, 1U);
  EXPECT_TRUE(status.connected);

  // Our 1 kHz reaches the peer; its 440 Hz reaches our speakers.
  auto tone = peer.wait_for("tone");
  ASSERT_TRUE(tone);
  EXPECT_EQ((*tone)["identity"], kUs);
  EXPECT_NEAR((*tone)["hz"].get<double>(), 1000.0, 30.0) << tone->dump();
  EXPECT_GT((*tone)["rms"].get<double>(), 500.0) << tone->dump();
  ASSERT_TRUE(vorn::testing::eventually([&] {
    auto heard = voice_test::measure_tone(card_.played(1000ms));
    return std::abs(heard.frequency_hz - 440.0) < 15.0 && heard.rms > 0.02;
  }, kLong));

  // Our voice state is our metadata in the room; a mute changes it, which
  // the peer reads, and mutes the track.
  auto info = service_.participant("lobby", kUs);
  ASSERT_TRUE(info);
  EXPECT_EQ(Json::parse(info->metadata()), Json::parse(R"({"muted":false,"deafened":false})"));
  auto ctx = context();
  auto muted = manager_.set_muted(ctx, 1, true);
  ASSERT_TRUE(muted);
  const auto epoch = muted->shared->mic_epoch.load();
  publish_voice_state(*muted->room, *muted->shared);
  ASSERT_TRUE(manager_.set_muted(ctx, 1, true));
  EXPECT_EQ(muted->shared->mic_epoch.load(), epoch) << "a second mute moves the epoch no further";
  auto metadata = peer.wait_for("metadata_changed");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(Json::parse((*metadata)["metadata"].get<std::string>())["muted"], true);
  ASSERT_TRUE(vorn::testing::eventually([&] { return our_microphone() && our_microphone()->muted(); }, kLong));
  EXPECT_TRUE(manager_.status().muted);

  // Deafened: the speakers go quiet; un-muting then keeps the track muted.
  ASSERT_TRUE(manager_.set_deafened(ctx, 1, true));
  ASSERT_TRUE(vorn::testing::eventually([&] { return voice_test::measure_tone(card_.played(300ms)).rms < 1e-4; }, kLong));
  ASSERT_TRUE(manager_.set_muted(ctx, 1, false));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(our_microphone() && our_microphone()->muted());
  ASSERT_TRUE(manager_.set_deafened(ctx, 1, false));
  ASSERT_TRUE(vorn::testing::eventually([&] { return our_microphone() && !our_microphone()->muted(); }, kLong));

  // The service takes our right to publish and gives it back: the track is
  // silenced meanwhile, and the reported muted state never moves.
  livekit::ParticipantPermission none;
  none.set_can_subscribe(true);
  ASSERT_TRUE(service_.set_permissions("lobby", kUs, none));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(manager_.status().muted);
  livekit::ParticipantPermission all;
  all.set_can_subscribe(true);
  all.set_can_publish(true);
  all.set_can_publish_data(true);
  all.set_can_update_metadata(true);
  ASSERT_TRUE(service_.set_permissions("lobby", kUs, all));
  EXPECT_FALSE(manager_.status().muted);

  // A leave: the peer sees us go, and the phases close the session.
  auto left = run(manager_.leave(ctx, 1));
  EXPECT_TRUE(left);
  auto gone = peer.wait_for("participant_disconnected");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["identity"], kUs);
  EXPECT_TRUE(log_.wait_line("native voice: leaving gen=1", 1s));
  EXPECT_TRUE(log_.wait_line("native voice: torn down gen=1", 1s));
  EXPECT_FALSE(manager_.status().active);
  EXPECT_EQ(manager_.status().generation, 2U);
  peer.command({{"op", "leave"}});
}

TEST_F(NativeVoiceSessionTest, APeerThatAllowsASeparateOutputIsPlayedThereOnly) {
  ASSERT_TRUE(has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  NodePeer peer(service_.url(), "node-peer");
  ASSERT_TRUE(peer.wait_for("connected"));
  peer.command({{"op", "publish_tone"}});
  ASSERT_TRUE(peer.wait_for("tone_published"));
  auto joined = run(manager_.join(context(), options(9)));
  ASSERT_TRUE(joined) << joined.error();
  auto hears = [&](bool second) {
    auto heard = voice_test::measure_tone(card_.played(1000ms, second));
    return std::abs(heard.frequency_hz - 440.0) < 15.0 && heard.rms > 0.02;
  };
  ASSERT_TRUE(vorn::testing::eventually([&] { return hears(false); }, kLong));

  auto applied = manager_.set_user_output(9, "node-peer", NativeOutputRoute{"sinkB", std::nullopt, false});
  ASSERT_TRUE(applied && *applied);
  ensure_routes_thread(card_.host, log_.emitter(), *applied);
  // Not yet allowed by the peer: still in the main output (a capture under
  // load may catch a gap, so it gets a few tries).
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(vorn::testing::eventually([&] { return hears(false); }, 5s));
  peer.command({{"op", "metadata"}, {"text", R"({"muted":false,"deafened":false,"separateOutput":true})"}});
  ASSERT_TRUE(peer.wait_for("metadata_sent"));
  EXPECT_TRUE(vorn::testing::eventually([&] { return hears(true); }, 20s));
  EXPECT_TRUE(vorn::testing::eventually([&] { return voice_test::measure_tone(card_.played(300ms)).rms < 1e-3; }, 5s));
  EXPECT_TRUE(run(manager_.leave(context(), 9)));
  peer.command({{"op", "leave"}});
}

TEST_F(NativeVoiceSessionTest, AMicrophoneTheServerRefusesEndsTheJoinAndLeavesTheRoom) {
  auto join = options(3);
  join.token = token(false);
  auto joined = run(manager_.join(context(), join));
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().starts_with("publish microphone: ")) << joined.error();
  const auto events = log_.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0]["state"], "connecting");
  EXPECT_EQ(events[1]["type"], "error");
  EXPECT_EQ(events[1]["kind"], "room");
  EXPECT_EQ(events[1]["message"], joined.error());
  EXPECT_EQ(events[2]["state"], "disconnected");
  EXPECT_EQ(events[2]["reason"], "JoinFailure");
  EXPECT_TRUE(log_.wait_line("torn down gen=3", 1s));
  EXPECT_TRUE(vorn::testing::eventually([&] { return service_.identities("lobby").empty(); }, 10s)) << "the room was closed";
  EXPECT_FALSE(manager_.status().active);
}

// Without libsrtp2 (hidden by without_library.sh) the room's media cannot
// flow: the page gets the room's error with the loader's reason, whatever
// becomes of the join.
TEST_F(NativeVoiceSessionTest, AMissingMediaLibraryIsTheRoomsError) {
  const char* hidden = std::getenv("VORN_LIBRARY_HIDDEN");
  if (hidden == nullptr || std::string_view(hidden) != "libsrtp2.so.1")
    GTEST_SKIP() << "run through without_library.sh libsrtp2.so.1";
  auto joined = run(manager_.join(context(), options(11)));
  const auto error = log_.wait_event(
      [](const Json& e) {
        return e.value("type", "") == "error" && e.value("kind", "") == "room" &&
               e.value("message", "").starts_with("SRTP needs libsrtp2.so.1: ");
      },
      20s);
  EXPECT_TRUE(error) << (joined ? std::string("joined") : joined.error());
  if (joined) EXPECT_TRUE(run(manager_.leave(context(), 11)));
  // Both of the room's connections need SRTP: the room tells it once.
  EXPECT_TRUE(log_.wait_line("torn down gen=11", 10s));
  const auto events = log_.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Json& e) {
                            return e.value("type", "") == "error" &&
                                   e.value("message", "").starts_with("SRTP needs libsrtp2.so.1: ");
                          }),
            1);
}

TEST_F(NativeVoiceSessionTest, TheWatchBringsAWatchedScreenIntoTheSession) {
  ASSERT_TRUE(has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  NodePeer peer(service_.url(), "node-peer");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.wait_for("connected"));
  auto joined = run(manager_.join(context(), options(5)));
  ASSERT_TRUE(joined) << joined.error();
  // Published after our join: the room event task re-applies the watch.
  peer.command({{"op", "publish_video"}, {"width", 640}, {"height", 480}, {"source", "screen"}});
  auto published = peer.wait_for("video_published");
  ASSERT_TRUE(published);
  const std::string sid = (*published)["sid"];
  auto handles = manager_.video_watch(5);
  ASSERT_TRUE(handles);
  EXPECT_FALSE(manager_.video_watch(4));
  ASSERT_TRUE(vorn::testing::eventually([&] { return !handles->room->remote_participants().empty(); }, kLong));
  auto changed = handles->video->update(*handles->room, {1, {sid}, false, false, sid, {}});
  ASSERT_TRUE(changed && *changed);
  ASSERT_TRUE(vorn::testing::eventually([&] {
    auto slot = handles->video->slot(sid);
    if (!slot) return false;
    const auto view = slot->read();
    return view.frame && view.frame->frame && view.frame->frame->width > 0;
  }, kLong)) << "no picture of the watched screen";
  EXPECT_TRUE(run(manager_.leave(context(), 5)));
  EXPECT_TRUE(handles->video->closed());
  EXPECT_EQ(handles->video->slot(sid), nullptr);
  EXPECT_FALSE(manager_.video_watch(5));
}

TEST_F(NativeVoiceSessionTest, ALostSignalSendsOneDisconnectedEvent) {
  auto joined = run(manager_.join(context(), options(4)));
  ASSERT_TRUE(joined) << joined.error();
  service_.refuse_resumes(true);
  ASSERT_TRUE(service_.drop_signal("lobby", kUs));
  auto disconnected = log_.wait_event(state_is("disconnected"), kLong);
  ASSERT_TRUE(disconnected);
  EXPECT_TRUE((*disconnected)["reason"].is_string()) << "the room's own reason: " << disconnected->dump();
  std::this_thread::sleep_for(1s);
  const auto events = log_.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), state_is("disconnected")), 1);
  EXPECT_FALSE(manager_.status().connected);
  // The ended session refuses every control.
  EXPECT_FALSE(manager_.set_muted(context(), 4, true));
}

// Frame encryption with the room's one shared key: LiveKit's Node SDK with
// the same key and we hear each other, with another key neither does, and
// the service only ever carries sealed frames. An empty key is no encryption.
TEST_F(NativeVoiceSessionTest, AnEncryptedRoomIsHeardOnlyWithItsKey) {
  ASSERT_TRUE(has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  struct Case {
    const char* what;
    const char* our_key;
    const char* node_key;  // null: no encryption
    bool encrypted;
    bool heard;
  };
  const Case cases[] = {
      {"one shared key", "vorn room key", "vorn room key", true, true},
      {"another key", "vorn room key", "not the room key", true, false},
      {"an empty key", "", nullptr, false, true},
  };
  std::uint64_t generation = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    generation += 2;  // a leave moves the manager one past its generation
    std::vector<std::string> environment;
    if (c.node_key != nullptr) environment.push_back(std::string("VORN_LK_E2EE_KEY=") + c.node_key);
    NodePeer peer(service_.url(), "node-peer", environment);
    ASSERT_TRUE(peer.wait_for("connected"));
    peer.command({{"op", "publish_tone"}});
    ASSERT_TRUE(peer.wait_for("tone_published"));
    const auto before = service_.relayed_frames();

    auto join = options(generation);
    join.e2ee_key = c.our_key;
    join.max_audio_bitrate = 24'000;
    auto joined = run(manager_.join(context(), join));
    ASSERT_TRUE(joined) << joined.error();

    const auto mic = our_microphone();
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->encryption() == livekit::Encryption::GCM, c.encrypted);
    EXPECT_EQ(mic->disable_dtx(), c.encrypted) << "DTX only without encryption";

    auto tone = peer.wait_for("tone");
    ASSERT_TRUE(tone);
    EXPECT_EQ((*tone)["identity"], kUs);
    if (c.heard) {
      EXPECT_NEAR((*tone)["hz"].get<double>(), 1000.0, 30.0) << tone->dump();
      EXPECT_GT((*tone)["rms"].get<double>(), 500.0) << tone->dump();
      EXPECT_TRUE(vorn::testing::eventually([&] {
        auto heard = voice_test::measure_tone(card_.played(1000ms));
        return std::abs(heard.frequency_hz - 440.0) < 15.0 && heard.rms > 0.02;
      }, kLong)) << "Node's tone never reached our speakers";
    } else {
      EXPECT_LT((*tone)["rms"].get<double>(), 80.0) << "Node opened our frames: " << tone->dump();
      std::this_thread::sleep_for(2s);
      EXPECT_LT(voice_test::measure_tone(card_.played(1000ms)).rms, 0.002) << "we opened Node's frames";
    }

    // The microphone's encoding keeps under the join's cap. Once the kit's
    // bandwidth estimate drives the sender, its target also counts the packets'
    // headers on top of the encoder's cap (6.4 kbit/s seen here), so the cap shows
    // as a target under the 32 kbit/s an uncapped microphone is given.
    auto handles = manager_.session_for_video(generation);
    ASSERT_TRUE(handles);
    const auto stats = handles->room->local_track_stats(mic->sid());
    ASSERT_EQ(stats.size(), 1U);
    EXPECT_GT(stats[0].members.value("targetBitrate", 0.0), 0.0);
    EXPECT_LT(stats[0].members.value("targetBitrate", 1e9), 24'000.0 + 8'000.0);

    const auto after = service_.relayed_frames();
    if (c.encrypted) {
      EXPECT_GT(after.frames - before.frames, 100U);
      EXPECT_EQ(after.with_frame_trailer - before.with_frame_trailer, after.frames - before.frames)
          << "a frame crossed the service in clear";
    } else {
      EXPECT_EQ(after.frames, before.frames);
    }
    EXPECT_TRUE(run(manager_.leave(context(), generation)));
    peer.command({{"op", "leave"}});
    ASSERT_TRUE(peer.wait_for("left"));
  }
}

// The room's active speakers reach the page in its order, and the snapshot's
// speaking flags follow the same list; silence clears them.
TEST_F(NativeVoiceSessionTest, SpeakersFollowTheRoom) {
  ASSERT_TRUE(has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  NodePeer peer(service_.url(), "node-peer");
  ASSERT_TRUE(peer.wait_for("connected"));
  peer.command({{"op", "publish_tone"}});
  const auto published = peer.wait_for("tone_published");
  ASSERT_TRUE(published);
  auto joined = run(manager_.join(context(), options(30)));
  ASSERT_TRUE(joined) << joined.error();

  auto names = [](const std::string& identity) {
    return [identity](const Json& e) {
      if (e.value("type", "") != "speakers") return false;
      const auto& ids = e["identities"];
      return std::find(ids.begin(), ids.end(), identity) != ids.end();
    };
  };
  const auto speaking = log_.wait_event(names("node-peer"), kLong);
  ASSERT_TRUE(speaking) << "no speakers event names the peer";
  EXPECT_EQ((*speaking)["generation"], 30);
  // The snapshot after a control uses the same list.
  auto speaking_in_snapshot = [&](std::size_t from) -> std::optional<bool> {
    auto snapshot = log_.wait_event([](const Json& e) { return e.value("type", "") == "participants"; }, 5s, from);
    if (!snapshot) return std::nullopt;
    for (const auto& p : (*snapshot)["participants"]) {
      if (p["identity"] == "node-peer") return p["speaking"].get<bool>();
    }
    return std::nullopt;
  };
  auto from = log_.events().size();
  ASSERT_TRUE(manager_.set_muted(context(), 30, false));
  EXPECT_EQ(speaking_in_snapshot(from), std::optional<bool>(true));

  // The peer's tone goes: the room no longer names it.
  from = log_.events().size();
  peer.command({{"op", "unpublish"}, {"sid", (*published)["sid"]}});
  ASSERT_TRUE(peer.wait_for("unpublished"));
  const auto quiet = log_.wait_event(
      [&](const Json& e) { return e.value("type", "") == "speakers" && !names("node-peer")(e); }, kLong, from);
  ASSERT_TRUE(quiet) << "the peer stays a speaker after its tone went";
  from = log_.events().size();
  ASSERT_TRUE(manager_.set_muted(context(), 30, false));
  EXPECT_EQ(speaking_in_snapshot(from), std::optional<bool>(false));
  EXPECT_TRUE(run(manager_.leave(context(), 30)));
  peer.command({{"op", "leave"}});
}

// The service withdraws our microphone: the session publishes it again, and
// the peer hears the tone on the new publication.
TEST_F(NativeVoiceSessionTest, AMicrophoneTheServerWithdrawsIsPublishedAgain) {
  ASSERT_TRUE(has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  NodePeer peer(service_.url(), "node-peer");
  ASSERT_TRUE(peer.wait_for("connected"));
  auto joined = run(manager_.join(context(), options(40)));
  ASSERT_TRUE(joined) << joined.error();
  auto tone = peer.wait_for("tone");
  ASSERT_TRUE(tone);
  const std::string first_sid = (*tone)["sid"];

  ASSERT_TRUE(service_.unpublish_track("lobby", kUs, first_sid));
  EXPECT_TRUE(log_.wait_line("microphone publication restored gen=40", kLong));
  ASSERT_TRUE(vorn::testing::eventually([&] { return our_microphone() && our_microphone()->sid() != first_sid; }, kLong))
      << "no new microphone publication";
  tone = peer.wait_for("tone");
  ASSERT_TRUE(tone);
  EXPECT_NE((*tone)["sid"], first_sid);
  EXPECT_NEAR((*tone)["hz"].get<double>(), 1000.0, 30.0) << tone->dump();
  EXPECT_GT((*tone)["rms"].get<double>(), 500.0) << tone->dump();
  EXPECT_FALSE(manager_.status().muted);
  EXPECT_TRUE(run(manager_.leave(context(), 40)));
  peer.command({{"op", "leave"}});
}

// Switching rooms: a join while a session is installed tears that session
// down (and leaves its room) before it joins the next room.
TEST_F(NativeVoiceSessionTest, ASecondJoinTearsTheFirstDownFirst) {
  auto joined = run(manager_.join(context(), options(50)));
  ASSERT_TRUE(joined) << joined.error();
  auto next = options(51);
  next.token = voice_test::room_token(kUs, "Vorn user", "upstairs", kSecret);
  joined = run(manager_.join(context(), next));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, 51U);

  const auto lines = log_.lines();
  auto at = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  const auto torn_down = at("native voice: torn down gen=50");
  const auto second = at("native voice: join gen=51");
  ASSERT_NE(torn_down, lines.end());
  ASSERT_NE(second, lines.end());
  EXPECT_LT(torn_down, second) << "the first session was still up when the second join began";
  EXPECT_TRUE(vorn::testing::eventually([&] { return service_.identities("lobby").empty(); }, 10s)) << "still in the first room";
  EXPECT_EQ(service_.identities("upstairs"), std::vector<std::string>{kUs});
  const auto status = manager_.status();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.generation, 51U);
  EXPECT_FALSE(manager_.set_muted(context(), 50, true)) << "the first session refuses its controls";
}

// A user joins and leaves voice all day: every join and leave gives back its
// threads (audio, pump, the room's) and all but a small bound of its memory.
// (Each once left the room's signal thread and about 375 kB behind.) The
// room service runs in a process of its own, so that only the session's
// memory is read.
TEST_F(NativeVoiceSessionTest, JoiningAndLeavingTwentyTimesLeavesNoThreadAndNoMemory) {
  constexpr std::uint64_t kWarmUp = 10;
  constexpr std::uint64_t kCycles = 20;
  constexpr long kMostGrowthPerCycleKib = 50;
  vorn::testing::PipedChild service({VORN_LK_CROWD, "serve", kKey, kSecret});
  const auto url = service.line("url");
  ASSERT_TRUE(url) << "the service did not start";
  std::uint64_t generation = 100;
  const auto cycle = [&] {
    ++generation;
    auto join = options(generation);
    join.url = *url;
    auto joined = run(manager_.join(context(), join));
    ASSERT_TRUE(joined) << "generation " << generation << ": " << joined.error();
    ASSERT_TRUE(run(manager_.leave(context(), generation)));
    ++generation;  // a leave refuses its generation + 1
    log_.clear();  // the harness's own record, not the session's
  };
  for (std::uint64_t i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  const auto threads = vorn::testing::own_thread_count();
  const long rss = vorn::testing::own_rss_anon_kib();
  for (std::uint64_t i = 0; i < kCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  EXPECT_TRUE(vorn::testing::eventually([&] { return vorn::testing::own_thread_count() <= threads; }, 10s))
      << vorn::testing::own_thread_count() << " threads after " << kCycles << " cycles, " << threads << " before";
  const long growth = vorn::testing::own_rss_anon_kib() - rss;
  EXPECT_LT(growth, kMostGrowthPerCycleKib * static_cast<long>(kCycles))
      << "RssAnon grew " << growth << " kB over " << kCycles << " cycles";
}

// A page that leaves each join while it connects, as fast as it can: every
// connect the leave gives up is dropped there and then, so however many
// times, the rooms given up never pile up (the threads and descriptors stay
// within a few rooms' worth of where they were through the whole loop), they
// come back to where they were, and the memory stays within a bound that does
// not grow with the count. (Each connect given up once went on for up to 30 s
// on its own, its room's threads and sockets with it, and a next join of the
// same user held it there: a page looping join and leave piled up rooms, 600
// threads after 150 cycles. Under load a given-up connect can still take a
// while to let go of its room, so the return to the level is waited for.)
TEST_F(NativeVoiceSessionTest, LeavingJoinsWhileTheyConnectLeavesNoRoomBehind) {
  constexpr int kWarmUp = 10;
  constexpr int kCycles = 1000;
  constexpr long kMostGrowthKib = 4 * 1024;
  vorn::testing::PipedChild service({VORN_LK_CROWD, "serve", kKey, kSecret});
  const auto url = service.line("url");
  ASSERT_TRUE(url) << "the service did not start";
  std::uint64_t generation = 1000;
  const auto cycle = [&] {
    generation += 2;  // a leave for G announces G + 1
    auto join = options(generation);
    join.url = *url;
    auto joining = runtime_.spawn(manager_.join(context(), join));
    const auto g = generation;
    ASSERT_TRUE(log_.wait_event([g](const Json& e) { return state_is("connecting")(e) && e.value("generation", 0U) == g; },
                                kLong));
    ASSERT_TRUE(run(manager_.leave(context(), generation)));
    auto joined = joining.wait_for(kLong);
    ASSERT_TRUE(joined && *joined) << "the join did not end";
    EXPECT_FALSE(manager_.status().active);
    log_.clear();
  };
  for (int i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  const auto threads = threads_but_the_pool();
  const auto fds = vorn::testing::own_fd_count();
  const long rss = vorn::testing::own_rss_anon_kib();
  // A room holds about a dozen threads and as many descriptors.
  constexpr std::size_t kFewRooms = 64;
  std::size_t most_threads = 0, most_fds = 0;
  std::string names_at_most;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_NO_FATAL_FAILURE(cycle());
    if (const auto now = threads_but_the_pool(); now > most_threads) {
      most_threads = now;
      names_at_most = vorn::testing::own_thread_names();
    }
    most_fds = std::max(most_fds, vorn::testing::own_fd_count());
  }
  EXPECT_LE(most_threads, threads + kFewRooms) << "threads rose from " << threads << ": " << names_at_most;
  EXPECT_LE(most_fds, fds + kFewRooms) << "descriptors rose from " << fds;
  // Each join let its room go within its wait: none is left after the last.
  EXPECT_TRUE(vorn::testing::eventually([&] { return threads_but_the_pool() <= threads; }, kFailedRoomCloseLimit))
      << threads_but_the_pool() << " threads after " << kCycles << " cycles, " << threads << " before: "
      << vorn::testing::own_thread_names();
  EXPECT_TRUE(vorn::testing::eventually([&] { return vorn::testing::own_fd_count() <= fds; }, kFailedRoomCloseLimit))
      << vorn::testing::own_fd_count() << " descriptors after " << kCycles << " cycles, " << fds << " before";
  const long growth = vorn::testing::own_rss_anon_kib() - rss;
  EXPECT_LT(growth, kMostGrowthKib) << "RssAnon grew " << growth << " kB over " << kCycles << " cycles";
}

// A join given up (left) at any stage of its setup lets its room go within
// the 2 s it waits for it: the room's threads and descriptors are back at
// their level by then, whatever the service still holds unanswered.
TEST_F(NativeVoiceSessionTest, AJoinGivenUpAtAnyStageLetsItsRoomGoWithinItsWait) {
  struct Case {
    const char* stage;  // where the service holds the join
    const char* what;
  };
  const Case cases[] = {
      {"join_response", "before the first answer"},
      {"publisher_answer", "while the publisher waits for its answer"},
      {"unread_close", "with a server that reads neither our leave nor our close"},
      {"unanswered_resume", "while a dropped signal's resume waits for its answer"},
      {"publication_answer", "while the microphone's publication waits for its answer"},
      {"unread_publication", "the same, with a server that no longer reads our leave or close"},
  };
  vorn::testing::PipedChild service({VORN_LK_CROWD, "serve", kKey, kSecret});
  const auto url = service.line("url");
  ASSERT_TRUE(url) << "the service did not start";
  const auto hold = [&](const std::string& stage) {
    return service.write("hold " + stage + "\n") && service.line("holding") == stage;
  };
  const auto held = [&]() -> std::uint64_t {
    if (!service.write("held\n")) return 0;
    const auto count = service.line("held");
    return count ? std::stoull(*count) : 0;
  };
  std::uint64_t generation = 2000;
  const auto join_and_leave = [&](const std::function<bool()>& reached) {
    generation += 2;  // a leave for G announces G + 1
    auto join = options(generation);
    join.url = *url;
    auto joining = runtime_.spawn(manager_.join(context(), join));
    ASSERT_TRUE(vorn::testing::eventually(reached, kLong)) << "the join never reached its stage";
    ASSERT_TRUE(run(manager_.leave(context(), generation)));
    auto joined = joining.wait_for(kLong);
    ASSERT_TRUE(joined && *joined) << "the join did not end";
    EXPECT_FALSE(manager_.status().active);
    log_.clear();
  };
  // Left while it connects, as a warm-up: what stays for good comes now.
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(join_and_leave([&] {
      return log_.wait_event(state_is("connecting"), kLong).has_value();
    }));
  }
  const auto threads = threads_but_the_pool();
  const auto fds = vorn::testing::own_fd_count();
  const auto at_level = [&] { return threads_but_the_pool() <= threads && vorn::testing::own_fd_count() <= fds; };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + ": " + c.what);
    // Each from the level, whatever an earlier one left.
    ASSERT_TRUE(vorn::testing::eventually(at_level, kLong));
    ASSERT_TRUE(hold(c.stage));
    const auto before = held();
    std::chrono::steady_clock::time_point given_up;
    ASSERT_NO_FATAL_FAILURE(join_and_leave([&] {
      given_up = std::chrono::steady_clock::now();
      return held() > before;
    }));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        given_up + kFailedRoomCloseLimit - std::chrono::steady_clock::now());
    EXPECT_TRUE(vorn::testing::eventually(at_level, std::max(left, 0ms)))
        << threads_but_the_pool() << " threads (" << threads << " before), " << vorn::testing::own_fd_count()
        << " descriptors (" << fds << " before): " << vorn::testing::own_thread_names();
  }
  ASSERT_TRUE(hold("none"));
}

} // namespace
} // namespace vorn
