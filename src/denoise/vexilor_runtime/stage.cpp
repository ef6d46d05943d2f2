#include "denoise/vexilor_runtime/stage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vorn/core/log.h"

namespace vorn::vexilor {

namespace {

constexpr std::string_view kTarget = "vorn_desktop_lib::native_voice::imp";
constexpr float kMaxAttenuationDb = 60.0f;
constexpr float kStrengthEpsilon = 0.0001f;
constexpr Nanos kFrameLength = std::chrono::milliseconds(10);
constexpr Nanos kMaxDebt = std::chrono::milliseconds(20);
constexpr std::uint64_t kMinTrialFrames = 10;
constexpr std::uint64_t kFirstPauseSecs = 3;
constexpr std::uint64_t kMaxDoubledPauseSecs = 30;
constexpr auto kResumeMemory = std::chrono::seconds(30);
constexpr std::uint32_t kStallLogEvery = 50;
constexpr float kSampleScale = 32768.0f;

double millis(Nanos d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Nanos d) { return std::chrono::duration<double>(d).count(); }

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

std::uint64_t doubled_pause(std::uint64_t last_pause) { return std::min(last_pause, kMaxDoubledPauseSecs) * 2; }

} // namespace

float sanitized_strength(float strength) {
  if (!std::isfinite(strength)) return 1.0f;
  return std::clamp(strength, 0.0f, 1.0f);
}

VexilorTrial::Verdict VexilorTrial::observe(Nanos cost, bool clean, std::uint64_t c) {
  frames += 1;
  total += cost;
  const Nanos owed = debt + cost - kFrameLength;
  debt = owed > Nanos::zero() ? owed : Nanos::zero();
  if (!clean || debt > kMaxDebt) return Verdict::failed;
  if (frames < std::max<std::uint64_t>(kMinTrialFrames, c + 3)) return Verdict::undecided;
  if (total > budget_per_frame * static_cast<std::int64_t>(frames)) return Verdict::failed;
  return debt == Nanos::zero() ? Verdict::passed : Verdict::undecided;
}

VexilorStage::VexilorStage(std::span<const std::uint8_t> sealed, std::atomic<float>& strength,
                           std::optional<float> option_strength, EngineEventSink emit, EngineTiming timing)
    : strength_(strength),
      emit_(std::move(emit)),
      timing_(std::move(timing)),
      ring_(kRingSlots * kFrameSamples, 0.0f),
      float_frame_(kFrameSamples, 0.0f) {
  if (option_strength) strength_.store(sanitized_strength(*option_strength), std::memory_order_relaxed);
  denoise::DenoiseParams params;
  params.strength = sanitized_strength(strength_.load(std::memory_order_relaxed));
  params.max_attenuation_db = kMaxAttenuationDb;
  params.keyboard_assist = true;
  params.echo_assist = true;
  auto runtime = VexilorRuntime::load(sealed, params, timing_);
  if (!runtime) {
    VORN_WARN(kTarget, "native voice: Vexilor unavailable, using webrtc NS", {"error", runtime.error()});
    if (emit_) emit_("webrtc", "Vexilor unavailable: " + runtime.error());
    return;
  }
  runtime_.emplace(std::move(runtime).value());
  loaded_ = true;
  const double latency_ms = 10.0 * static_cast<double>(runtime_->engine.lookahead() + 1);
  if (emit_) {
    emit_("vexilor", fmt::format("model={} backend={} latency={:.1f}ms max_attenuation={}dB", model_name(),
                                 runtime_->engine.backend().backend_name(), latency_ms, kMaxAttenuationDb));
  }
}

StageState VexilorStage::state() const {
  if (!runtime_) return loaded_ ? StageState::shed : StageState::unavailable;
  if (!retry_at_) return StageState::running;
  return trial_.frames > 0 ? StageState::trying : StageState::paused;
}

void VexilorStage::push_reference_block(std::span<const std::int16_t> interleaved_stereo) {
  constexpr std::size_t kRun = kFrameSamples * 2;
  constexpr float kMixScale = 1.0f / 65536.0f;
  for (std::size_t run = 0; run + kRun <= interleaved_stereo.size(); run += kRun) {
    float* slot = ring_.data() + write_index_ * kFrameSamples;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      const float left = interleaved_stereo[run + 2 * i];
      const float right = interleaved_stereo[run + 2 * i + 1];
      slot[i] = (left + right) * kMixScale;
    }
    write_index_ = (write_index_ + 1) % kRingSlots;
    fill_count_ = std::min(fill_count_ + 1, kRingSlots);
  }
}

