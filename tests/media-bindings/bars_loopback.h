#pragma once

// One peer sends colour bars to another over loopback with one video codec,
// and the receiver measures them.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "test_signals.h"

namespace vorn::media_bindings::testing {

inline constexpr int kBarsWidth = 640;
inline constexpr int kBarsHeight = 360;
inline constexpr int kBarTolerance = 3;

// Called on the sending transceiver before the offer, and on the receiving
// one once the answerer holds the offer.
struct BarsHooks {
  std::function<void(RtpTransceiver&)> on_sender = [](RtpTransceiver&) {};
  std::function<void(RtpTransceiver&)> on_receiver = [](RtpTransceiver&) {};
};

struct BarsOutcome {
  int error = 255;  // worst bar-centre error of the last full-size frame
  std::string seen = "no frame";
};

// Connects `sender` to `receiver` and feeds bars until a frame arrives within
// tolerance or the time-out; set-up failures are reported to the test.
inline BarsOutcome send_colour_bars(Peer& sender, Peer& receiver, const std::string& codec,
                                    const BarsHooks& hooks = {}) {
  BarsOutcome outcome;
  NativeVideoSource source(kBarsWidth, kBarsHeight, false);
  auto track = sender.factory->create_video_track("bars", source);
  auto transceiver = sender.pc->add_transceiver(track, TransceiverInit{TransceiverDirection::send_only, {"v"}, {}});
  if (!transceiver) {
    ADD_FAILURE() << "no transceiver: " << transceiver.error().message();
    return outcome;
  }
  std::vector<CodecCapability> preferred;
  for (const auto& capability : sender.factory->sender_capabilities(MediaKind::video)) {
    if (capability.name == codec) preferred.push_back(capability);
  }
  if (preferred.empty() || !transceiver->set_codec_preferences(preferred)) {
    ADD_FAILURE() << "no " << codec << " encoder";
    return outcome;
  }
  hooks.on_sender(*transceiver);
  const auto connected = connect(sender, receiver, CandidateOrder::trickle, [&](Peer& answerer) {
    auto transceivers = answerer.pc->transceivers();
    ASSERT_EQ(transceivers.size(), 1u);
    hooks.on_receiver(transceivers[0]);
  });
  if (!connected) {
    ADD_FAILURE() << connected.message();
    return outcome;
  }

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const I420Frame bars = colour_bars(kBarsWidth, kBarsHeight);
    const auto start = std::chrono::steady_clock::now();
    while (!stop) {
      const auto now = std::chrono::steady_clock::now();
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
      (void)source.capture_frame(bars, us, VideoRotation::r0);
      std::this_thread::sleep_for(33ms);
    }
  });
  if (receiver.events->wait(kConnectTimeout, [](PeerEvents& e) { return !e.tracks.empty(); })) {
    NativeVideoStream stream(receiver.events->tracks.front().receiver_track(), 4);
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = stream.next_frame(1s);
      if (!frame) continue;
      outcome.seen = std::to_string(frame->width) + "x" + std::to_string(frame->height);
      if (frame->width != kBarsWidth || frame->height != kBarsHeight) continue;
      outcome.error = bar_centre_error(*frame);
      if (outcome.error <= kBarTolerance) break;
    }
  } else {
    ADD_FAILURE() << "no remote track";
  }
  stop = true;
  feeder.join();
  return outcome;
}

} // namespace vorn::media_bindings::testing
