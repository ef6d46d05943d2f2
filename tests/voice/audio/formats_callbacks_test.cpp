// Sample conversions, microphone channel selection and the stream callbacks
// driven on the scripted host with hand-made timestamps.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>

#include <vorn/audio_host/fake_host.h>

#include "child_process.h"
#include "voice/oneshot_sounds.h"
#include "voice/sample_formats.h"
#include "voice/stream_callbacks.h"

namespace vorn {
namespace {

using audio::DeviceBuffer;
using audio::SampleFormat;
using namespace std::chrono_literals;

template <typename T>
std::vector<std::int16_t> convert(std::vector<T> samples, SampleFormat format, std::uint64_t channels = 1) {
  InputChannelSelector selector(channels, 4800);
  std::vector<std::int32_t> scratch;
  std::vector<std::int16_t> out{99};
  convert_input_buffer(DeviceBuffer{format, samples.data(), samples.size()}, selector, scratch, out);
  return out;
}

TEST(SampleFormats, InputConversionTable) {
  using V = std::vector<std::int16_t>;
  EXPECT_EQ(convert<std::int32_t>({2147418112, -1}, SampleFormat::I32), (V{32767, -1}));
  EXPECT_EQ(convert<std::int8_t>({-128}, SampleFormat::I8), (V{-32768}));
  EXPECT_EQ(convert<std::uint8_t>({0, 255}, SampleFormat::U8), (V{-32768, 32512}));
  EXPECT_EQ(convert<std::uint16_t>({0}, SampleFormat::U16), (V{-32768}));
  EXPECT_EQ(convert<float>({1.5F, -0.99999F, std::nanf("")}, SampleFormat::F32), (V{32767, -32766, 0}));
  EXPECT_EQ(convert<double>({-2.0}, SampleFormat::F64), (V{-32767}));
  EXPECT_EQ(convert<std::uint32_t>({1, 2, 3}, SampleFormat::U32), V{});
  EXPECT_EQ(convert<std::int64_t>({1}, SampleFormat::I64), V{});
  EXPECT_EQ(convert<std::int16_t>({3, -4}, SampleFormat::I16, 2), (V{0}));
  EXPECT_EQ(convert<std::int16_t>({1, 2, 3, 4, 5, 6, 7}, SampleFormat::I16, 3).size(), 2U);
}

// Frames of six channels, each channel a sine at its own level (dBFS); -inf is silence.
std::vector<std::int32_t> six_channels(const std::array<double, 6>& levels, std::size_t frames) {
  std::vector<std::int32_t> out;
  for (std::size_t f = 0; f < frames; ++f) {
    for (double level : levels) {
      const double amplitude = std::isinf(level) ? 0.0 : std::pow(10.0, level / 20.0) * 32768.0 * std::sqrt(2.0);
      out.push_back(static_cast<std::int32_t>(std::lround(amplitude * std::sin(f * 0.3))));
    }
  }
  return out;
}

TEST(SampleFormats, SilentSelectedChannelSwitchesAfterFifteenWindows) {
  constexpr double kSilent = -std::numeric_limits<double>::infinity();
  std::vector<std::int16_t> out;
  InputChannelSelector selector(6, 4800);
  const auto speech = six_channels({kSilent, kSilent, kSilent, -30.0, kSilent, kSilent}, 4800);
  for (int window = 0; window < 14; ++window) select_input_channel(selector, speech, out);
  EXPECT_EQ(selector.selected, 0U);
  select_input_channel(selector, speech, out);
  EXPECT_EQ(selector.selected, 3U);
  EXPECT_TRUE(selector.switch_reported);
  EXPECT_EQ(selector.switch_channel, 3U);

  InputChannelSelector quiet(6, 4800);
  const auto faint = six_channels({kSilent, -61.0, -61.0, -61.0, -61.0, -61.0}, 4800);
  for (int window = 0; window < 30; ++window) select_input_channel(quiet, faint, out);
  EXPECT_EQ(quiet.selected, 0U);

  // Constant samples give exact levels: 1.0 is -90.3 dB, 33 is -59.9 dB and
  // 32768 * 10^(-60/20) = 32.768 (not an integer) cannot sit exactly on -60 dB,
  // so the edges are checked with the energies themselves.
  InputChannelSelector edge(3, 1);
  const double at_minus_90 = std::pow(32768.0 * std::pow(10.0, -90.0 / 20.0), 2);
  const double at_minus_60 = std::pow(32768.0 * std::pow(10.0, -60.0 / 20.0), 2);
  std::vector<std::int32_t> frame{0, 0, 0};
  for (int window = 0; window < 20; ++window) {
    edge.energies = {at_minus_90, 0, 0};
    edge.frames_in_window = 0;
    // One frame of zeros adds nothing to the energies set just before.
    select_input_channel(edge, frame, out);
  }
  EXPECT_EQ(edge.silent_windows, 0U) << "exactly -90 dB is not silent";
  InputChannelSelector at_sixty(3, 1);
  at_sixty.silent_windows = 20;
  at_sixty.energies = {0, at_minus_60, 0};
  select_input_channel(at_sixty, frame, out);
  EXPECT_EQ(at_sixty.selected, 0U) << "a best level of exactly -60 dB does not switch";
  at_sixty.energies = {0, at_minus_60 * 1.01, at_minus_60 * 1.01};
  select_input_channel(at_sixty, frame, out);
  EXPECT_EQ(at_sixty.selected, 2U) << "equal levels go to the higher index";
}

TEST(SampleFormats, PlaybackWriters) {
  std::vector<std::uint16_t> u16(6, 7);
  const std::vector<float> stereo = {0.0F, 1.0F, -1.0F, 0.0F, 0.5F, 0.5F};
  write_stereo_to_device(DeviceBuffer{SampleFormat::U16, u16.data(), u16.size()}, 2, stereo, 6);
  EXPECT_EQ(u16, (std::vector<std::uint16_t>{32768, 65535, 1, 32768, 49151, 49151}));
  std::vector<float> mono(3);
  write_stereo_to_device(DeviceBuffer{SampleFormat::F32, mono.data(), mono.size()}, 1, stereo, 6);
  EXPECT_EQ(mono, (std::vector<float>{0.5F, -0.5F, 0.5F}));
  std::vector<std::int16_t> six(12, 5);
  write_stereo_to_device(DeviceBuffer{SampleFormat::I16, six.data(), six.size()}, 6, stereo, 4);
  EXPECT_EQ(six, (std::vector<std::int16_t>{0, 32767, 0, 0, 0, 0, -32767, 0, 0, 0, 0, 0}));
  std::vector<float> route(1024, 9.0F);
  write_samples_to_device(DeviceBuffer{SampleFormat::F32, route.data(), route.size()}, std::vector<float>(1000, 0.25F), 1000);
  EXPECT_EQ(route[999], 0.25F);
  EXPECT_EQ(std::count(route.begin() + 1000, route.end(), 0.0F), 24);
}

std::shared_ptr<VoiceOutputShared> shared_output() {
  return std::make_shared<VoiceOutputShared>(4, false, false, OutputSide::both, 1, 1, ProcessingOptions{},
                                             std::map<std::string, float>{});
}

struct PlaybackRig {
  std::shared_ptr<VoiceOutputShared> shared = shared_output();
  std::shared_ptr<IncomingVoices> voices = std::make_shared<IncomingVoices>();
  std::shared_ptr<ReferenceQueue> reference = std::make_shared<ReferenceQueue>(kPlaybackReferenceQueue);
  std::vector<std::string> events;
  VoiceReporting reporting{[this](std::string_view, const std::string& json) -> core::Expected<void, std::string> {
                             events.push_back(json);
                             return {};
                           },
                           nullptr, 4};
  std::shared_ptr<std::atomic<bool>> failure = std::make_shared<std::atomic<bool>>(false);
};

TEST(StreamCallbacks, PlaybackBlocksFifoAndResampling) {
  PlaybackRig rig;
  PlaybackCallbackState state(2, 48000, rig.reference, rig.shared, rig.voices, rig.reporting, rig.failure);
  std::vector<float> device(4096);
  const audio::Instant t0{};
  on_playback_data(state, DeviceBuffer{SampleFormat::F32, device.data(), device.size()}, {t0, t0 + 2s});
  EXPECT_EQ(rig.reference->size(), 5U) << "five blocks mixed";
  EXPECT_EQ(state.fifo.size(), 704U);
  EXPECT_EQ(rig.shared->output_latency_ms, 500U);
  ASSERT_EQ(rig.events.size(), 1U);
  EXPECT_EQ(rig.events[0], R"({"type":"audio_device_ready","generation":4,"kind":"output"})");

  PlaybackCallbackState slow(2, 44100, rig.reference, rig.shared, rig.voices, rig.reporting, rig.failure);
  std::vector<float> one(2);
  on_playback_data(slow, DeviceBuffer{SampleFormat::F32, one.data(), one.size()}, {t0 + 1s, t0});
  EXPECT_EQ(slow.fifo.size() + 2, 882U) << "441 stereo frames per block at 44.1 kHz";
  EXPECT_EQ(rig.shared->output_latency_ms, 0U);
}

TEST(StreamCallbacks, PlaybackShapesTheSideAndSilencesWhenDeafened) {
  PlaybackRig rig;
  rig.shared->output_side = static_cast<std::uint32_t>(OutputSide::left);
  queue_session_clip(*rig.shared, 1, std::vector<std::int16_t>(960, 8192), 1.0F, audio::Instant{});
  PlaybackCallbackState state(2, 48000, rig.reference, rig.shared, rig.voices, rig.reporting, rig.failure);
  std::vector<float> device(960);
  on_playback_data(state, DeviceBuffer{SampleFormat::F32, device.data(), device.size()}, {});
  EXPECT_FLOAT_EQ(device[0], 0.25F);
  EXPECT_EQ(device[1], 0.0F);
  auto reference = rig.reference->try_pop();
  ASSERT_TRUE(reference);
  EXPECT_EQ((*reference)[0], 8191);
  EXPECT_EQ((*reference)[1], 0);

  rig.shared->deafened = true;
  queue_session_clip(*rig.shared, 2, std::vector<std::int16_t>(960, 8192), 1.0F, audio::Instant{});
  on_playback_data(state, DeviceBuffer{SampleFormat::F32, device.data(), device.size()}, {});
  EXPECT_EQ(std::count(device.begin(), device.end(), 0.0F), 960);
  EXPECT_EQ(rig.reference->size(), 1U) << "blocks are still mixed and referenced at the normal pace";
}

TEST(StreamCallbacks, MicrophoneLatencyQueueAndEnded) {
  PlaybackRig rig;
  auto queue = std::make_shared<MicChunkQueue>(kMicChunkQueue);
  MicCallbackState state(1, 48000, queue, rig.shared, rig.reporting, rig.failure);
  std::vector<std::int16_t> samples(480, 1);
  const audio::Instant t0{};
  for (int i = 0; i < 65; ++i) {
    samples[0] = static_cast<std::int16_t>(i);
    on_microphone_data(state, DeviceBuffer{SampleFormat::I16, samples.data(), samples.size()}, {t0 + 2s, t0});
  }
  EXPECT_EQ(rig.shared->input_latency_ms, 500U);
  EXPECT_EQ(queue->size(), 64U);
  EXPECT_EQ(queue->try_pop()->samples[0], 1) << "the oldest chunk gave way";
  on_microphone_data(state, DeviceBuffer{SampleFormat::I16, samples.data(), samples.size()}, {t0, t0 + 1s});
  EXPECT_EQ(rig.shared->input_latency_ms, 0U);
  ASSERT_EQ(rig.events.size(), 1U);

  rig.shared->input_latency_ms = 77;
  rig.shared->ended = true;
  const auto before = queue->size();
  on_microphone_data(state, DeviceBuffer{SampleFormat::I16, samples.data(), samples.size()}, {t0 + 1s, t0});
  EXPECT_EQ(rig.shared->input_latency_ms, 77U);
  EXPECT_EQ(queue->size(), before);

  on_microphone_error(state, audio::StreamError{audio::StreamError::Kind::device_gone, ""});
  on_microphone_error(state, audio::StreamError{audio::StreamError::Kind::backend, "x"});
  EXPECT_TRUE(rig.failure->load());
  ASSERT_EQ(rig.events.size(), 2U) << "only the first error is reported";
  EXPECT_NE(rig.events[1].find("The requested device is no longer available"), std::string::npos);
}

TEST(StreamCallbacks, RouteJitterBufferPrimesCutsAndDeepens) {
  auto route = std::make_shared<RouteShared>(2);
  for (int i = 0; i < 24; ++i) {
    std::vector<float> block;
    block.reserve(960);
    (void)route->free.try_push(block);
  }
  auto feed = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      auto block = route->free.try_pop();
      block->assign(960, 0.5F);
      ASSERT_EQ(route->filled.try_push(*block), core::RingPush::accepted);
    }
  };
  RouteCallbackState state(route);
  std::vector<float> device(960);
  feed(4);
  on_route_data(state, DeviceBuffer{SampleFormat::F32, device.data(), device.size()});
  EXPECT_TRUE(state.primed) << "target 3 with 4 blocks queued primes at once";
  EXPECT_EQ(device[0], 0.5F);

