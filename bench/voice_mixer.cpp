// The voice output's real-time work per 10 ms block: mixing 1, 8 and 32
// voices with the balance on and two separate outputs (goal: p99 below
// 0.5 ms per block at 32 voices, printed beside the same mix without the
// balance and their ratio), the 8-channel microphone conversions (the compiled loops
// must give exactly what a plain scalar reference gives), and the device
// listing of this machine's ALSA host (slow by nature: it opens every PCM).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "voice/audio_devices.h"
#include "voice/sample_formats.h"
#include "voice/voice_output.h"

namespace {

using namespace vorn;

// One mixer with its voices, two separate outputs and a steady tone on every
// voice; `mix` runs one callback and returns its time in seconds.
class MixerRig {
 public:
  MixerRig(std::size_t voices_count, bool balance)
      : shared_(1, false, false, OutputSide::both, 1, 1, {}, {}), frame_(kBlockSamples), scratch_(kBlockSamples),
        out_(kBlockSamples) {
    shared_.balance_incoming_voices = balance;
    for (std::size_t v = 0; v < voices_count; ++v) {
      IncomingVoice voice;
      voice.frames = std::make_shared<VoiceFrameQueue>(8);
      voice.identity = "voice-" + std::to_string(v);
      voice.person = true;
      voice.balance.emplace();
      queues_.push_back(voice.frames);
      voices_.voices.push_back(std::move(voice));
    }
    for (std::size_t r = 0; r < 2; ++r) {
      auto route = std::make_shared<RouteShared>(2);
      for (std::size_t i = 0; i < kRouteQueueBlocks; ++i) {
        std::vector<float> block;
        block.reserve(kBlockSamples);
        (void)route->free.try_push(block);
      }
      shared_.slots.push_back(OutputSlot{std::vector<float>(kBlockSamples), route});
      shared_.slot_routes["voice-" + std::to_string(r)] = SlotRoute{r, std::nullopt, r == 0};
    }
    for (std::size_t i = 0; i < frame_.size(); ++i) frame_[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
  }

  double mix() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& queue : queues_) (void)queue->try_push(VoiceFrame{now, frame_});
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(mix_voices(voices_, shared_, scratch_, out_, now));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& slot : shared_.slots) {
      while (auto block = slot.route->filled.try_pop()) (void)slot.route->free.try_push(*block);
    }
    return took;
  }

 private:
  VoiceOutputShared shared_;
  IncomingVoices voices_;
  std::vector<std::shared_ptr<VoiceFrameQueue>> queues_;
  std::vector<std::int16_t> frame_;
  std::vector<float> scratch_, out_;
};

double p99(std::vector<double> times) {
  if (times.empty()) return 0.0;
  std::sort(times.begin(), times.end());
  return times[times.size() * 99 / 100];
}

// Arguments: voices, balance (1 on, 0 off).
void BM_MixVoices(benchmark::State& state) {
  MixerRig rig(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::vector<double> times;
  for (auto _ : state) {
    const double took = rig.mix();
    state.SetIterationTime(took);
    times.push_back(took);
  }
  state.counters["p99_ms"] = p99(times) * 1000.0;
  state.counters["goal_ms"] = 0.5;
}
BENCHMARK(BM_MixVoices)->Args({1, 1})->Args({8, 1})->Args({32, 1})->Args({32, 0})->UseManualTime();

// 32 voices with the balance on and off, callbacks alternating in one run so
// that both see the same machine: the p99 with the balance on and its ratio
// to the p99 without it.
void BM_BalanceOnOff32(benchmark::State& state) {
  MixerRig on(32, true), off(32, false);
  std::vector<double> on_times, off_times;
  for (auto _ : state) {
    const double took = on.mix();
    off_times.push_back(off.mix());
    on_times.push_back(took);
    state.SetIterationTime(took);
  }
  const double on_p99 = p99(on_times), off_p99 = p99(off_times);
  state.counters["p99_on_ms"] = on_p99 * 1000.0;
  state.counters["p99_off_ms"] = off_p99 * 1000.0;
  state.counters["on_off_ratio"] = off_p99 > 0.0 ? on_p99 / off_p99 : 0.0;
  state.counters["goal_ms"] = 0.5;
}
BENCHMARK(BM_BalanceOnOff32)->UseManualTime();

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
