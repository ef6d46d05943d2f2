// NativeAudioSource and NativeAudioStream.

#include <vorn/core/threads.h>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "api/notifier.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "frame_queue.h"
#include "kit.h"

namespace vorn::media_bindings {
namespace {

constexpr std::chrono::milliseconds kFrameDuration{10};
constexpr std::uint32_t kFramesPerSecond = 100;
constexpr int kBitsPerSample = 16;

// The kit-side source: the kit's audio senders attach to it as sinks.
class KitAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  explicit KitAudioSource(AudioSourceOptions options) : options_(options) {}

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }

  const cricket::AudioOptions options() const override {
    cricket::AudioOptions kit;
    kit.echo_cancellation = options_.echo_cancellation;
    kit.noise_suppression = options_.noise_suppression;
    kit.auto_gain_control = options_.auto_gain_control;
    return kit;
  }

  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
      sinks_.push_back(sink);
    }
  }

  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  }

  void deliver(const std::int16_t* data, std::uint32_t rate, std::uint32_t channels,
               std::size_t frames) {
    std::lock_guard lock(mutex_);
    for (auto* sink : sinks_) {
      sink->OnData(data, kBitsPerSample, static_cast<int>(rate), channels, frames);
    }
  }

 private:
  const AudioSourceOptions options_;
  std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
};

} // namespace

struct NativeAudioSource::Impl {
  AudioSourceOptions options;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::size_t capacity_frames = 0;  // 0: pass on at once
  rtc::scoped_refptr<KitAudioSource> kit;

  std::mutex mutex;
  std::condition_variable room;
  std::condition_variable wake;
  std::deque<std::vector<std::int16_t>> queue;
  bool closing = false;
  std::thread clock;

  [[nodiscard]] std::size_t samples_per_frame() const { return sample_rate / kFramesPerSecond * channels; }

  void run_clock() {
    core::name_current_thread("vorn-audio-src");
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    while (!closing) {
      next += kFrameDuration;
      if (!queue.empty()) {
        auto frame = std::move(queue.front());
        queue.pop_front();
        room.notify_all();
        lock.unlock();
        kit->deliver(frame.data(), sample_rate, channels, sample_rate / kFramesPerSecond);
        lock.lock();
      }
      const auto now = std::chrono::steady_clock::now();
      if (next < now - 5 * kFrameDuration) {
        next = now;
      }
      wake.wait_until(lock, next, [this] { return closing; });
    }
  }
};

NativeAudioSource::NativeAudioSource(AudioSourceOptions options, std::uint32_t sample_rate,
                                     std::uint32_t channels, std::uint32_t queue_ms)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  impl_->sample_rate = sample_rate;
  impl_->channels = channels;
  impl_->kit = rtc::make_ref_counted<KitAudioSource>(options);
  if (queue_ms > 0) {
    impl_->capacity_frames = std::max<std::size_t>(1, queue_ms / kFrameDuration.count());
    impl_->clock = std::thread([impl = impl_.get()] { impl->run_clock(); });
  }
}

NativeAudioSource::~NativeAudioSource() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closing = true;
  }
  impl_->wake.notify_all();
  impl_->room.notify_all();
  if (impl_->clock.joinable()) {
    impl_->clock.join();
  }
}

std::uint32_t NativeAudioSource::sample_rate() const { return impl_->sample_rate; }
std::uint32_t NativeAudioSource::channels() const { return impl_->channels; }
AudioSourceOptions NativeAudioSource::options() const { return impl_->options; }

core::Expected<void, std::string> NativeAudioSource::capture_frame(std::span<const std::int16_t> samples,
                                                                   std::uint32_t channels) {
  if (channels != impl_->channels) {
    return core::unexpected(std::string("Audio frame channel count differs from the source's"));
  }
  const std::size_t per_frame = impl_->samples_per_frame();
  if (per_frame == 0 || samples.empty() || samples.size() % per_frame != 0) {
    return core::unexpected(std::string("Audio frame is not a whole number of 10 ms frames"));
  }
  const std::size_t frames_per_channel = impl_->sample_rate / kFramesPerSecond;
  for (std::size_t offset = 0; offset < samples.size(); offset += per_frame) {
    const auto* frame = samples.data() + offset;
    if (impl_->capacity_frames == 0) {
      impl_->kit->deliver(frame, impl_->sample_rate, impl_->channels, frames_per_channel);
      continue;
    }
    std::unique_lock lock(impl_->mutex);
    impl_->room.wait(lock, [&] { return impl_->closing || impl_->queue.size() < impl_->capacity_frames; });
    if (impl_->closing) {
      return core::unexpected(std::string("Audio source is closed"));
    }
    impl_->queue.emplace_back(frame, frame + per_frame);
  }
  return {};
}

