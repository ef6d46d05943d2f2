// Shared media end to end: a paplay player on a headless PulseAudio is
// prepared as the chosen application, published into the loopback room
// service as "shared-media", and LiveKit's Node SDK in that room hears its
// 440 Hz tone; the stop takes the track away.

#include <gtest/gtest.h>

#include <filesystem>

#include "media/linux_share_audio/desktop_audio.h"
#include "media_publish/publisher.h"
#include "node_peer.h"
#include "process_figures.h"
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

// The shared media room reads none of its room's events: a participant that
// floods the room with data packets, far past any queue a reader would keep,
// leaves the publishing process no bigger. A witness that does read its events
// tells when the flood has passed.
TEST(SharedMediaRoom, AFloodOfDataPacketsIsNotKeptForAnOwnerThatReadsNoEvents) {
  lk::loopback::RoomServiceOptions options;
  options.api_key = lk::node_peer::kKey;
  options.api_secret = lk::node_peer::kSecret;
  lk::loopback::RoomService service(options);
  auto token = [&](const std::string& identity) {
    return lk::make_access_token(lk::testing::join_claims(lk::node_peer::kKey, identity), lk::node_peer::kSecret);
  };
  auto shared = livekit_shared_media_rooms(media_bindings::kLoopbackOnlyIgnoreMask)(service.url(), token("alice:media"));
  ASSERT_TRUE(shared) << shared.error();
  auto witness = lk::Room::connect(service.url(), token("wendy"), lk::testing::loopback_options());
  auto flooder = lk::Room::connect(service.url(), token("mallory"), lk::testing::loopback_options());
  ASSERT_TRUE(witness && flooder);

  // Until the witness hears one, the data channels may still be opening.
  const std::vector<std::uint8_t> probe{'p'};
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i) {
    (void)(*flooder)->publish_data(probe, true, "probe", {});
    heard = lk::testing::wait_for_event(**witness, lk::RoomEventType::data_received, "mallory", 200ms).has_value();
  }
  ASSERT_TRUE(heard);
  while ((*witness)->next_event(0ms)) {
  }

  // The flood runs at the pace the witness takes it in; the buffers on the
  // way fill during a first part, and only the second part is measured.
  const std::vector<std::uint8_t> packet(8 * 1024, 0x5A);
  auto flood = [&](std::size_t packets) {
    std::size_t sent = 0;
    std::size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (received < packets && std::chrono::steady_clock::now() < deadline) {
      // A full send buffer waits for what the witness hears next.
      const bool queued = sent < packets && (*flooder)->publish_data(packet, true, "flood", {});
      sent += queued;
      const auto wait = queued ? 0ms : 20ms;
      while (auto event = (*witness)->next_event(wait)) {
        received += event->type == lk::RoomEventType::data_received;
        if (wait == 0ms || received == packets) break;
      }
    }
    return received;
  };
  ASSERT_EQ(flood(2000), 2000U);
  const long before = testing::own_rss_anon_kib();
  ASSERT_EQ(flood(4000), 4000U);  // 32 MiB
  const long after = testing::own_rss_anon_kib();
  EXPECT_LT(after - before, 8 * 1024) << "kB kept after 32 MiB of data packets";
  (*shared)->close();
}

} // namespace
} // namespace vorn::media_publish
