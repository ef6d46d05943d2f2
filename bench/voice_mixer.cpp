// The voice output's real-time work per 10 ms block: mixing 1, 8 and 32
// voices with the balance on and two separate outputs (goal: p99 below
// 0.5 ms per block), the 8-channel microphone conversions (the compiled loops
// must give exactly what a plain scalar reference gives), and the device
// listing of this machine's ALSA host (slow by nature: it opens every PCM).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "voice/audio_devices.h"
#include "voice/sample_formats.h"
#include "voice/voice_output.h"

namespace {

using namespace vorn;

void BM_MixVoices(benchmark::State& state) {
  const auto voices_count = static_cast<std::size_t>(state.range(0));
  VoiceOutputShared shared(1, false, false, OutputSide::both, 1, 1, {}, {});
  shared.balance_incoming_voices = true;
  IncomingVoices voices;
  std::vector<std::shared_ptr<VoiceFrameQueue>> queues;
  for (std::size_t v = 0; v < voices_count; ++v) {
    IncomingVoice voice;
    voice.frames = std::make_shared<VoiceFrameQueue>(8);
    voice.identity = "voice-" + std::to_string(v);
    voice.person = true;
    voice.balance.emplace();
    queues.push_back(voice.frames);
    voices.voices.push_back(std::move(voice));
  }
  for (std::size_t r = 0; r < 2; ++r) {
    auto route = std::make_shared<RouteShared>(2);
    for (std::size_t i = 0; i < kRouteQueueBlocks; ++i) {
      std::vector<float> block;
      block.reserve(kBlockSamples);
      (void)route->free.try_push(block);
    }
    shared.slots.push_back(OutputSlot{std::vector<float>(kBlockSamples), route});
    shared.slot_routes["voice-" + std::to_string(r)] = SlotRoute{r, std::nullopt, r == 0};
  }
  std::vector<std::int16_t> frame(kBlockSamples);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
  std::vector<float> scratch(kBlockSamples), out(kBlockSamples);
  std::vector<double> times;
  for (auto _ : state) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& queue : queues) (void)queue->try_push(VoiceFrame{now, frame});
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(mix_voices(voices, shared, scratch, out, now));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    times.push_back(took);
    for (auto& slot : shared.slots) {
      while (auto block = slot.route->filled.try_pop()) (void)slot.route->free.try_push(*block);
    }
  }
  std::sort(times.begin(), times.end());
  state.counters["p99_ms"] = times.empty() ? 0.0 : times[times.size() * 99 / 100] * 1000.0;
  state.counters["goal_ms"] = 0.5;
}
BENCHMARK(BM_MixVoices)->Arg(1)->Arg(8)->Arg(32)->UseManualTime();

// The plain rules, one sample at a time, as the reference.
std::int32_t scalar_sample(audio::SampleFormat format, const void* data, std::size_t i) {
  switch (format) {
    case audio::SampleFormat::I16: return static_cast<const std::int16_t*>(data)[i];
    case audio::SampleFormat::F32: {
      const float x = static_cast<const float*>(data)[i];
      return std::isnan(x) ? 0 : static_cast<std::int32_t>(std::clamp(x, -1.0F, 1.0F) * 32767.0F);
    }
    case audio::SampleFormat::I32: return static_cast<const std::int32_t*>(data)[i] >> 16;
    default: return 0;
  }
}

template <typename T>
void BM_Convert8Channels(benchmark::State& state, audio::SampleFormat format) {
  constexpr std::size_t kChannels = 8;
  std::vector<T> device(480 * kChannels);
  for (std::size_t i = 0; i < device.size(); ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      device[i] = static_cast<T>(std::sin(i * 0.01) * 1.2);
    } else {
      device[i] = static_cast<T>((i * 2654435761U) & 0x7fffffff);
    }
  }
  const audio::DeviceBuffer buffer{format, device.data(), device.size()};
  InputChannelSelector selector(kChannels, 4800);
  std::vector<std::int32_t> scratch;
  std::vector<std::int16_t> out;
  scratch.reserve(4096);
  out.reserve(4096);
  convert_input_buffer(buffer, selector, scratch, out);
  for (std::size_t i = 0; i < device.size(); ++i) {
    if (scratch[i] != scalar_sample(format, device.data(), i)) {
      state.SkipWithError("the compiled conversion differs from the scalar rules");
      return;
    }
  }
  for (auto _ : state) {
    convert_input_buffer(buffer, selector, scratch, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * device.size()));
}
void BM_Convert8ChannelsF32(benchmark::State& state) { BM_Convert8Channels<float>(state, audio::SampleFormat::F32); }
void BM_Convert8ChannelsI16(benchmark::State& state) {
  BM_Convert8Channels<std::int16_t>(state, audio::SampleFormat::I16);
}
void BM_Convert8ChannelsI32(benchmark::State& state) {
  BM_Convert8Channels<std::int32_t>(state, audio::SampleFormat::I32);
}
BENCHMARK(BM_Convert8ChannelsF32);
BENCHMARK(BM_Convert8ChannelsI16);
BENCHMARK(BM_Convert8ChannelsI32);

void BM_ListAudioDevices(benchmark::State& state) {
  const auto host = audio::alsa_host();
  for (auto _ : state) benchmark::DoNotOptimize(list_audio_devices(*host));
}
BENCHMARK(BM_ListAudioDevices)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
