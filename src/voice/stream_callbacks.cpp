#include "voice/stream_callbacks.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <vorn/core/log.h>

namespace vorn {

namespace {

constexpr std::size_t kRouteMaxTarget = 12;
constexpr std::size_t kRouteMinTarget = 3;
constexpr std::uint64_t kLongWindowFrames = 479'999;
constexpr std::uint64_t kShortWindowFrames = 48'000;

void erase_front(std::vector<float>& fifo, std::size_t count) {
  count = std::min(count, fifo.size());
  fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(count));
}

} // namespace

void VoiceReporting::emit(NativeVoiceEvent event) const {
  emit_native_voice_event(emitter, phase != nullptr ? *phase : process_voice_phase(), std::move(event));
}

void VoiceReporting::breadcrumb(std::string_view text) const {
  (phase != nullptr ? *phase : process_voice_phase()).breadcrumb(generation, text);
}

std::uint32_t latency_ms(audio::Instant earlier, audio::Instant later) {
  if (later < earlier) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 500));
}

MicCallbackState::MicCallbackState(std::uint64_t channel_count, std::uint32_t rate, std::shared_ptr<MicChunkQueue> q,
                                   std::shared_ptr<VoiceOutputShared> s, VoiceReporting r,
                                   std::shared_ptr<std::atomic<bool>> f)
    : selector(std::max<std::uint64_t>(channel_count, 1), std::max<std::uint64_t>(rate / 10, 1)),
      queue(std::move(q)),
      shared(std::move(s)),
      channels(channel_count),
      reporting(std::move(r)),
      failure(std::move(f)) {
  scratch.reserve(4096);
  pending.reserve(4096);
}

void on_microphone_data(MicCallbackState& state, const audio::DeviceBuffer& buffer,
                        const audio::StreamTimestamps& timestamps) {
  if (state.shared->ended.load()) return;
  state.shared->input_latency_ms.store(latency_ms(timestamps.moment, timestamps.callback));
  convert_input_buffer(buffer, state.selector, state.scratch, state.pending);
  if (state.selector.switch_reported) {
    state.selector.switch_reported = false;
    state.reporting.breadcrumb(fmt::format("microphone voice=input {} of {} (input 1 is silent)",
                                           state.selector.switch_channel + 1, state.channels));
  }
  if (state.pending.empty()) return;
  if (!state.ready) {
    state.ready = true;
    state.reporting.emit(NativeVoiceEvent::device_ready(state.reporting.generation, "input"));
  }
  MicChunk chunk{std::move(state.pending), timestamps.callback, state.shared->mic_epoch.load()};
  state.pending = std::vector<std::int16_t>();
  switch (state.queue->try_push(chunk)) {
    case core::RingPush::accepted:
    case core::RingPush::closed: return;
    case core::RingPush::full:
      (void)state.queue->try_pop();
      (void)state.queue->try_push(chunk);
      return;
  }
}

namespace {

template <typename State>
void report_stream_error(State& state, const audio::StreamError& error, const char* kind, const char* log_text) {
  state.failure->store(true);
  if (state.reported_error) return;
  state.reported_error = true;
  VORN_WARN(kVoiceLogTarget, log_text, {"error", error.text()});
  state.reporting.emit(NativeVoiceEvent::error(state.reporting.generation, kind, error.text()));
}

} // namespace

void on_microphone_error(MicCallbackState& state, const audio::StreamError& error) {
  report_stream_error(state, error, "input", "native voice: input stream error");
}

PlaybackCallbackState::PlaybackCallbackState(std::uint16_t channel_count, std::uint32_t sample_rate,
                                             std::shared_ptr<ReferenceQueue> ref, std::shared_ptr<VoiceOutputShared> s,
                                             std::shared_ptr<IncomingVoices> v, VoiceReporting r,
                                             std::shared_ptr<std::atomic<bool>> f)
    : reporting(std::move(r)),
      shared(std::move(s)),
      voices(std::move(v)),
      mix(kBlockSamples, 0.0F),
      mixer_scratch(kBlockSamples, 0.0F),
      block16(kBlockSamples, 0),
      resampled(kBlockSamples * 8, 0),
      reference(std::move(ref)),
      channels(channel_count),
      rate(sample_rate),
      failure(std::move(f)) {
  fifo.reserve(7680);
}

void on_playback_data(PlaybackCallbackState& state, const audio::DeviceBuffer& buffer,
                      const audio::StreamTimestamps& timestamps) {
  const std::size_t n = buffer.samples;
  if (n != 0 && !state.ready) {
    state.ready = true;
    state.reporting.emit(NativeVoiceEvent::device_ready(state.reporting.generation, "output"));
  }
  VoiceOutputShared& shared = *state.shared;
  shared.output_latency_ms.store(latency_ms(timestamps.callback, timestamps.moment));
  const std::size_t ch = std::max<std::uint16_t>(state.channels, 1);
  const std::size_t needed = 2 * (n / ch);
  while (state.fifo.size() < needed) {
    mix_voices(*state.voices, shared, state.mixer_scratch, state.mix, timestamps.callback);
    mix_clips(shared, state.mix, timestamps.callback);
    const auto side = static_cast<OutputSide>(shared.output_side.load());
    for (std::size_t i = 0; i < kBlockSamples; i += 2) {
      float& left = state.mix[i];
      float& right = state.mix[i + 1];
      const float mono = (left + right) * 0.5F;
      if (ch == 1) {
        left = right = mono;
      } else if (side == OutputSide::left) {
        left = mono;
        right = 0.0F;
      } else if (side == OutputSide::right) {
        left = 0.0F;
        right = mono;
      }
    }
    for (std::size_t i = 0; i < kBlockSamples; ++i) {
      const float scaled = std::clamp(state.mix[i], -1.0F, 1.0F) * 32767.0F;
      state.block16[i] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
    }
    if (state.reference) {
      std::vector<std::int16_t> copy(state.block16);
      (void)state.reference->try_push(copy);
    }
    if (state.rate == 48000) {
      state.fifo.insert(state.fifo.end(), state.mix.begin(), state.mix.end());
    } else {
      if (!state.resampler) {
        state.resampler = std::make_unique<media_bindings::AudioResampler>(48000, static_cast<int>(state.rate), 2);
      }
      const std::size_t written = state.resampler->resample(state.block16.data(), state.block16.size(),
                                                            state.resampled.data(), state.resampled.size());
      if (written == 0) break;  // a rate the resampler refuses: play what there is
      for (std::size_t i = 0; i < written; ++i) state.fifo.push_back(state.resampled[i] * (1.0F / 32768.0F));
    }
  }
  if (shared.deafened.load() || shared.ended.load()) std::fill(state.fifo.begin(), state.fifo.end(), 0.0F);
  write_stereo_to_device(buffer, state.channels, state.fifo, std::min(needed, state.fifo.size()));
  erase_front(state.fifo, needed);
}

