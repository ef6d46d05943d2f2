#pragma once

// The Vexilor stage of the microphone pump: runs the Vexilor engine on each
// 10 ms frame and decides, frame by frame, whether its output is used or the
// WebRTC noise suppressor stands in. Vexilor costs far more than the WebRTC
// suppressor, so the stage watches what each frame costs: when the engine
// falls behind it is paused for a few seconds, then tried again on live
// frames without using its output, and used again only when the try shows
// headroom; when it keeps failing it is shed for the rest of the pump's life.
//
// How the pump drives it:
//   - at pump start, with the vexilor option on: construct it with the
//     built-in container, the process-wide strength cell (the one the
//     strength command writes) and the processing options' strength, and an
//     `engine` event sink; `has_runtime()` false means Vexilor is
//     unavailable and the pump stays on its own suppressor;
//   - for each playback block while echo cancellation is on and
//     `has_runtime()`: `push_reference_block` with the 960 interleaved
//     stereo samples;
//   - for each frame after the main audio processor, while `has_runtime()`:
//     `one_frame` with the 480 samples, the playback delay in ms and whether
//     the frame has a far end; on `fallback` the pump runs the WebRTC
//     suppressor on the frame;
//   - when the microphone epoch moves: `epoch_reset`.
//
// Lives on the microphone pump's thread; only the strength cell is shared
// (read once per frame, without a lock). Allocates only when it is built.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "denoise/vexilor_runtime/bypass.h"
#include "denoise/vexilor_runtime/runtime.h"
#include "vorn/core/clock.h"

namespace vorn::vexilor {

// What became of one frame.
enum class FrameOutcome : std::uint8_t {
  replaced,   // the frame holds Vexilor's output
  unchanged,  // the frame stays as the main processor left it
  fallback,   // the pump runs the fallback suppressor on it
};

enum class StageState : std::uint8_t { unavailable, running, paused, trying, shed };

// The `engine` event of the native-voice events: engine "vexilor" or
// "webrtc", and a detail text.
using EngineEventSink = std::function<void(std::string_view engine, const std::string& detail)>;

// A non-finite strength becomes 1.0; any other is limited to 0..1.
[[nodiscard]] float sanitized_strength(float strength);

// The running average a try must keep, and its lateness.
struct VexilorTrial {
  enum class Verdict : std::uint8_t { undecided, failed, passed };

  // One tried frame: its cost, whether it processed cleanly, and the frames
  // the engine must see before a verdict can pass (its lookahead + 1).
  [[nodiscard]] Verdict observe(Nanos cost, bool clean, std::uint64_t lookahead_frames);
  void zero() { *this = VexilorTrial{}; }

  std::uint64_t frames = 0;
  Nanos total{};
  Nanos debt{};
  Nanos budget_per_frame = std::chrono::microseconds(4800);
};

class VexilorStage {
 public:
  static constexpr std::size_t kFrameSamples = 480;
  static constexpr std::size_t kRingSlots = 32;

  // Stores `option_strength` (when given) into `strength` by the rule above,
  // then builds the runtime from `sealed` with that strength, 60 dB and both
  // assists on, and emits the engine event that says which engine runs.
  VexilorStage(std::span<const std::uint8_t> sealed, std::atomic<float>& strength,
               std::optional<float> option_strength, EngineEventSink emit, EngineTiming timing = {});

  [[nodiscard]] bool has_runtime() const { return runtime_.has_value(); }

  // One 960-sample interleaved stereo playback block at 48 kHz: each whole
  // run of 960 samples becomes one far-end slot (a shorter rest is ignored).
  void push_reference_block(std::span<const std::int16_t> interleaved_stereo);

  // Runs the engine on one frame of 480 samples; see FrameOutcome. A frame of
  // another length, or a call without a runtime, is left unchanged.
  [[nodiscard]] FrameOutcome one_frame(std::span<std::int16_t> frame, std::uint32_t delay_ms, bool far_end);

  // The microphone epoch moved: the engine, the try, the far-end ring and the
  // guard start over; pauses and stalls are kept.
  void epoch_reset();

  [[nodiscard]] StageState state() const;
  [[nodiscard]] std::uint64_t last_pause_secs() const { return last_pause_; }
  [[nodiscard]] std::uint32_t pauses() const { return pauses_; }
  [[nodiscard]] std::uint32_t stalls() const { return stalls_; }
  [[nodiscard]] const VexilorRuntime* runtime() const { return runtime_ ? &*runtime_ : nullptr; }
  // The far-end slot a frame with this delay would be given, or none.
  [[nodiscard]] std::optional<std::size_t> reference_slot(std::uint32_t delay_ms, bool far_end) const;
  // Slot contents, for tests of the ring.
  [[nodiscard]] std::span<const float> ring_slot(std::size_t slot) const;

 private:
  void reset_engine();
  void start_pause(core::Clock::time_point t0, std::uint64_t pause_secs);
  FrameOutcome try_frame(core::Clock::time_point t0, Nanos cost, bool clean);
  void judge_running(core::Clock::time_point t0, Nanos cost, bool ok, std::uint64_t bypassed);
  void report_stall();

  std::atomic<float>& strength_;
  EngineEventSink emit_;
  EngineTiming timing_;
  std::optional<VexilorRuntime> runtime_;
  std::uint64_t bypass_snapshot_ = 0;
  std::vector<float> ring_;  // kRingSlots * kFrameSamples
  std::size_t write_index_ = 0;
  std::size_t fill_count_ = 0;
  std::vector<float> float_frame_;  // kFrameSamples
  VexilorBypass guard_;
  VexilorTrial trial_;
  std::optional<core::Clock::time_point> retry_at_;
  std::uint64_t last_pause_ = 0;
  std::uint32_t pauses_ = 0;
  std::optional<core::Clock::time_point> paused_since_;
  std::optional<core::Clock::time_point> last_resume_;
  std::uint32_t stalls_ = 0;
  bool loaded_ = false;
};

} // namespace vorn::vexilor
