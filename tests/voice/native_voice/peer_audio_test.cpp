// A call's own audio engine: mute revisions, gains, and one audio thread.

#include <cmath>

#include <gtest/gtest.h>

#include "voice/native_voice/peer_audio.h"
#include "voice_harness.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Revisions go in as 0, 5, 4, 6. Only 5 and 6 are above the last accepted one, so only they change
// the shared state.
TEST(PeerAudio, MuteRevisionsOnlyMoveForward) {
  PeerAudio engine(PeerAudioSettings{});
  auto& shared = *engine.shared();
  EXPECT_TRUE(shared.muted.load()) << "a call's microphone starts muted";
  engine.set_muted(false, false, 0);
  EXPECT_TRUE(shared.muted.load()) << "revision 0 is never newer";
  engine.set_muted(false, false, 5);
  EXPECT_FALSE(shared.muted.load());
  // Read after the unmute of revision 5, so the checks below count only the steps made by later
  // calls.
  const auto epoch = shared.mic_epoch.load();
  // Revision 4 comes after 5 and is dropped whole: neither the muted flag nor the epoch moves.
  engine.set_muted(true, true, 4);
  EXPECT_FALSE(shared.muted.load());
  EXPECT_EQ(shared.mic_epoch.load(), epoch);
  engine.set_muted(true, false, 6);
  EXPECT_TRUE(shared.muted.load());
  // Going from unmuted to muted moves the microphone epoch by exactly one.
  EXPECT_EQ(shared.mic_epoch.load(), epoch + 1);
}

TEST(PeerAudio, GainsAreClampedAndDeafenedFollowsOnlyWithoutAConfiguration) {
  struct Case {
    float input;
    float output;
    float want_input;
    float want_output;
  };
  // An input gain of 7 is cut to 4 and an output gain of -1 is raised to 0. NaN needs a rule of
  // its own, because every comparison with it is false and a plain clamp would let it through; it
  // becomes 1. Values in range stay as they are.
  for (const auto& c : {Case{7.0F, -1.0F, 4.0F, 0.0F}, Case{NAN, NAN, 1.0F, 1.0F}, Case{2.5F, 1.5F, 2.5F, 1.5F}}) {
    PeerAudioSettings settings;
    settings.inputGain = c.input;
    settings.outputGain = c.output;
    settings.deafened = true;
    PeerAudio engine(settings);
    EXPECT_FLOAT_EQ(engine.shared()->input_volume.load(), c.want_input);
    EXPECT_FLOAT_EQ(engine.shared()->output_volume.load(), c.want_output);
    EXPECT_TRUE(engine.shared()->deafened.load());
    // Changes deafened and the output side together: the side must follow the new settings while
    // deafened keeps its constructed value.
    settings.deafened = false;
    settings.outputSide = OutputSide::left;
    engine.apply_settings(PeerAudioThreadConfig{}, settings);
    EXPECT_TRUE(engine.shared()->deafened.load()) << "a configuration leaves deafened to set_muted";
    EXPECT_EQ(engine.shared()->output_side.load(), 1U);
    EXPECT_FALSE(engine.running()) << "unchanged devices start no thread";
  }
}

TEST(PeerAudio, ARestartStopsTheOldThreadBeforeTheNewOneOpensTheDevices) {
  voice_test::ScriptedSoundCard card;
  voice_test::EventLog log;
  VoicePhaseLog phase([] { return std::chrono::steady_clock::now(); }, log.breadcrumbs());
  // Declared after the card, the log and the phase log, so it is destroyed before them: its audio
  // thread reaches all three through the configuration.
  PeerAudio engine(PeerAudioSettings{});
  PeerAudioThreadConfig config{log.emitter(), card.host, &phase, nullptr};
  engine.restart_audio(config);
  ASSERT_TRUE(engine.running());
  auto microphone = std::static_pointer_cast<audio::FakeDevice>(card.host->default_input);
  // The engine counts as running before its thread has necessarily opened the microphone, so the
  // first stream is polled for.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (microphone->streams().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // A copy of the list, which keeps hold of the first stream while the restart opens further ones.
  const auto before = microphone->streams();
  ASSERT_EQ(before.size(), 1U);
  engine.restart_audio(config);
  // Back from the restart, the old thread's streams are already closed.
  EXPECT_TRUE(before[0]->dropped.load());
}

} // namespace
} // namespace vorn
