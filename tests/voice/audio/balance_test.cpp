// Incoming voice balance on real speech: espeak-ng speaks, sox converts it to
// 48 kHz, and the test levels it so that its voiced blocks sit at a chosen
// level before it runs through the balance in 10 ms mixer blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "voice/incoming_voice_balance.h"
#include "voice/voice_output.h"

namespace vorn {
namespace {

constexpr std::size_t kFrames = 480;  // one mixer block

std::vector<float> load_speech() {
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-balance-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.raw";
  const std::string text =
      "The quick brown fox jumps over the lazy dog while the morning sun rises slowly over the quiet hills. "
      "Every voice in the room should sound equally loud, whether the speaker is near or far from the microphone. "
      "We measure speech, not noise, and the gain moves gently so that nobody notices it changing.";
  const std::string command = "espeak-ng -s 150 -w '" + wav.string() + "' \"" + text + "\" && sox '" + wav.string() +
                              "' -r 48000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() +
                              "' compand 0.005,0.3 -90,-90,-50,-20,0,-20 0 -90 0.005"  // even out the syllables
                              " compand 0,0.05 -80,-80,-45,-20,0,-19.5 0 -90 0"      // and limit their peaks
                              " norm -3";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::int16_t> pcm(std::filesystem::file_size(raw) / 2);
  std::ifstream again(raw, std::ios::binary);
  again.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  std::filesystem::remove_all(dir);
  std::vector<float> out;
  for (std::int16_t s : pcm) out.push_back(s / 32768.0F);
  return out;
}

const std::vector<float>& speech() {
  static const std::vector<float> samples = load_speech();
  return samples;
}

std::vector<double> run(IncomingVoiceBalance& balance, std::vector<float> signal, bool enabled = true);

// Speech repeated `times` at `gain_db`, as interleaved stereo.
std::vector<float> scaled_speech(double gain_db, int times) {
  const float scale = static_cast<float>(std::pow(10.0, gain_db / 20.0));
  std::vector<float> stereo;
  for (int t = 0; t < times; ++t) {
    for (float sample : speech()) {
      stereo.push_back(sample * scale);
      stereo.push_back(sample * scale);
    }
  }
  return stereo;
}

// The gain that makes the balance itself measure `level` on this speech. The
// estimate moves nearly dB for dB with the gain (only blocks near the -100 dB
// floor behave otherwise), so two corrections level it.
double levelling_gain(double level, int times) {
  double gain = 0;
  for (int round = 0; round < 3; ++round) {
    IncomingVoiceBalance probe;
    run(probe, scaled_speech(gain, times));
    gain += level - probe.speech_level();
  }
  return gain;
}

// Speech levelled to `level` dB, repeated `times`, as interleaved stereo.
std::vector<float> levelled_speech(double level, int times, double noise_db = -200, std::size_t noise_lead = 0) {
  const auto& mono = speech();
  const float scale = static_cast<float>(std::pow(10.0, levelling_gain(level, times) / 20.0));
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0.0F, static_cast<float>(std::pow(10.0, noise_db / 20.0)));
  std::vector<float> out;
  auto frame = [&](float value) {
    const float noisy = value + gauss(random);
    out.push_back(noisy);
    out.push_back(noisy);
  };
  for (std::size_t i = 0; i < noise_lead; ++i) frame(0.0F);
  for (int t = 0; t < times; ++t) {
    for (float sample : mono) frame(sample * scale);
  }
  return out;
}

// Runs the signal through in mixer blocks; the target after each block.
std::vector<double> run(IncomingVoiceBalance& balance, std::vector<float> signal, bool enabled) {
  std::vector<double> targets;
  for (std::size_t at = 0; at + 2 * kFrames <= signal.size(); at += 2 * kFrames) {
    balance.process(std::span<float>(signal.data() + at, 2 * kFrames), enabled);
    targets.push_back(balance.target_gain_db());
  }
  return targets;
}

TEST(IncomingVoiceBalance, QuietSpeechClimbsInSmallSteps) {
  IncomingVoiceBalance balance;
  const auto targets = run(balance, levelled_speech(-34, 2));
  ASSERT_TRUE(balance.calibrated());
  EXPECT_NEAR(balance.speech_level(), -34, 1.5);
  // On the way up to the +10 dB goal every updating block adds 0.06 dB; close
  // to it the decaying peak hold of this speech's loud syllables may hold the
  // goal lower for a while.
  int rises = 0;
  for (std::size_t i = 1; i < targets.size() && targets[i] < 5.0; ++i) {
    const double step = targets[i] - targets[i - 1];
    if (step == 0) continue;
    EXPECT_NEAR(step, 0.06, 1e-9) << "block " << i;
    ++rises;
  }
  EXPECT_GT(rises, 60);
  EXPECT_GT(targets.back(), 5.0);
  EXPECT_LE(*std::max_element(targets.begin(), targets.end()), 10.0 + 1.5) << "the goal follows the estimate";
}

TEST(IncomingVoiceBalance, NoiseFloorLimitsTheBoost) {
  IncomingVoiceBalance balance;
  const auto targets = run(balance, levelled_speech(-30, 8, -52, 48000 * 3));
  EXPECT_NEAR(balance.noise_floor(), -52, 0.5);
  EXPECT_NEAR(targets.back(), 4.0, 0.3);
  EXPECT_LE(*std::max_element(targets.begin(), targets.end()), 4.3);
}

TEST(IncomingVoiceBalance, LoudSpeechFallsAndTargetLevelSpeechStays) {
  IncomingVoiceBalance loud;
  const auto falling = run(loud, levelled_speech(-10, 2));
  EXPECT_NEAR(falling.back(), -14, 1.5);
  for (std::size_t i = 1; i < falling.size(); ++i) {
    const double step = falling[i] - falling[i - 1];
    EXPECT_GE(step, -0.24 - 1e-9);
  }

  // Speech at -23 dB needs no correction: once the estimate has settled from
  // its first block the target stays at 0 dB.
  IncomingVoiceBalance steady;
  const auto targets = run(steady, levelled_speech(-23, 8));
  EXPECT_NEAR(steady.speech_level(), -23, 1.0);
  const auto settled = targets.begin() + static_cast<std::ptrdiff_t>(targets.size() * 3 / 4);
  EXPECT_EQ(*std::max_element(settled, targets.end()), 0.0);
  EXPECT_EQ(*std::min_element(settled, targets.end()), 0.0);
}

TEST(IncomingVoiceBalance, OffLeavesSamplesAndSwitchingOffSnapsBackToUnity) {
  IncomingVoiceBalance untouched;
  auto signal = levelled_speech(-40, 1);
  signal[10] = NAN;
  auto copy = signal;
  run(untouched, copy, false);
  for (std::size_t i = 0; i < signal.size(); i += 997) {
    if (std::isfinite(signal[i])) EXPECT_EQ(copy[i], signal[i]);
  }

  IncomingVoiceBalance balance;
  run(balance, levelled_speech(-30, 8));
  ASSERT_NEAR(balance.applied_gain(), 2.0, 0.1) << "speech level " << balance.speech_level() << " floor "
                                               << balance.noise_floor();
  std::vector<float> frame(2, 0.25F);
  int frames = 0;
  while (balance.applied_gain() != 1.0 && frames < 48000) {
    frame = {0.25F, NAN};
    balance.process(frame, false);
    EXPECT_EQ(frame[1], 0.0F) << "a non-finite sample ramps back as 0";
    ++frames;
  }
  EXPECT_NEAR(frames / 48.0, 140, 10) << "ms until the gain snaps to 1";
  frame = {0.25F, -0.5F};
  balance.process(frame, false);
  EXPECT_EQ(frame, (std::vector<float>{0.25F, -0.5F}));
}

// The pitch search in float with running energies against the plain double
// search: the same largest correlation to well within the margin the voicing
// threshold (0.65) needs, and the same voiced decision, on 8 kHz histories of
// real speech, tones, noise, tones in noise tuned around the threshold, tiny
// and huge amplitudes and short histories.
TEST(IncomingVoiceBalance, PitchSearchMatchesTheDoubleSearch) {
  std::mt19937 random(7);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> histories;
  const auto& voice = speech();
  for (std::size_t start = 0; start + 960 <= voice.size() && histories.size() < 400; start += 2000) {
    std::vector<double> h(160);
    for (std::size_t k = 0; k < 160; ++k) h[k] = voice[start + 6 * k];
    histories.push_back(h);
  }
  for (double period : {16.0, 23.5, 40.0, 80.0, 107.0, 130.0}) {
    for (double noise : {0.0, 0.3, 0.5, 0.6, 0.7, 0.8, 1.0, 3.0}) {
      for (double amplitude : {1e-9, 0.01, 1.0, 1e6}) {
        std::vector<double> h(160);
        for (std::size_t k = 0; k < h.size(); ++k) {
          h[k] = amplitude * (std::sin(2 * M_PI * k / period) + noise * normal(random));
        }
        histories.push_back(h);
      }
    }
  }
  for (std::size_t length : {0, 10, 16, 17, 40, 123}) {
    std::vector<double> h(length);
    for (double& x : h) x = normal(random);
    histories.push_back(h);
  }
  histories.push_back(std::vector<double>(160, 0.0));

  std::size_t voiced = 0, unvoiced = 0, close = 0;
  for (std::size_t i = 0; i < histories.size(); ++i) {
    const double fast = pitch_correlation(histories[i]);
    const double reference = pitch_correlation_reference(histories[i]);
    EXPECT_NEAR(fast, reference, 2e-5) << "history " << i;
    EXPECT_EQ(fast > 0.65, reference > 0.65) << "history " << i << ": " << reference;
    (reference > 0.65 ? voiced : unvoiced) += 1;
    if (std::fabs(reference - 0.65) < 0.05) ++close;
  }
  EXPECT_GT(voiced, 20U);
  EXPECT_GT(unvoiced, 20U);
  EXPECT_GT(close, 5U) << "some histories sit near the threshold";
}

// 32 voices through the mixer: the blocks that end with the pitch search are
// spread over both 10 ms callbacks, whether the voices arrive together, one
// by one, or start again when the flag is turned off and on.
TEST(IncomingVoiceBalance, MixerSpreadsTheEvaluationsOfManyVoices) {
  VoiceOutputShared shared{4, false, false, OutputSide::both, 1, 1, {}, {}};
  shared.balance_incoming_voices = true;
  IncomingVoices voices;
  std::vector<float> scratch(kBlockSamples), out(kBlockSamples);
  const VoiceInstant now = VoiceInstant{} + std::chrono::seconds(100);
  auto add = [&] {
    IncomingVoice voice;
    voice.frames = std::make_shared<VoiceFrameQueue>(4);
    voice.identity = "voice-" + std::to_string(voices.voices.size());
    voice.person = true;
    voice.balance.emplace();
    voices.voices.push_back(std::move(voice));
  };
  // Voices evaluating in the coming callback, counted from their state.
  auto evaluating = [&] {
    std::size_t count = 0;
    for (const auto& voice : voices.voices) {
      if (!voice.balance->starts_analysis(true) && voice.balance->frames_to_evaluation() <= kBlockFrames) ++count;
    }
    return count;
  };
  auto callback = [&] {
    for (auto& voice : voices.voices) {
      (void)voice.frames->try_push(VoiceFrame{now, std::vector<std::int16_t>(kBlockSamples, 3000)});
    }
    const std::size_t due = evaluating();
    (void)mix_voices(voices, shared, scratch, out, now);
    return due;
  };

  for (int i = 0; i < 16; ++i) add();
  callback();
  for (int i = 0; i < 16; ++i) {  // the rest arrive one per callback
    add();
    callback();
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(callback(), 16U) << "callback " << i;

  shared.balance_incoming_voices = false;
  callback();
  shared.balance_incoming_voices = true;
  callback();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(callback(), 16U) << "after the restart, callback " << i;

  // A voice on its own is not held back.
  voices.voices.resize(1);
  voices.voices[0].balance.emplace();
  callback();
  EXPECT_EQ(callback(), 1U);
}

} // namespace
} // namespace vorn