std::optional<std::size_t> VexilorStage::reference_slot(std::uint32_t delay_ms, bool far_end) const {
  if (fill_count_ == 0 || !far_end) return std::nullopt;
  const std::size_t k = (static_cast<std::size_t>(delay_ms) + 5) / 10;
  if (k >= fill_count_) return std::nullopt;
  return (write_index_ + kRingSlots - 1 - k % kRingSlots) % kRingSlots;
}

std::span<const float> VexilorStage::ring_slot(std::size_t slot) const {
  return std::span<const float>(ring_).subspan(slot * kFrameSamples, kFrameSamples);
}

void VexilorStage::reset_engine() {
  runtime_->engine.reset();
  bypass_snapshot_ = runtime_->engine.fallback_hops();
  runtime_->last_bypass_count = bypass_snapshot_;
  runtime_->healthy_hops = 0;
  runtime_->speech_hint = SpeechHint::unknown;
}

FrameOutcome VexilorStage::one_frame(std::span<std::int16_t> frame, std::uint32_t delay_ms, bool far_end) {
  if (!runtime_ || frame.size() != kFrameSamples) return FrameOutcome::unchanged;
  const core::Clock& clock = timing_clock(timing_);

  const float s = sanitized_strength(strength_.load(std::memory_order_relaxed));
  if (std::fabs(s - runtime_->engine.params().strength) > kStrengthEpsilon) {
    runtime_->params.strength = s;
    runtime_->engine.set_strength(runtime_->params);
  }

  const auto t0 = clock.now();
  if (retry_at_ && trial_.frames == 0 && t0 < *retry_at_) return FrameOutcome::fallback;

  for (std::size_t i = 0; i < kFrameSamples; ++i) float_frame_[i] = static_cast<float>(frame[i]) / kSampleScale;
  denoise::HopInput input;
  if (const auto slot = reference_slot(delay_ms, far_end)) input.far_end = ring_slot(*slot);

  const auto t1 = clock.now();
  bool processed = runtime_->engine.process_hop(float_frame_, input);
  if (timing_.after_hop) processed = timing_.after_hop(processed);
  const Nanos cost = std::chrono::duration_cast<Nanos>(clock.now() - t1);
  const std::uint64_t counter = runtime_->engine.fallback_hops();
  const std::uint64_t bypassed = counter >= bypass_snapshot_ ? counter - bypass_snapshot_ : 0;
  bypass_snapshot_ = counter;

  // The per-run fields the pump's speech hint reads.
  runtime_->last_bypass_count = counter;
  runtime_->speech_hint = SpeechHint::unknown;
  const float estimate = runtime_->engine.lsnr();
  if (processed && bypassed == 0 && std::isfinite(estimate)) {
    runtime_->healthy_hops = saturating_increment(runtime_->healthy_hops);
    if (runtime_->healthy_hops > 10) runtime_->speech_hint = estimate > 0.0f ? SpeechHint::yes : SpeechHint::no;
  }

  if (retry_at_) return try_frame(t0, cost, processed && bypassed == 0);

  FrameOutcome outcome = FrameOutcome::unchanged;
  if (processed) {
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      const float scaled = std::clamp(float_frame_[i] * kSampleScale, -32768.0f, 32767.0f);
      frame[i] = static_cast<std::int16_t>(scaled);
    }
    outcome = FrameOutcome::replaced;
  }
  judge_running(t0, cost, processed, bypassed);
  return outcome;
}

