#pragma once

// A native voice session in a room of the loopback service, for tests that
// bring LiveKit's Node SDK as the far participant: the service, a scripted
// sound card, the event log, the runtime and the manager, with tokens for
// any room of the service.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>
#include <vorn/livekit_room/access_token.h>
#include <vorn/livekit_room/loopback/room_service.h>

#include "node_peer.h"
#include "room_joins.h"
#include "voice/native_voice/manager.h"
#include "voice_harness.h"

namespace vorn::voice_test {

inline constexpr auto kRoomTaskLimit = std::chrono::seconds(60);

// A token of `identity` for `room`, signed with `secret`, valid for ten minutes.
inline std::string room_token(const std::string& identity, const std::string& name, const std::string& room,
                              const std::string& secret, bool can_publish = true) {
  auto claims = livekit_room::testing::join_claims(livekit_room::node_peer::kKey, identity, room);
  claims.name = name;
  claims.video.can_publish = can_publish;
  return livekit_room::make_access_token(claims, secret);
}

inline livekit_room::loopback::RoomServiceOptions service_options(const std::string& secret) {
  livekit_room::loopback::RoomServiceOptions options;
  options.api_key = livekit_room::node_peer::kKey;
  options.api_secret = secret;
  return options;
}

inline bool has_peer_dir() {
  const char* dir = std::getenv("VORN_LK_PEER_DIR");
  return dir != nullptr && std::filesystem::exists(std::filesystem::path(dir) / "node_modules" / "@livekit" / "rtc-node");
}

class VoiceRoomTest : public ::testing::Test {
 protected:
  VoiceRoomTest()
      : service_(service_options(livekit_room::node_peer::kSecret)),
        runtime_(core::RuntimeConfig{4}),
        phase_([] { return std::chrono::steady_clock::now(); }, log_.breadcrumbs()) {}

  ~VoiceRoomTest() override {
    // A session still in the room is left before the runtime goes.
    if (manager_.status().active) (void)run(manager_.leave(context(), manager_.status().generation));
    runtime_.shutdown();
  }

  VoiceContext context() {
    VoiceContext c;
    c.runtime = &runtime_;
    c.host = card_.host;
    c.emitter = log_.emitter();
    c.clock = clock_;
    c.phase = &phase_;
    c.network_ignore_mask = media_bindings::kLoopbackOnlyIgnoreMask;
    return c;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto result = runtime_.spawn(std::move(task)).wait_for(kRoomTaskLimit);
    EXPECT_TRUE(result && *result) << "the task did not finish";
    return std::move(**result);
  }

  livekit_room::loopback::RoomService service_;
  ScriptedSoundCard card_;
  EventLog log_;
  core::Runtime runtime_;
  std::shared_ptr<core::SteadyClock> clock_ = std::make_shared<core::SteadyClock>();
  VoicePhaseLog phase_;
  NativeVoiceManager manager_;
};

} // namespace vorn::voice_test
