#include "audio_device.h"

#include <vorn/core/threads.h>
#include <chrono>
#include <vector>

#include <pthread.h>

namespace vorn::media_bindings {
namespace {

constexpr std::uint32_t kPlayoutRate = 48000;
constexpr std::size_t kPlayoutChannels = 2;
constexpr std::size_t kSamplesPer10Ms = kPlayoutRate / 100;
constexpr std::chrono::milliseconds kPullPeriod{10};

} // namespace

PullClockAudioDevice::~PullClockAudioDevice() { stop_clock(); }

int32_t PullClockAudioDevice::ActiveAudioLayer(AudioLayer* audio_layer) const {
  *audio_layer = kDummyAudio;
  return 0;
}

int32_t PullClockAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  std::lock_guard lock(mutex_);
  transport_ = transport;
  return 0;
}

int32_t PullClockAudioDevice::Init() {
  std::lock_guard lock(mutex_);
  initialized_ = true;
  return 0;
}

int32_t PullClockAudioDevice::Terminate() {
  stop_clock();
  std::lock_guard lock(mutex_);
  initialized_ = false;
  playout_initialized_ = false;
  recording_initialized_ = false;
  recording_ = false;
  return 0;
}

bool PullClockAudioDevice::Initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

int32_t PullClockAudioDevice::PlayoutIsAvailable(bool* available) {
  *available = true;
  return 0;
}

int32_t PullClockAudioDevice::InitPlayout() {
  std::lock_guard lock(mutex_);
  playout_initialized_ = true;
  return 0;
}

bool PullClockAudioDevice::PlayoutIsInitialized() const {
  std::lock_guard lock(mutex_);
  return playout_initialized_;
}

int32_t PullClockAudioDevice::RecordingIsAvailable(bool* available) {
  *available = true;
  return 0;
}

int32_t PullClockAudioDevice::InitRecording() {
  std::lock_guard lock(mutex_);
  recording_initialized_ = true;
  return 0;
}

bool PullClockAudioDevice::RecordingIsInitialized() const {
  std::lock_guard lock(mutex_);
  return recording_initialized_;
}

int32_t PullClockAudioDevice::StartPlayout() {
  std::lock_guard lock(mutex_);
  if (playing_) {
    return 0;
  }
  playing_ = true;
  stop_ = false;
  clock_ = std::thread([this] { pull_loop(); });
  return 0;
}

int32_t PullClockAudioDevice::StopPlayout() {
  stop_clock();
  return 0;
}

bool PullClockAudioDevice::Playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

int32_t PullClockAudioDevice::StartRecording() {
  std::lock_guard lock(mutex_);
  recording_ = true;
  return 0;
}

int32_t PullClockAudioDevice::StopRecording() {
  std::lock_guard lock(mutex_);
  recording_ = false;
  return 0;
}

bool PullClockAudioDevice::Recording() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

int32_t PullClockAudioDevice::SpeakerVolumeIsAvailable(bool* available) {
  *available = false;
  return 0;
}

int32_t PullClockAudioDevice::MicrophoneVolumeIsAvailable(bool* available) {
  *available = false;
  return 0;
}

int32_t PullClockAudioDevice::SpeakerMuteIsAvailable(bool* available) {
  *available = false;
  return 0;
}

int32_t PullClockAudioDevice::MicrophoneMuteIsAvailable(bool* available) {
  *available = false;
  return 0;
}

int32_t PullClockAudioDevice::StereoPlayoutIsAvailable(bool* available) const {
  *available = true;
  return 0;
}

int32_t PullClockAudioDevice::SetStereoPlayout(bool enable) { return enable ? 0 : -1; }

int32_t PullClockAudioDevice::StereoPlayout(bool* enabled) const {
  *enabled = true;
  return 0;
}

int32_t PullClockAudioDevice::StereoRecordingIsAvailable(bool* available) const {
  *available = true;
  return 0;
}

int32_t PullClockAudioDevice::SetStereoRecording(bool) { return 0; }

int32_t PullClockAudioDevice::StereoRecording(bool* enabled) const {
  *enabled = false;
  return 0;
}

int32_t PullClockAudioDevice::PlayoutDelay(uint16_t* delay_ms) const {
  *delay_ms = 0;
  return 0;
}

void PullClockAudioDevice::stop_clock() {
  std::thread clock;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    playing_ = false;
    clock = std::move(clock_);
  }
  wake_.notify_all();
  if (clock.joinable()) {
    clock.join();
  }
}

void PullClockAudioDevice::pull_loop() {
  core::name_current_thread("vorn-rtc-pull");
  std::vector<std::int16_t> mix(kSamplesPer10Ms * kPlayoutChannels);
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stop_) {
    next += kPullPeriod;
    if (transport_ != nullptr) {
      std::size_t samples_out = 0;
      std::int64_t elapsed_ms = 0;
      std::int64_t ntp_ms = 0;
      // Held across the pull so that RegisterAudioCallback(nullptr) waits for it.
      transport_->NeedMorePlayData(kSamplesPer10Ms, sizeof(std::int16_t) * kPlayoutChannels,
                                   kPlayoutChannels, kPlayoutRate, mix.data(), samples_out,
                                   &elapsed_ms, &ntp_ms);
    }
    const auto now = std::chrono::steady_clock::now();
    if (next < now - 5 * kPullPeriod) {
      // Fell far behind (a stalled machine): resume the clock from now
      // rather than pulling a burst.
      next = now;
    }
    wake_.wait_until(lock, next, [this] { return stop_; });
  }
}

} // namespace vorn::media_bindings