FrameOutcome VexilorStage::try_frame(core::Clock::time_point t0, Nanos cost, bool clean) {
  const std::uint64_t c = runtime_->engine.lookahead() + 1;
  switch (trial_.observe(cost, clean, c)) {
    case VexilorTrial::Verdict::undecided: return FrameOutcome::fallback;
    case VexilorTrial::Verdict::failed: {
      reset_engine();
      trial_.zero();
      const std::uint64_t pause = last_pause_ < 2 ? kFirstPauseSecs : doubled_pause(last_pause_);
      last_pause_ = pause;
      retry_at_ = t0 + std::chrono::seconds(pause);
      if (!paused_since_) paused_since_ = t0;
      VORN_INFO(kTarget, "native voice: Vexilor try failed; staying on webrtc NS", {"cost_ms", millis(cost)},
                {"retry_secs", static_cast<double>(pause)});
      return FrameOutcome::fallback;
    }
    case VexilorTrial::Verdict::passed: {
      const double away = paused_since_ ? seconds(t0 - *paused_since_) : 0.0;
      trial_.zero();
      guard_.zero();
      VORN_INFO(kTarget, "native voice: Vexilor resumed after a pause", {"away_secs", away}, {"pauses", pauses_});
      if (emit_) {
        emit_("vexilor", fmt::format("Vexilor back after {:.1f}s: warmed on live frames with headroom, pauses={}",
                                     away, pauses_));
      }
      retry_at_.reset();
      last_resume_ = t0;
      paused_since_.reset();
      return FrameOutcome::fallback;
    }
  }
  return FrameOutcome::fallback;
}

void VexilorStage::judge_running(core::Clock::time_point t0, Nanos cost, bool ok, std::uint64_t bypassed) {
  const BypassVerdict verdict = guard_.note_frame(cost, ok, bypassed);
  if (const auto* slow = std::get_if<BypassTooSlow>(&verdict)) {
    const bool soon_after_resume = last_resume_ && t0 - *last_resume_ < kResumeMemory && last_pause_ > 1;
    const std::uint64_t pause = soon_after_resume ? doubled_pause(last_pause_) : kFirstPauseSecs;
    retry_at_ = t0 + std::chrono::seconds(pause);
    pauses_ = saturating_increment(pauses_);
    reset_engine();
    trial_.zero();
    guard_.zero();
    VORN_WARN(kTarget, "native voice: Vexilor paused for its cost; webrtc NS meanwhile",
              {"cost_ms", millis(slow->per_frame)}, {"retry_secs", static_cast<double>(pause)}, {"pauses", pauses_});
    if (emit_) {
      emit_("webrtc", fmt::format("Vexilor paused: {:.2f}ms per 10ms frame; next try in {:.0f}s, pauses={}",
                                  millis(slow->per_frame), static_cast<double>(pause), pauses_));
    }
    paused_since_ = t0;
    last_pause_ = pause;
  }
  report_stall();
  if (const auto* shed = std::get_if<BypassShed>(&verdict)) {
    VORN_WARN(kTarget, "native voice: shedding Vexilor to webrtc NS", {"why", shed->reason});
    if (emit_) emit_("webrtc", "Vexilor shed: " + shed->reason);
    runtime_.reset();
  }
}

void VexilorStage::report_stall() {
  const auto stall = guard_.take_stall();
  if (!stall) return;
  if (stalls_ % kStallLogEvery == 0) {
    VORN_WARN(kTarget, "native voice: Vexilor stalled for one frame; kept running", {"worst_ms", millis(*stall)},
              {"stalls", saturating_increment(stalls_)});
  }
  stalls_ = saturating_increment(stalls_);
}

void VexilorStage::epoch_reset() {
  if (runtime_) reset_engine();
  trial_.zero();
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  write_index_ = 0;
  fill_count_ = 0;
  guard_.zero();
}

} // namespace vorn::vexilor
