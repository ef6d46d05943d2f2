// Many factories with connections, channels and tracks, made and released:
// every thread they started ends, nothing hangs, abandoned operations are safe.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "peers.h"
#include "test_signals.h"

namespace vorn::media_bindings::testing {
namespace {

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

void make_and_release_one() {
  Peer peer = Peer::make();
  NativeAudioSource audio({}, 48000, 1, 20);
  NativeVideoSource video(64, 64, false);
  auto audio_track = peer.factory->create_audio_track("a", audio);
  auto video_track = peer.factory->create_video_track("v", video);
  ASSERT_TRUE(peer.pc->add_transceiver(audio_track, {}));
  ASSERT_TRUE(peer.pc->add_transceiver(video_track, {}));
  auto channel = peer.pc->create_data_channel("d", {});
  ASSERT_TRUE(channel);
  auto offer = await(peer.pc->create_offer());
  ASSERT_TRUE(offer);
  // Abandoned: its completion arrives, or not, after nobody waits for it.
  { auto abandoned = peer.pc->set_local_description(*offer); }
  { auto abandoned = peer.pc->stats(); }
  // Waiting for a remote description that never comes: answered when the
  // connection goes.
  auto waiting = peer.pc->add_ice_candidate(
      {"0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0"});
  peer.pc.reset();
  auto answer = await(std::move(waiting));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().type(), RtcErrorType::invalid_state);
}

TEST(Lifecycle, HundredFactoriesReleaseEveryThread) {
  constexpr int kFactories = 100;
  make_and_release_one();  // the kit starts a few process-wide helpers once
  const std::size_t baseline = thread_count();
  for (int i = 0; i < kFactories; ++i) {
    make_and_release_one();
    if (HasFatalFailure()) return;
  }
  // Fewer is fine: a helper of the first round may end meanwhile. A thread the
  // kit lets go of may still be on its way out when the last release returns:
  // give the stragglers a moment to end, never a leak to hide in.
  for (int i = 0; i < 200 && thread_count() > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(thread_count(), baseline);
}

TEST(Lifecycle, HandlesOutliveTheirFactoryAndConnection) {
  DataChannelPtr channel;
  std::optional<MediaTrack> track;
  NativeAudioSource audio({}, 48000, 1, 0);
  {
    Peer peer = Peer::make();
    track = peer.factory->create_audio_track("a", audio);
    channel = *peer.pc->create_data_channel("d", {});
  }
  // The connection is gone: the channel never opens, the track still answers.
  EXPECT_NE(channel->state(), DataChannelState::open);
  EXPECT_FALSE(channel->send(std::vector<std::uint8_t>{1}, true));
  EXPECT_EQ(track->kind(), MediaKind::audio);
  channel.reset();
  track.reset();
}

} // namespace
} // namespace vorn::media_bindings::testing
