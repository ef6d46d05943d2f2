// Another user's shared media as our speakers play it: LiveKit's Node SDK
// joins the voice session's room as "Bob:media" with a 440 Hz tone, and the
// watch's media volumes decide both whether it is subscribed and how loud
// the mixer plays it.

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "media/native_video/media_listening.h"
#include "node_peer.h"
#include "voice/native_voice/manager.h"
#include "voice_harness.h"
#include "voice_room_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using livekit_room::node_peer::kSecret;
using livekit_room::node_peer::NodePeer;

constexpr const char* kUs = "vorn-user";
constexpr std::uint64_t kGeneration = 3;

class MediaVolumeRoomTest : public voice_test::VoiceRoomTest {
 protected:
  NativeVoiceJoinOptions join_options() {
    NativeVoiceJoinOptions o;
    o.generation = kGeneration;
    o.url = service_.url();
    o.token = voice_test::room_token(kUs, "Vorn user", "lobby", kSecret);
    return o;
  }

  // Applies a watch of nothing but `media` (as `native_video_watch` does).
  void listen(const VideoWatchHandles& handles, std::uint64_t revision, const char* media) {
    auto listening = native_video::read_media_listening(nlohmann::json::parse(media));
    ASSERT_TRUE(listening) << listening.error();
    auto changed = handles.video->update(*handles.room, {revision, {}, false, false, std::nullopt, *listening});
    ASSERT_TRUE(changed && *changed);
    manager_.set_media_listening(kGeneration, *listening);
  }

  // The tone's level on our speakers once it has settled (two measures half
  // a second apart within 10 %); 0 when no steady tone is heard in time.
  double settled_tone(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    double last = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
      auto heard = voice_test::measure_tone(card_.played(500ms));
      const bool tone = std::abs(heard.frequency_hz - 440.0) < 15.0 && heard.rms > 1e-3;
      if (tone && last > 0 && std::abs(heard.rms - last) < 0.1 * last) return heard.rms;
      last = tone ? heard.rms : 0;
    }
    return 0;
  }

  bool silent_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (voice_test::measure_tone(card_.played(300ms)).rms < 1e-4) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(MediaVolumeRoomTest, TheWatchsMediaVolumesSubscribeAndScaleSharedMedia) {
  ASSERT_TRUE(voice_test::has_peer_dir()) << "the Node peer is installed by the test set-up (VORN_LK_PEER_DIR)";
  auto joined = run(manager_.join(context(), join_options()));
  ASSERT_TRUE(joined) << joined.error();
  auto handles = manager_.video_watch(kGeneration);
  ASSERT_TRUE(handles);

  NodePeer bob(service_.url(), "Bob:media");
  ASSERT_TRUE(bob.started());
  ASSERT_TRUE(bob.wait_for("connected"));
  bob.command({{"op", "publish_tone"}});
  ASSERT_TRUE(bob.wait_for("tone_published"));
  auto sid = [&]() -> std::string {
    for (const auto& participant : handles->room->remote_participants()) {
      if (participant.identity == "Bob:media" && !participant.publications.empty()) {
        return participant.publications.front().sid;
      }
    }
    return {};
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sid().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(sid().empty()) << "the media publisher never showed up";

  // Default volume 0 and no entry: not even subscribed.
  EXPECT_FALSE(handles->room->subscription_wish(sid()));
  EXPECT_TRUE(silent_for(2s));

  // Entries are by lower-cased base identity; the mixer plays at that volume.
  listen(*handles, 1, R"({"volumes": {"BOB": 0.5}})");
  EXPECT_TRUE(handles->room->subscription_wish(sid()));
  const double half = settled_tone();
  ASSERT_GT(half, 0) << "the shared media was not heard at volume 0.5";
  listen(*handles, 2, R"({"default_volume": 1.5})");
  const double loud = settled_tone();
  ASSERT_GT(loud, 0) << "the shared media was not heard at the default volume 1.5";
  EXPECT_NEAR(loud / half, 3.0, 0.45) << "0.5 played at " << half << ", 1.5 at " << loud;

  // A volume that is not finite as a 32-bit float counts as 0.
  listen(*handles, 3, R"({"volumes": {"bob": 1e39}})");
  EXPECT_FALSE(handles->room->subscription_wish(sid()));
  EXPECT_TRUE(silent_for(10s)) << "still heard after its volume went to 0";
  bob.command({{"op", "leave"}});
}

} // namespace
} // namespace vorn