void NativeAudioSource::clear_buffer() {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.clear();
  impl_->room.notify_all();
}

webrtc::AudioSourceInterface* kit_audio_source(const NativeAudioSource& source) {
  return source.impl().kit.get();
}

// ---------------------------------------------------------------------------

struct NativeAudioStream::Impl : public webrtc::AudioTrackSinkInterface {
  RtcRuntimePtr runtime;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::unique_ptr<DropOldestQueue<AudioFrame>> queue;
  bool attached = false;
  // Touched on the kit's delivering thread only.
  webrtc::PushResampler<std::int16_t> resampler;
  std::vector<std::int16_t> remixed;

  void OnData(const void* audio_data, int bits_per_sample, int rate, size_t number_of_channels,
              size_t number_of_frames) override {
    if (bits_per_sample != kBitsPerSample || number_of_channels == 0 || rate <= 0) {
      return;
    }
    const auto* in = static_cast<const std::int16_t*>(audio_data);
    remixed.resize(number_of_frames * channels);
    for (std::size_t i = 0; i < number_of_frames; ++i) {
      const std::int16_t* sample = in + i * number_of_channels;
      if (number_of_channels == channels) {
        std::copy(sample, sample + channels, remixed.data() + i * channels);
      } else if (channels == 1) {
        int sum = 0;
        for (std::size_t c = 0; c < number_of_channels; ++c) {
          sum += sample[c];
        }
        remixed[i] = static_cast<std::int16_t>(sum / static_cast<int>(number_of_channels));
      } else {
        for (std::size_t c = 0; c < channels; ++c) {
          remixed[i * channels + c] = sample[std::min(c, number_of_channels - 1)];
        }
      }
    }
    AudioFrame frame;
    frame.sample_rate = sample_rate;
    frame.channels = channels;
    if (static_cast<std::uint32_t>(rate) == sample_rate) {
      frame.data = remixed;
    } else {
      if (resampler.InitializeIfNeeded(rate, static_cast<int>(sample_rate), static_cast<int>(channels)) != 0) {
        return;
      }
      const std::size_t capacity_samples =
          (number_of_frames * sample_rate / static_cast<std::uint32_t>(rate) + 1) * channels;
      frame.data.resize(capacity_samples);
      const int produced = resampler.Resample(remixed.data(), remixed.size(), frame.data.data(),
                                              frame.data.size());
      if (produced < 0) {
        return;
      }
      frame.data.resize(static_cast<std::size_t>(produced));
    }
    frame.samples_per_channel = static_cast<std::uint32_t>(frame.data.size() / channels);
    queue->push(std::move(frame));
  }

  void detach() {
    if (queue->close() && attached) {
      track->RemoveSink(this);
      attached = false;
    }
  }
};

NativeAudioStream::NativeAudioStream(const MediaTrack& track, std::uint32_t sample_rate,
                                     std::uint32_t channels, std::size_t queue_frames)
    : impl_(std::make_shared<Impl>()) {
  impl_->runtime = track.impl().runtime;
  impl_->sample_rate = sample_rate;
  impl_->channels = std::clamp<std::uint32_t>(channels, 1, 2);
  impl_->queue = std::make_unique<DropOldestQueue<AudioFrame>>(queue_frames);
  if (track.kind() != MediaKind::audio) {
    impl_->queue->close();
    return;
  }
  impl_->track = rtc::scoped_refptr<webrtc::AudioTrackInterface>(
      static_cast<webrtc::AudioTrackInterface*>(track.impl().track.get()));
  impl_->track->AddSink(impl_.get());
  impl_->attached = true;
}

NativeAudioStream::~NativeAudioStream() {
  impl_->detach();
  // The track before the runtime that runs its threads.
  impl_->track = nullptr;
}

std::optional<AudioFrame> NativeAudioStream::next_frame(std::chrono::milliseconds timeout) {
  return impl_->queue->pop(timeout);
}

void NativeAudioStream::close() { impl_->detach(); }

} // namespace vorn::media_bindings
