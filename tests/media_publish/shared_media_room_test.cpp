// Shared media end to end: a paplay player on a headless PulseAudio is
// prepared as the chosen application, published into the loopback room
// service as "shared-media", and LiveKit's Node SDK in that room hears its
// 440 Hz tone; the stop takes the track away.

#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.h"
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
// leaves the publishing process no bigger, however long the flood and
// whether its packets are large or many and small. The room service, the
// flooder and a witness that does read its events (and tells when the flood
// has passed) run in a process of their own, as a server and other people's
// clients would: this process then holds the shared room alone. In one
// process, a reading also took in what is only on its way: the service's
// queue towards a shared room the machine runs late, and the megabytes the
// SCTP senders keep until they are acknowledged.
TEST(SharedMediaRoom, AFloodOfDataPacketsIsNotKeptForAnOwnerThatReadsNoEvents) {
  testing::PipedChild crowd({VORN_LK_CROWD, "flood", lk::node_peer::kKey, lk::node_peer::kSecret, "alice:media"});
  const auto url = crowd.line("url");
  ASSERT_TRUE(url) << "no room service";
  const auto token = lk::make_access_token(lk::testing::join_claims(lk::node_peer::kKey, "alice:media"),
                                           lk::node_peer::kSecret);
  auto shared = livekit_shared_media_rooms(media_bindings::kLoopbackOnlyIgnoreMask)(*url, token);
  ASSERT_TRUE(shared) << shared.error();
  ASSERT_TRUE(crowd.write("join\n"));
  ASSERT_EQ(crowd.line("joined"), "ok");

  // Answered once the witness heard the flood and the service holds none of
  // it for the shared room: the packets the witness heard and those the
  // service queued for the shared room, each to be `count`.
  auto flood = [&](std::size_t count, std::size_t size) {
    std::string answer;
    if (crowd.write("flood " + std::to_string(count) + " " + std::to_string(size) + "\n")) {
      answer = crowd.line("flooded").value_or("");
    }
    return answer;
  };
  constexpr long kBarKib = 8 * 1024;
  // The buffers on the way fill during a first flood; what follows is measured.
  ASSERT_EQ(flood(2000, 8 * 1024), "2000 2000");
  const long before = testing::own_rss_anon_kib();
  struct Flood {
    std::size_t count;
    std::size_t size;
    const char* what;
  };
  // Kept as events, each would take the process past the bar: the first by
  // four times its bytes, the first two together by ten times, the last by
  // the cost of each packet (an event apiece), not by its bytes.
  const Flood floods[] = {
      {4000, 8 * 1024, "32 MiB of 8 KiB packets"},
      {6240, 8 * 1024, "80 MiB of 8 KiB packets in all"},
      {60000, 16, "60,000 packets of 16 bytes"},
  };
  for (const auto& [count, size, what] : floods) {
    ASSERT_EQ(flood(count, size), std::to_string(count) + " " + std::to_string(count)) << what;
    EXPECT_LT(testing::own_rss_anon_kib() - before, kBarKib) << "kB kept after " << what;
  }
  (*shared)->close();
}

} // namespace
} // namespace vorn::media_publish
