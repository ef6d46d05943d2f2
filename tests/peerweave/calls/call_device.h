#pragma once

// One device of a call in a test: its call media registry, its kit
// (a test microphone, and the peer's voice recorded), its environment over a
// given Tor layer and private call transport, and the events its call
// channel heard. Helpers run call operations on the runtime and tell a
// 440 Hz tone.
//
// Thread-safety: the recorded events behind their own lock, the audio behind `mutex`.

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/runtime.h>
#include <vorn/media_bindings/audio.h>

#include "peerweave/calls/call_kit/kit_call_media.h"
#include "peerweave/calls/call_media/call_negotiation.h"
#include "peerweave/direct/direct_layer.h"
#include "call_test_waits.h"
#include "recorded_events.h"

namespace vorn::peerweave::testing {

inline const std::string kPrivateCallId = "00112233445566778899aabbccddeeff";
inline const std::string kPrivateMediaKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct CallDevice {
  CallDevice(core::Runtime& runtime, core::Clock& clock, std::string account, TorLayer* tor,
             std::shared_ptr<const PrivateCallTransport> transport)
      : account(std::move(account)), layer({}) {
    KitCallMediaOptions options;
    options.microphone = microphone;
    options.play_remote = [this](media_bindings::MediaTrack track) {
      listener = std::thread([this, track = std::move(track)] {
        media_bindings::NativeAudioStream stream(track, 48000, 1, 50);
        while (!stop) {
          auto frame = stream.next_frame(std::chrono::milliseconds(100));
          if (!frame) continue;
          std::lock_guard lock(mutex);
          received.insert(received.end(), frame->data.begin(), frame->data.end());
        }
      });
    };
    kit = std::make_unique<KitCallMediaKit>(std::move(options));
    env.registry = &registry;
    env.layer = &layer;
    env.clock = &clock;
    env.runtime = &runtime;
    env.kit = kit.get();
    env.tor = tor;
    env.private_transport = std::move(transport);
  }
  ~CallDevice() {
    stop_tone();
    stop = true;
    if (listener.joinable()) listener.join();
  }

  // A begin on the route to the peer device, answering `offer` when given.
  CallBeginRequest request(const std::string& peer_account, const std::string& peer_device,
                           std::optional<Description> offer, CallRoute route = CallRoute::private_only) {
    CallBeginRequest r;
    r.window = "main";
    r.account_id = account;
    r.peer_account = peer_account;
    r.peer_device = peer_device;
    r.call_id = kPrivateCallId;
    r.direct_allowed = route == CallRoute::direct;
    if (route == CallRoute::hybrid) r.hybrid_route = true;
    if (route == CallRoute::private_only) r.private_route = true;
    r.media_key = kPrivateMediaKey;
    r.offer = std::move(offer);
    r.events = [this](const std::string& text) {
      std::lock_guard lock(recorded.mutex);
      recorded.events.push_back(nlohmann::json::parse(text));
      return true;
    };
    return r;
  }
  std::vector<nlohmann::json> of_type(std::string_view type) { return recorded.of_type(type); }
  std::vector<std::string> states() { return recorded.states(); }
  std::string last_state() {
    auto all = states();
    return all.empty() ? std::string() : all.back();
  }
  std::vector<std::int16_t> last_second() {
    std::lock_guard lock(mutex);
    if (received.size() < 48000) return {};
    return {received.end() - 48000, received.end()};
  }

  // A 440 Hz tone into this device's microphone until stopped.
  void start_tone() {
    tone = std::thread([this] {
      std::vector<std::int16_t> frame(480);
      std::size_t n = 0;
      while (sending) {
        for (auto& s : frame) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (n++) / 48000.0));
        if (!microphone->capture_frame(frame, 1)) break;
      }
    });
  }
  void stop_tone() {
    sending = false;
    microphone->clear_buffer();
    if (tone.joinable()) tone.join();
  }

  std::string account;
  DirectLayerState layer;
  CallMediaRegistry registry;
  std::shared_ptr<media_bindings::NativeAudioSource> microphone =
      std::make_shared<media_bindings::NativeAudioSource>(media_bindings::AudioSourceOptions{}, 48000, 1, 100);
  std::unique_ptr<KitCallMediaKit> kit;
  CallMediaEnv env;
  RecordedEvents recorded;
  std::mutex mutex;  // guards received
  std::vector<std::int16_t> received;
  std::atomic<bool> stop{false};
  std::atomic<bool> sending{true};
  std::thread listener;
  std::thread tone;
};

// Energy, and about 880 zero crossings a second at 440 Hz.
inline bool is_tone(const std::vector<std::int16_t>& second) {
  if (second.empty()) return false;
  double energy = 0;
  int crossings = 0;
  for (std::size_t i = 1; i < second.size(); ++i) {
    energy += static_cast<double>(second[i]) * second[i];
    if ((second[i - 1] < 0) != (second[i] < 0)) ++crossings;
  }
  return std::sqrt(energy / static_cast<double>(second.size())) > 1000.0 && std::abs(crossings - 880) < 120;
}

} // namespace vorn::peerweave::testing

namespace vorn::peerweave::testing {

struct BegunPrivateCall {
  std::string a_id;  // the offerer's session
  std::string b_id;  // the answerer's session
  nlohmann::json a_marker;  // the "candidates" events
  nlohmann::json b_marker;
};

// A offers, B answers, A applies B's answer; then both markers are awaited.
inline std::optional<BegunPrivateCall> begin_private_call(core::Runtime& runtime, CallDevice& a,
                                                          const std::string& a_device, CallDevice& b,
                                                          const std::string& b_device,
                                                          CallRoute route = CallRoute::private_only) {
  auto offered = run_call(runtime, call_media_begin(a.env, a.request(b.account, b_device, std::nullopt, route)));
  EXPECT_TRUE(offered) << offered.error();
  if (!offered) return std::nullopt;
  EXPECT_EQ(offered->description.sdp.find("a=candidate"), std::string::npos);
  auto answered = run_call(runtime, call_media_begin(b.env, b.request(a.account, a_device, offered->description, route)));
  EXPECT_TRUE(answered) << answered.error();
  if (!answered) return std::nullopt;
  auto applied =
      run_call(runtime, call_media_apply(a.env, "main", a.account, offered->id, std::nullopt, answered->description));
  EXPECT_TRUE(applied) << applied.error();
  if (!applied) return std::nullopt;
  EXPECT_EQ(a.registry.find(offered->id, std::nullopt)->identity.session_id,
            b.registry.find(answered->id, std::nullopt)->identity.session_id);
  const bool markers = wait_until(
      [&] { return !a.of_type("candidates").empty() && !b.of_type("candidates").empty(); }, std::chrono::seconds(10));
  EXPECT_TRUE(markers);
  if (!markers) return std::nullopt;
  return BegunPrivateCall{offered->id, answered->id, a.of_type("candidates").front(), b.of_type("candidates").front()};
}

} // namespace vorn::peerweave::testing
