// Shared media end to end: a paplay player on a headless PulseAudio is
// prepared as the chosen application, published into the loopback room
// service as "shared-media", and LiveKit's Node SDK in that room hears its
// 440 Hz tone; the stop takes the track away.

#include <gtest/gtest.h>

#include <filesystem>

#include "media/linux_share_audio/desktop_audio.h"
#include "media_publish/publisher.h"
#include "node_peer.h"
#include "room_joins.h"
#include "sound_server.h"
#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/loopback/room_service.h"

namespace vorn::media_publish {
namespace {

using namespace std::chrono_literals;
namespace lk = livekit_room;

TEST(SharedMediaRoom, NodeHearsTheChosenApplication) {
  const char* dir = std::getenv("VORN_LK_PEER_DIR");
  ASSERT_NE(dir, nullptr);
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "node_modules" / "@livekit" / "rtc-node"));
  testing::SoundServer server;
  ASSERT_TRUE(testing::SoundServer::ok()) << "no sound server";
  testing::Player player(server, "Media Tone", "mediatone");
  auto apps = linux_share_audio::discover_audio_apps();
  ASSERT_TRUE(apps) << apps.error();
  std::string target;
  for (const auto& app : *apps) {
    if (app.name == "Media Tone") target = app.id;
  }
  ASSERT_FALSE(target.empty());

  lk::loopback::RoomServiceOptions options;
  options.api_key = lk::node_peer::kKey;
  options.api_secret = lk::node_peer::kSecret;
  lk::loopback::RoomService service(options);
  lk::node_peer::NodePeer carol(service.url(), "carol");
  ASSERT_TRUE(carol.started());
  ASSERT_TRUE(carol.wait_for("connected"));

  core::Runtime runtime{core::RuntimeConfig{2}};
  MediaPublisher publisher;
  PublishServices services;
  services.runtime = &runtime;
  services.clock = std::make_shared<core::SteadyClock>();
  services.connect = livekit_shared_media_rooms(media_bindings::kLoopbackOnlyIgnoreMask);
  services.breadcrumb = [](std::string_view) {};
  auto run = [&](boost::asio::awaitable<core::Expected<void, std::string>> op) {
    auto task = runtime.spawn(std::move(op));
    auto outcome = task.wait_for(60s);
    if (!outcome || !*outcome) return core::Expected<void, std::string>(core::unexpected(std::string("no answer")));
    return std::move(outcome->value());
  };

  auto prepared = run(prepare_media_capture(publisher, services, "app", target, "r1"));
  ASSERT_TRUE(prepared) << prepared.error();
  const auto claims = lk::testing::join_claims(lk::node_peer::kKey, "alice:media");
  auto started = run(start_media_publish(publisher, services, "prepared", service.url(),
                                         lk::make_access_token(claims, lk::node_peer::kSecret), "r1"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(is_active(publisher));

  auto tone = carol.wait_for("tone");
  ASSERT_TRUE(tone) << "Node heard nothing";
  EXPECT_EQ((*tone)["identity"], "alice:media");
  EXPECT_EQ((*tone)["name"], "shared-media");
  EXPECT_NEAR((*tone)["hz"].get<double>(), 440.0, 5.0);
  EXPECT_GT((*tone)["rms"].get<double>(), 300.0);
  EXPECT_GT(publish_level(publisher), 0.0F);
  EXPECT_FALSE(publish_failed(publisher));

  EXPECT_EQ(run(stop_for_request(publisher, *services.clock, "r0")).error(),
            "Media session changed; the current publisher was not stopped");
  ASSERT_TRUE(run(stop_for_request(publisher, *services.clock, "r1")));
  EXPECT_FALSE(is_active(publisher));
  ASSERT_TRUE(carol.wait_for("participant_disconnected"));
  EXPECT_TRUE(testing::eventually([] { return !linux_share_audio::desktop_audio_capture_running(); }));
  carol.command({{"op", "leave"}});
}

} // namespace
} // namespace vorn::media_publish
