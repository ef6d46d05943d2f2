// The ALSA host: every PCM the configuration names (from the name hints),
// opened on demand. Each stream runs a thread of its own that waits on the
// PCM in steps of at most 100 ms, hands one period at a time to the data
// callback and writes or reads it; a stop flag ends it.

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "vorn/audio_host/audio_host.h"

namespace vorn::audio {

namespace {

using Expected = core::Expected<std::vector<ConfigRange>, std::string>;

constexpr std::uint32_t kMaxChannels = 32;

std::optional<snd_pcm_format_t> alsa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return SND_PCM_FORMAT_S8;
    case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::I32: return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::U8: return SND_PCM_FORMAT_U8;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::U32: return SND_PCM_FORMAT_U32_LE;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::F64: return SND_PCM_FORMAT_FLOAT64_LE;
    case SampleFormat::I64:
    case SampleFormat::U64: return std::nullopt;
  }
  return std::nullopt;
}

constexpr SampleFormat kProbeOrder[] = {SampleFormat::I8,  SampleFormat::I16, SampleFormat::I32,
                                        SampleFormat::U8,  SampleFormat::U16, SampleFormat::U32,
                                        SampleFormat::F32, SampleFormat::F64};

snd_pcm_stream_t alsa_stream(Direction direction) {
  return direction == Direction::input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

std::string alsa_error(int code) { return snd_strerror(code); }

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const {
    if (pcm) snd_pcm_close(pcm);
  }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsDeleter {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>;

HwParams make_hw_params() {
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_malloc(&params);
  return HwParams(params);
}

// Best-effort real-time priority; without the right to it the thread runs
// at normal priority (deadline misses are measured, not prevented).
void try_realtime() {
  sched_param param{};
  param.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) / 2);
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

class AlsaStream final : public Stream {
 public:
  AlsaStream(PcmHandle pcm, Direction direction, StreamConfig config, snd_pcm_uframes_t period, DataCallback data,
             ErrorCallback error)
      : pcm_(std::move(pcm)),
        direction_(direction),
        config_(config),
        period_(period),
        data_(std::move(data)),
        error_(std::move(error)),
        buffer_(period * std::max<std::uint16_t>(config.channels, 1) * sample_bytes(config.format)) {}

  ~AlsaStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (pcm_) snd_pcm_drop(pcm_.get());
  }

  core::Expected<void, std::string> start() override {
    if (thread_.joinable()) return {};
    if (int rc = snd_pcm_prepare(pcm_.get()); rc < 0) return core::unexpected(alsa_error(rc));
    if (direction_ == Direction::input) {
      if (int rc = snd_pcm_start(pcm_.get()); rc < 0) return core::unexpected(alsa_error(rc));
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      return core::unexpected(std::string(error.what()));
    }
    return {};
  }

 private:
  // Reports a failure; false when the stream cannot go on.
  bool recover(int code) {
    if (code == -ENODEV || code == -EBADFD) {
      error_(StreamError{StreamError::Kind::device_gone, alsa_error(code)});
      return false;
    }
    if (snd_pcm_recover(pcm_.get(), code, 1) < 0) {
      error_(StreamError{StreamError::Kind::backend, alsa_error(code)});
      return false;
    }
    if (direction_ == Direction::input) (void)snd_pcm_start(pcm_.get());
    return true;
  }

  // Non-blocking reads and writes of one period each, waiting on the PCM at
  // most 20 ms at a time: a sound server that is slow to start a stream
  // never holds the thread past its stop flag.
  void run() {
    try_realtime();
    snd_pcm_t* pcm = pcm_.get();
    const std::uint16_t channels = std::max<std::uint16_t>(config_.channels, 1);
    const auto rate = static_cast<double>(std::max<std::uint32_t>(config_.rate, 1));
    auto frames_as_time = [rate](snd_pcm_sframes_t frames) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(static_cast<double>(std::max<snd_pcm_sframes_t>(frames, 0)) / rate));
    };
    DeviceBuffer device{config_.format, buffer_.data(), period_ * channels};
    while (!stop_.load(std::memory_order_relaxed)) {
      snd_pcm_sframes_t delay = 0;
      if (snd_pcm_delay(pcm, &delay) < 0) delay = 0;
      const Instant now = std::chrono::steady_clock::now();
      if (direction_ == Direction::output) {
        device.samples = period_ * channels;
        data_(device, StreamTimestamps{now, now + frames_as_time(delay)});
        std::size_t done = 0;
        while (done < period_ && !stop_.load(std::memory_order_relaxed)) {
          const snd_pcm_sframes_t written =
              snd_pcm_writei(pcm, buffer_.data() + done * channels * sample_bytes(config_.format), period_ - done);
          if (written == -EAGAIN) {
            wait_for_room(pcm);
            continue;
          }
          if (written < 0) {
            if (!recover(static_cast<int>(written))) return;
            continue;
          }
          done += static_cast<std::size_t>(written);
        }
      } else {
        const snd_pcm_sframes_t read = snd_pcm_readi(pcm, buffer_.data(), period_);
        if (read == -EAGAIN) {
          wait_for_room(pcm);
          continue;
        }
        if (read < 0) {
          if (!recover(static_cast<int>(read))) return;
          continue;
        }
        const Instant captured = std::chrono::steady_clock::now();
        device.samples = static_cast<std::size_t>(read) * channels;
        data_(device, StreamTimestamps{captured, captured - frames_as_time(delay + read)});
      }
    }
  }

  // A PCM that reports readiness it then refuses would make this real-time
  // thread spin; after a wait that gave nothing the thread also sleeps 1 ms.
  static void wait_for_room(snd_pcm_t* pcm) {
    if (snd_pcm_wait(pcm, 20) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  PcmHandle pcm_;
  Direction direction_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  DataCallback data_;
  ErrorCallback error_;
  std::vector<std::uint8_t> buffer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlsaDevice final : public Device {
 public:
  AlsaDevice(std::string name, bool can_input, bool can_output)
      : name_(std::move(name)), can_input_(can_input), can_output_(can_output) {}

  std::string name() const override { return name_; }

  Expected supported_configs(Direction direction) const override {
    if ((direction == Direction::input && !can_input_) || (direction == Direction::output && !can_output_)) {
      return core::unexpected(std::string("the device has no such direction"));
    }
    snd_pcm_t* raw = nullptr;
    if (int rc = snd_pcm_open(&raw, name_.c_str(), alsa_stream(direction), SND_PCM_NONBLOCK); rc < 0) {
      return core::unexpected(alsa_error(rc));
    }
    PcmHandle pcm(raw);
    HwParams params = make_hw_params();
    if (int rc = snd_pcm_hw_params_any(raw, params.get()); rc < 0) return core::unexpected(alsa_error(rc));
    unsigned min_channels = 0, max_channels = 0, min_rate = 0, max_rate = 0;
    int dir = 0;
    if (snd_pcm_hw_params_get_channels_min(params.get(), &min_channels) < 0 ||
        snd_pcm_hw_params_get_channels_max(params.get(), &max_channels) < 0 ||
        snd_pcm_hw_params_get_rate_min(params.get(), &min_rate, &dir) < 0 ||
        snd_pcm_hw_params_get_rate_max(params.get(), &max_rate, &dir) < 0) {
      return core::unexpected(std::string("the device's parameters cannot be read"));
    }
    std::optional<BufferSizeRange> buffer;
    snd_pcm_uframes_t min_buffer = 0, max_buffer = 0;
    if (snd_pcm_hw_params_get_buffer_size_min(params.get(), &min_buffer) >= 0 &&
        snd_pcm_hw_params_get_buffer_size_max(params.get(), &max_buffer) >= 0) {
      buffer = BufferSizeRange{static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(min_buffer, UINT32_MAX)),
                               static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(max_buffer, UINT32_MAX))};
    }
    std::vector<SampleFormat> formats;
    for (SampleFormat format : kProbeOrder) {
      if (snd_pcm_hw_params_test_format(raw, params.get(), *alsa_format(format)) == 0) formats.push_back(format);
    }
    std::vector<ConfigRange> ranges;
    for (unsigned channels = std::max(min_channels, 1u); channels <= std::min(max_channels, kMaxChannels); ++channels) {
      for (SampleFormat format : formats) {
        ranges.push_back(ConfigRange{static_cast<std::uint16_t>(channels), min_rate, max_rate, buffer, format});
      }
    }
    return ranges;
  }

  core::Expected<StreamConfig, std::string> default_config(Direction direction) const override {
    auto ranges = supported_configs(direction);
    if (!ranges) return core::unexpected(ranges.error());
    if (ranges->empty()) return core::unexpected(std::string("the device offers no configuration"));
    // Stereo when offered, then the float format, then 16-bit.
    auto rank = [](const ConfigRange& range) {
      int score = range.channels == 2 ? 0 : 10;
      score += range.format == SampleFormat::F32 ? 0 : range.format == SampleFormat::I16 ? 1 : 2;
      return score;
    };
    const ConfigRange* best = &ranges->front();
    for (const auto& range : *ranges) {
      if (rank(range) < rank(*best)) best = &range;
    }
    std::uint32_t rate = best->max_rate;
    for (std::uint32_t wanted : {48000u, 44100u}) {
      if (best->min_rate <= wanted && best->max_rate >= wanted) {
        rate = wanted;
        break;
      }
    }
    return StreamConfig{best->channels, rate, best->buffer, best->format};
  }

  core::Expected<std::unique_ptr<Stream>, BuildStreamError> build_stream(Direction direction,
                                                                         const StreamConfig& config,
                                                                         DataCallback data,
                                                                         ErrorCallback error) const override {
    auto fail = [](BuildStreamError::Kind kind, std::string text) {
      return core::unexpected(BuildStreamError{kind, std::move(text)});
    };
    const auto format = alsa_format(config.format);
    if (!format || config.channels == 0 || config.rate == 0) {
      return fail(BuildStreamError::Kind::unsupported_config, "");
    }
    snd_pcm_t* raw = nullptr;
    if (int rc = snd_pcm_open(&raw, name_.c_str(), alsa_stream(direction), SND_PCM_NONBLOCK); rc < 0) {
      if (rc == -ENOENT || rc == -ENODEV) return fail(BuildStreamError::Kind::device_gone, alsa_error(rc));
      return fail(BuildStreamError::Kind::backend, alsa_error(rc));
    }
    PcmHandle pcm(raw);
    HwParams params = make_hw_params();
    snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(config.rate / 100, 1);
    // Ten periods: the sound servers' PCMs start a stream with a smaller
    // buffer only after a long stall (half a second on a PulseAudio null sink).
    snd_pcm_uframes_t buffer_size = period * 10;
    unsigned rate = config.rate;
    if (snd_pcm_hw_params_any(raw, params.get()) < 0 ||
        snd_pcm_hw_params_set_access(raw, params.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(raw, params.get(), *format) < 0 ||
        snd_pcm_hw_params_set_channels(raw, params.get(), config.channels) < 0 ||
        snd_pcm_hw_params_set_rate(raw, params.get(), rate, 0) < 0) {
      return fail(BuildStreamError::Kind::unsupported_config, "");
    }
    int dir = 0;
    (void)snd_pcm_hw_params_set_period_size_near(raw, params.get(), &period, &dir);
    (void)snd_pcm_hw_params_set_buffer_size_near(raw, params.get(), &buffer_size);
    if (int rc = snd_pcm_hw_params(raw, params.get()); rc < 0) {
      return fail(BuildStreamError::Kind::backend, alsa_error(rc));
    }
    (void)snd_pcm_hw_params_get_period_size(params.get(), &period, &dir);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(raw, sw) >= 0) {
      (void)snd_pcm_sw_params_set_avail_min(raw, sw, period);
      if (direction == Direction::output) (void)snd_pcm_sw_params_set_start_threshold(raw, sw, period);
      (void)snd_pcm_sw_params(raw, sw);
    }
    return std::unique_ptr<Stream>(
        new AlsaStream(std::move(pcm), direction, config, period, std::move(data), std::move(error)));
  }

 private:
  std::string name_;
  bool can_input_;
  bool can_output_;
};