  // The first one-second window saw 3 blocks waiting; through the second the
  // queue never drops below 6 blocks, and at its end it is cut by 3.
  feed(3);
  for (int i = 0; i < 199; ++i) {
    feed(1);
    on_route_data(state, DeviceBuffer{SampleFormat::F32, device.data(), device.size()});
  }
  EXPECT_EQ(route->filled.size(), 3U);

  // An underrun: the queue runs dry.
  for (int i = 0; i < 5; ++i) on_route_data(state, DeviceBuffer{SampleFormat::F32, device.data(), device.size()});
  EXPECT_FALSE(state.primed);
  EXPECT_EQ(state.target, 4U);
  EXPECT_EQ(route->callbacks, 205U);

  route->silence = true;
  feed(6);
  on_route_data(state, DeviceBuffer{SampleFormat::F32, device.data(), device.size()});
  EXPECT_EQ(device[0], 0.0F);
  EXPECT_EQ(route->filled.size(), 5U) << "silence still drains at the normal pace";
}

TEST(StreamCallbacks, OneshotKneeLayoutAndStop) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  OneshotCallbackState state(stop, 6, {16384, -16384, 100, 100}, 4.0F);
  std::vector<float> device(18, 9.0F);
  on_oneshot_data(state, DeviceBuffer{SampleFormat::F32, device.data(), device.size()});
  EXPECT_NEAR(device[0], 0.9714F, 1e-4);
  EXPECT_NEAR(device[1], -0.9714F, 1e-4);
  EXPECT_EQ(device[2], 0.0F);
  EXPECT_EQ(device[17], 0.0F);
  OneshotCallbackState mono(stop, 1, {16384, 0}, 1.0F);
  std::vector<float> one(2, 9.0F);
  on_oneshot_data(mono, DeviceBuffer{SampleFormat::F32, one.data(), one.size()});
  EXPECT_FLOAT_EQ(one[0], 0.25F);
  EXPECT_EQ(one[1], 0.0F);
  OneshotCallbackState stopped(stop, 2, {16384, 16384}, 1.0F);
  stop->store(true);
  on_oneshot_data(stopped, DeviceBuffer{SampleFormat::F32, one.data(), one.size()});
  EXPECT_EQ(one[0], 0.0F);
}

