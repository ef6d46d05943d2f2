#pragma once

// Audio helpers shared by the loopback tests: a tone fed into a source, and
// a check that a peer's first remote track carries it.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers.h"
#include "test_signals.h"
#include "vorn/media_bindings/audio.h"

namespace vorn::media_bindings::testing {

// Feeds a tone into a source until stopped; the source's queue paces it.
class ToneFeeder {
 public:
  explicit ToneFeeder(NativeAudioSource& source)
      : thread_([this, &source] {
          ToneGenerator tone(source.sample_rate(), source.channels());
          while (!stop_) {
            auto frame = tone.next_10ms();
            if (!source.capture_frame(frame, source.channels())) return;
          }
        }) {}
  ~ToneFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr std::uint32_t kSourceQueueMs = 50;
constexpr std::size_t kSkipFrames = 100;     // let jitter buffer and codec settle
constexpr std::size_t kMeasureFrames = 100;  // 1 s

struct AudioCase {
  const char* name;
  std::uint32_t rate;
  std::uint32_t channels;
};

// Reads the first remote audio track of `peer` and measures its tone.
inline ::testing::AssertionResult hears_tone(Peer& peer, const AudioCase& c) {
  if (!peer.events->wait(kConnectTimeout, [](PeerEvents& e) { return !e.tracks.empty(); })) {
    return ::testing::AssertionFailure() << "no remote track";
  }
  RtpTransceiver transceiver = [&] {
    std::lock_guard lock(peer.events->mutex);
    return peer.events->tracks.front();
  }();
  NativeAudioStream stream(transceiver.receiver_track(), c.rate, c.channels, 20);
  std::vector<double> left;
  std::size_t frames = 0;
  while (frames < kSkipFrames + kMeasureFrames) {
    auto frame = stream.next_frame(2s);
    if (!frame) return ::testing::AssertionFailure() << "stream stopped after " << frames << " frames";
    if (frame->sample_rate != c.rate || frame->channels != c.channels ||
        frame->samples_per_channel != c.rate / 100) {
      return ::testing::AssertionFailure() << "frame format " << frame->sample_rate << "/" << frame->channels;
    }
    if (++frames <= kSkipFrames) continue;
    for (std::uint32_t i = 0; i < frame->samples_per_channel; ++i) {
      left.push_back(frame->data[i * c.channels]);
    }
  }
  const auto measure = measure_tone(left, c.rate);
  const double expected_rms = kToneAmplitude / std::sqrt(2.0);
  const double level_db = 20 * std::log10(std::max(measure.rms, 1e-9) / expected_rms);
  if (std::abs(measure.frequency_hz - kToneHz) > 2.0 || std::abs(level_db) > 3.0) {
    return ::testing::AssertionFailure() << "heard " << measure.frequency_hz << " Hz at " << level_db << " dB";
  }
  return ::testing::AssertionSuccess();
}

} // namespace vorn::media_bindings::testing
