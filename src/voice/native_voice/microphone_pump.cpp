#include "voice/native_voice/microphone_pump.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <vorn/core/log.h>
#include <vorn/media_bindings/audio_processing.h>
#include <vorn/media_bindings/resampler.h>

#include "denoise/vexilor_runtime/runtime.h"
#include "denoise/vexilor_runtime/stage.h"
#include "voice/voice_levels.h"

namespace vorn {

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kFrame = 480;
constexpr auto kLevelEvery = std::chrono::milliseconds(100);
constexpr auto kQueueLook = std::chrono::milliseconds(2);

enum class PumpEnd { normal, quiet };

class Pump {
 public:
  explicit Pump(PumpInputs inputs) : in_(std::move(inputs)) {}

  void run() {
    if (start() == PumpEnd::normal) {
      VORN_INFO(kVoiceLogTarget, "native voice: microphone pump stopped");
    }
  }

 private:
  VoiceOutputShared& shared() { return *in_.shared; }
  std::uint64_t generation() const { return in_.shared->generation; }

  PumpEnd start() {
    const auto& processing = shared().processing;
    if (processing.vexilor) {
      stage_.emplace(vexilor::builtin_sealed_model(), live_vexilor_strength(), processing.vexilor_strength,
                     [this](std::string_view engine, const std::string& detail) {
                       in_.reporting.emit(NativeVoiceEvent::engine(generation(), engine == "vexilor" ? "vexilor" : "webrtc",
                                                                   detail));
                     });
    }
    const bool vexilor_loaded = vexilor_running();
    // With Vexilor loaded the main processor leaves noise to it; a processor
    // with only the suppressor stands in while Vexilor pauses, retries or is shed.
    auto processor = media_bindings::AudioProcessor::create({processing.echo_cancellation,
                                                             processing.auto_gain_control, true,
                                                             processing.noise_suppression && !vexilor_loaded});
    if (!processor) return fail_processing(processor.error());
    processor_ = std::move(*processor);
    if (vexilor_loaded && processing.noise_suppression) {
      auto fallback = media_bindings::AudioProcessor::create({false, false, false, true});
      if (!fallback) return fail_processing(fallback.error());
      fallback_ = std::move(*fallback);
    }
    accumulator_.reserve(3840);
    level_at_ = std::chrono::steady_clock::now();
    if (in_.capture_rate < 100 || in_.capture_rate % 100 != 0) {
      in_.reporting.emit(NativeVoiceEvent::error(generation(), "input",
                                                 fmt::format("unsupported capture rate: {}", in_.capture_rate)));
      return PumpEnd::quiet;
    }
    frame_length_ = in_.capture_rate / 100;
    return loop();
  }

  PumpEnd loop() {
    for (;;) {
      if (shared().ended.load() || in_.stop->load()) return PumpEnd::normal;
      auto chunk = next_chunk();
      if (!chunk) continue;
      if (auto end = handle(std::move(*chunk))) return *end;
    }
  }