void on_playback_error(PlaybackCallbackState& state, const audio::StreamError& error) {
  report_stream_error(state, error, "output", "native voice: output stream error");
}

RouteCallbackState::RouteCallbackState(std::shared_ptr<RouteShared> r)
    : route(std::move(r)), block_length(kBlockFrames * route->channels) {
  fifo.reserve(3840 * route->channels);
}

bool pull_route_block(RouteShared& route, std::vector<float>& fifo) {
  auto block = route.filled.try_pop();
  if (!block) return false;
  fifo.insert(fifo.end(), block->begin(), block->end());
  block->clear();
  (void)route.free.try_push(*block);
  return true;
}

void on_route_data(RouteCallbackState& state, const audio::DeviceBuffer& buffer) {
  RouteShared& route = *state.route;
  const std::size_t n = buffer.samples;
  const std::uint64_t frames = n / route.channels;
  const std::size_t b = state.block_length;
  route.callbacks.fetch_add(1);
  std::size_t take = 0;
  bool play = false;
  if (!state.primed) {
    const std::size_t queued = route.filled.size();
    if (state.fifo.size() + queued * b >= std::min(state.target * b + n, kRouteQueueBlocks * b)) {
      state.primed = true;
    }
  }
  if (state.primed) {
    play = true;
    while (state.fifo.size() < n && pull_route_block(route, state.fifo)) {
    }
    take = std::min(state.fifo.size(), n);
    const std::size_t queued = route.filled.size();
    if (state.fifo.size() < n) {
      state.primed = false;
      state.target = static_cast<std::uint32_t>(std::min<std::size_t>(state.target + 1, kRouteMaxTarget));
      state.long_counter = 0;
      state.short_counter = 0;
      state.min_queued.reset();
    } else {
      state.long_counter += frames;
      if (state.long_counter > kLongWindowFrames) {
        state.long_counter = 0;
        state.target = static_cast<std::uint32_t>(std::max<std::size_t>(state.target - 1, kRouteMinTarget));
      }
      state.min_queued = std::min(state.min_queued.value_or(SIZE_MAX), queued);
      state.short_counter += frames;
      if (state.short_counter >= kShortWindowFrames) {
        const std::size_t m = state.min_queued.value_or(SIZE_MAX);
        state.short_counter = 0;
        state.min_queued.reset();
        if (m != SIZE_MAX && m > state.target + 2) {
          for (std::size_t i = 0; i < m - state.target; ++i) {
            auto block = route.filled.try_pop();
            if (block) (void)route.free.try_push(*block);
          }
        }
      }
    }
  }
  if (!play || route.silence.load()) {
    write_samples_to_device(buffer, {}, 0);
  } else {
    write_samples_to_device(buffer, state.fifo, take);
  }
  erase_front(state.fifo, take);
}

void on_route_error(RouteCallbackState& state, const audio::StreamError& error) {
  if (state.route->errors.fetch_add(1) == 0) {
    VORN_WARN(kVoiceLogTarget, "native voice: separate output stream error", {"error", error.text()});
  }
}

OneshotCallbackState::OneshotCallbackState(std::shared_ptr<std::atomic<bool>> stop_flag, std::uint16_t channel_count,
                                           std::vector<std::int16_t> samples, float gain)
    : stop(std::move(stop_flag)), channels(channel_count), clip(std::move(samples)), volume(gain) {
  scratch.reserve(16384);
}

void on_oneshot_data(OneshotCallbackState& state, const audio::DeviceBuffer& buffer) {
  state.scratch.clear();
  const std::size_t n = buffer.samples;
  const std::size_t ch = std::max<std::uint16_t>(state.channels, 1);
  if (!state.stop->load()) {
    while (state.scratch.size() + ch <= n && state.position + 2 <= state.clip.size()) {
      const float left = soft_knee(state.clip[state.position] * (1.0F / 32768.0F) * state.volume);
      const float right = soft_knee(state.clip[state.position + 1] * (1.0F / 32768.0F) * state.volume);
      state.position += 2;
      if (ch == 1) {
        state.scratch.push_back((left + right) * 0.5F);
      } else {
        state.scratch.push_back(left);
        state.scratch.push_back(right);
        for (std::size_t extra = 2; extra < ch; ++extra) state.scratch.push_back(0.0F);
      }
    }
  }
  write_samples_to_device(buffer, state.scratch, state.scratch.size());
}

void on_oneshot_error(const audio::StreamError& error) {
  VORN_WARN(kVoiceLogTarget, "native voice: one-shot stream error", {"error", error.text()});
}

} // namespace vorn
