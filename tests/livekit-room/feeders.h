#pragma once

// Threads that feed the room tests' sources while they live, and a shared
// end-to-end encryption key.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "vorn/media_bindings/audio.h"
#include "vorn/media_bindings/key_provider.h"
#include "vorn/media_bindings/video.h"
#include "test_signals.h"

namespace vorn::livekit_room::testing {

// Feeds a source flat grey pictures at 30 frames a second while it lives.
class GreyFeeder {
 public:
  GreyFeeder(media_bindings::NativeVideoSource& source, std::uint8_t luma) {
    thread_ = std::thread([this, &source, luma] {
      auto picture = media_bindings::I420Frame::black(source.width(), source.height());
      std::fill(picture.y.begin(), picture.y.end(), luma);
      const auto start = std::chrono::steady_clock::now();
      while (!stop_) {
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        (void)source.capture_frame(picture, now.count(), media_bindings::VideoRotation::r0);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }
  ~GreyFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Feeds a source the tests' 440 Hz tone while it lives.
class ToneFeeder {
 public:
  explicit ToneFeeder(media_bindings::NativeAudioSource& source) {
    thread_ = std::thread([this, &source] {
      media_bindings::testing::ToneGenerator tone(48000, 1);
      while (!stop_) {
        auto frame = tone.next_10ms();
        if (!source.capture_frame(frame, 1)) return;
      }
    });
  }
  ~ToneFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A room key provider holding one shared key, as LiveKit's shared-key mode.
inline std::shared_ptr<media_bindings::KeyProvider> shared_key(const std::string& key) {
  auto provider = media_bindings::KeyProvider::create(media_bindings::room_key_provider_options());
  EXPECT_TRUE(provider);
  const std::vector<std::uint8_t> material(key.begin(), key.end());
  EXPECT_TRUE((*provider)->set_shared_key(0, material));
  return *provider;
}

// Encryption options whose key connect sets, beside the join's signalling.
inline E2eeOptions key_set_by_connect(const std::string& key) {
  auto provider = media_bindings::KeyProvider::create(media_bindings::room_key_provider_options());
  EXPECT_TRUE(provider);
  return E2eeOptions{*provider, std::vector<std::uint8_t>(key.begin(), key.end())};
}

} // namespace vorn::livekit_room::testing