  std::optional<MicChunk> next_chunk() {
    const auto deadline = std::chrono::steady_clock::now() + kPumpWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto chunk = in_.chunks->try_pop()) return chunk;
      if (in_.stop->load() || shared().ended.load()) return std::nullopt;
      std::this_thread::sleep_for(kQueueLook);
    }
    return std::nullopt;
  }

  std::optional<PumpEnd> handle(MicChunk chunk) {
    const auto epoch = shared().mic_epoch.load();
    if (epoch != last_epoch_) {
      accumulator_.clear();
      if (stage_) stage_->epoch_reset();
      last_epoch_ = epoch;
    }
    const auto now = std::chrono::steady_clock::now();
    if (chunk.mic_epoch != last_epoch_ || chunk_too_old(chunk.received_at, now)) {
      accumulator_.clear();
      return std::nullopt;
    }
    accumulator_.insert(accumulator_.end(), chunk.samples.begin(), chunk.samples.end());
    while (accumulator_.size() >= frame_length_) {
      if (auto end = process_frame(chunk.received_at)) return end;
    }
    return std::nullopt;
  }

  std::optional<PumpEnd> process_frame(VoiceInstant received_at) {
    if (in_.capture_rate == kRate) {
      std::copy_n(accumulator_.begin(), kFrame, frame_.begin());
    } else {
      if (!resampler_) resampler_ = std::make_unique<media_bindings::AudioResampler>(in_.capture_rate, kRate, 1);
      const auto written = resampler_->resample(accumulator_.data(), frame_length_, frame_.data(), frame_.size());
      if (written != kFrame) {
        in_.reporting.emit(NativeVoiceEvent::error(generation(), "input", "invalid resampled frame size"));
        return stop_for_failure();
      }
    }
    accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(frame_length_));

    const auto age = std::chrono::steady_clock::now() - received_at;
    const auto delay = stream_delay_ms(shared().output_latency_ms.load(), shared().input_latency_ms.load(),
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(age));
    bool far_end = false;
    while (auto block = in_.reference->try_pop()) {
      if (shared().processing.echo_cancellation && vexilor_running()) {
        stage_->push_reference_block(*block);
        far_end = true;
      }
      if (auto ok = processor_->process_reverse(*block); !ok) return fail_processing(ok.error());
    }
    if (auto ok = processor_->set_stream_delay_ms(static_cast<int>(std::min(delay, kMaxStreamDelayMs))); !ok) {
      return fail_processing(ok.error());
    }
    if (auto ok = processor_->process_capture(frame_); !ok) return fail_processing(ok.error());
    suppress_noise(delay, far_end);

    apply_input_volume(frame_, shared().input_volume.load());
    const bool withheld = shared().muted.load() || shared().deafened.load();
    const auto now = std::chrono::steady_clock::now();
    if (now - level_at_ >= kLevelEvery) {
      level_at_ = now;
      in_.reporting.emit(NativeVoiceEvent::local_level(generation(), withheld ? 0.0F : frame_level(frame_)));
    }
    if (withheld || shared().ended.load() || shared().mic_epoch.load() != last_epoch_) return std::nullopt;
    return send();
  }

  [[nodiscard]] bool vexilor_running() const { return stage_ && stage_->has_runtime(); }

  // Exactly one suppressor per frame: Vexilor's when it runs and its output
  // is used, else the stand-in (which exists only once Vexilor was loaded;
  // before that the main processor suppressed the frame itself).
  void suppress_noise(std::uint32_t delay, bool far_end) {
    if (vexilor_running() && stage_->one_frame(frame_, delay, far_end) != vexilor::FrameOutcome::fallback) return;
    if (!fallback_) return;
    if (auto ok = fallback_->process_capture(frame_); !ok) {
      VORN_WARN(kVoiceLogTarget, "native voice: fallback noise suppression failed", {"error", ok.error()});
    }
  }

  std::optional<PumpEnd> send() {
    std::lock_guard lock(shared().replacement_mutex);
    if (shared().muted.load() || shared().deafened.load() || shared().mic_epoch.load() != last_epoch_) {
      return std::nullopt;
    }
    media_bindings::NativeAudioSource* target = shared().replacement_source.get();
    if (target == nullptr) {
      if (shared().restore_pending.load()) return std::nullopt;
      target = in_.microphone.get();
    }
    if (target == nullptr) return std::nullopt;
    auto captured = target->capture_frame(frame_, 1);
    if (captured) {
      capture_failures_ = 0;
      return std::nullopt;
    }
    VORN_WARN(kVoiceLogTarget, "native voice: capture_frame failed", {"error", captured.error()});
    if (++capture_failures_ >= kCaptureFailuresToStop) {
      in_.reporting.emit(NativeVoiceEvent::error(generation(), "input", "microphone source stopped accepting audio"));
      return stop_for_failure();
    }
    return std::nullopt;
  }

  PumpEnd fail_processing(const std::string& error) {
    in_.reporting.emit(NativeVoiceEvent::error(generation(), "input", "audio processing failed: " + error));
    shared().muted.store(true);
    if (in_.microphone) in_.microphone->clear_buffer();
    return stop_for_failure();
  }

  // A pump that stops on its own leaves a silent run: the run recovers, and
  // the room learns when the failure muted the session.
  PumpEnd stop_for_failure() {
    if (in_.run_failure) in_.run_failure->store(true);
    shared().state_dirty.store(true);
    if (in_.publish_state) in_.publish_state();
    return PumpEnd::quiet;
  }

  PumpInputs in_;
  std::unique_ptr<media_bindings::AudioProcessor> processor_;
  std::unique_ptr<media_bindings::AudioProcessor> fallback_;
  std::optional<vexilor::VexilorStage> stage_;
  std::unique_ptr<media_bindings::AudioResampler> resampler_;
  std::vector<std::int16_t> accumulator_;
  std::vector<std::int16_t> frame_ = std::vector<std::int16_t>(kFrame);
  std::size_t frame_length_ = kFrame;
  std::uint64_t last_epoch_ = 0;
  std::chrono::steady_clock::time_point level_at_;
  int capture_failures_ = 0;
};

} // namespace

bool chunk_too_old(VoiceInstant received_at, VoiceInstant now) { return now - received_at > kMaxChunkAge; }

std::uint32_t stream_delay_ms(std::uint32_t output_latency, std::uint32_t input_latency,
                              std::chrono::nanoseconds chunk_age) {
  const auto age_ms = chunk_age.count() < 0 ? 0 : chunk_age.count() / 1'000'000;
  const auto age = static_cast<std::uint64_t>(std::min<std::int64_t>(age_ms, kMaxStreamDelayMs));
  const auto total = static_cast<std::uint64_t>(output_latency) + input_latency + age;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, kMaxStreamDelayMs));
}

void apply_input_volume(std::span<std::int16_t> frame, float volume) {
  if (std::fabs(volume - 1.0F) <= 0.001F) return;
  for (auto& sample : frame) {
    const float scaled = static_cast<float>(sample) * volume;
    sample = static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
  }
}

float frame_level(std::span<const std::int16_t> frame) {
  if (frame.empty()) return 0.0F;
  double sum = 0.0;
  for (auto s : frame) sum += static_cast<double>(s) * static_cast<double>(s);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())) / 32768.0);
}

void run_microphone_pump(PumpInputs inputs) { Pump(std::move(inputs)).run(); }

} // namespace vorn