// A host whose default output is held back until the test opens the gate:
// sounds requested faster than their devices open.
class GatedHost final : public audio::Host {
 public:
  GatedHost() {
    device->output_ranges = std::vector<audio::ConfigRange>{{2, 8000, 96000, std::nullopt, SampleFormat::F32}};
  }
  core::Expected<std::vector<audio::DevicePtr>, std::string> devices() const override {
    return std::vector<audio::DevicePtr>{device};
  }
  audio::DevicePtr default_device(audio::Direction) const override {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
    return device;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  const std::shared_ptr<audio::FakeDevice> device = std::make_shared<audio::FakeDevice>("default");

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

std::size_t oneshot_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == std::string("vorn-oneshot-sound").substr(0, 15)) ++count;
  }
  return count;
}

// Whatever the burst, only the sounds still registered when their device
// answers open a stream: the evicted ones and one stopped by its id while
// waiting never do.
TEST(OneShotSounds, ABurstPastTheLimitOpensOnlyTheSoundsStillRegistered) {
  for (const std::uint32_t burst : {8U, 9U, 80U, 400U}) {
    SCOPED_TRACE(burst);
    auto host = std::make_shared<GatedHost>();
    auto registry = std::make_unique<OneShotRegistry>();
    for (std::uint32_t id = 0; id < burst; ++id) {
      play_oneshot_sound(host, *registry, id, std::nullopt, std::vector<std::int16_t>(960, 1000), 1.0F);
    }
    ASSERT_EQ(registry->ids().size(), kMaxOneshotSounds);
    EXPECT_EQ(registry->ids().front(), burst - kMaxOneshotSounds);
    registry->stop(std::vector<std::uint32_t>{burst - 1});
    host->open();
    const bool ended = testing::eventually([&] { return oneshot_threads() == 0 && registry->ids().empty(); },
                                           std::chrono::seconds(30));
    if (!ended) (void)registry.release();  // a sound thread still refers to it
    ASSERT_TRUE(ended) << "the sounds' threads did not end";
    const auto streams = host->device->streams();
    EXPECT_EQ(streams.size(), kMaxOneshotSounds - 1);
    for (const auto& stream : streams) EXPECT_TRUE(stream->started.load());
  }
}

} // namespace
} // namespace vorn