class AlsaHost final : public Host {
 public:
  core::Expected<std::vector<DevicePtr>, std::string> devices() const override {
    void** hints = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0) return core::unexpected(alsa_error(rc));
    std::vector<DevicePtr> out;
    for (void** hint = hints; *hint != nullptr; ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      char* ioid = snd_device_name_get_hint(*hint, "IOID");
      if (name != nullptr && std::strcmp(name, "null") != 0) {
        const bool input = ioid == nullptr || std::strcmp(ioid, "Input") == 0;
        const bool output = ioid == nullptr || std::strcmp(ioid, "Output") == 0;
        out.push_back(std::make_shared<AlsaDevice>(name, input, output));
      }
      std::free(name);
      std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  DevicePtr default_device(Direction) const override {
    return std::make_shared<AlsaDevice>("default", true, true);
  }
};

} // namespace

// ALSA prints the failures of PCMs it cannot open (cards that are absent)
// straight to stderr; enumeration opens every PCM, so they are kept quiet and
// each failure reaches its caller as a value instead.
static void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

HostPtr alsa_host() {
  static const HostPtr host = [] {
    snd_lib_error_set_handler(&quiet_alsa_errors);
    return std::make_shared<AlsaHost>();
  }();
  return host;
}

} // namespace vorn::audio
