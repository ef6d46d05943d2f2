#pragma once

// What the native voice session tests share: a record of `native-voice`
// events and voice breadcrumbs, and a scripted sound card whose microphone
// plays a tone and whose speakers are recorded, both driven every 10 ms.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/audio_host/fake_host.h>

#include "tone_measure.h"
#include "voice/voice_event.h"
#include "voice/voice_phase.h"

namespace vorn::voice_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class EventLog {
 public:
  VoiceEventEmitter emitter() {
    return [this](std::string_view, const std::string& json) -> core::Expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.push_back(Json::parse(json));
      changed_.notify_all();
      return {};
    };
  }
  VoicePhaseLog::Sink breadcrumbs() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Forgets what was logged so far (tests that cycle many sessions).
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    lines_.clear();
  }
  // The first event (from `from` on) that `match` accepts.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout,
                                 std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool wait_line(const std::string& part, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  std::vector<std::string> lines_;
};

inline std::function<bool(const Json&)> state_is(const std::string& state) {
  return [state](const Json& e) { return e.value("type", "") == "state" && e.value("state", "") == state; };
}

using vorn::testing::ToneMeasure;

// Played sound (floats of full scale 1) at 48 kHz unless told otherwise.
inline ToneMeasure measure_tone(const std::vector<float>& samples, double rate = 48000) {
  return vorn::testing::measure_tone(samples, rate);
}

// A sound card of default devices: a mono 16-bit microphone and stereo float
// speakers at 48 kHz, driven by a thread of the test every 10 ms.
class ScriptedSoundCard {
 public:
  ScriptedSoundCard() : host(std::make_shared<audio::FakeHost>()) {
    auto input = std::make_shared<audio::FakeDevice>("default");
    input->input_ranges = std::vector<audio::ConfigRange>{{1, 48000, 48000, std::nullopt, audio::SampleFormat::I16}};
    input->default_input = audio::StreamConfig{1, 48000, std::nullopt, audio::SampleFormat::I16};
    auto output = std::make_shared<audio::FakeDevice>("default");
    output->output_ranges = std::vector<audio::ConfigRange>{{2, 48000, 48000, std::nullopt, audio::SampleFormat::F32}};
    output->default_output = audio::StreamConfig{2, 48000, std::nullopt, audio::SampleFormat::F32};
    auto second = std::make_shared<audio::FakeDevice>("sinkB");
    second->output_ranges = output->output_ranges;
    second->default_output = output->default_output;
    host->default_input = input;
    host->default_output = output;
    host->devices_listed = {input, output, second};
    input_ = input;
    output_ = output;
    second_ = second;
    driver_ = std::thread([this] { drive(); });
  }
  ~ScriptedSoundCard() {
    stop_ = true;
    driver_.join();
  }

  std::shared_ptr<audio::FakeHost> host;
  std::atomic<double> microphone_hz{1000.0};

  // The left channel of the last `span` played on the default output, or on
  // the second output ("sinkB").
  std::vector<float> played(std::chrono::milliseconds span, bool second = false) {
    std::lock_guard lock(mutex_);
    const auto& from = second ? played_second_ : played_;
    const auto n = std::min<std::size_t>(from.size(), static_cast<std::size_t>(span.count()) * 48);
    return {from.end() - static_cast<std::ptrdiff_t>(n), from.end()};
  }

  // Frames the default output has played so far.
  std::uint64_t played_frames() {
    std::lock_guard lock(mutex_);
    return played_frames_;
  }
  // Waits until the default output has played `span` past `mark` (frames):
  // the card's own progress, however slowly a loaded machine drives it.
  bool wait_played(std::uint64_t mark, std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    const auto until = mark + static_cast<std::uint64_t>(span.count()) * 48;
    return progressed_.wait_for(lock, std::chrono::seconds(30), [&] { return played_frames_ >= until; });
  }

 private:
  void drive() {
    std::vector<std::int16_t> mic(480);
    std::vector<float> speakers(960);
    double phase = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      const auto now = std::chrono::steady_clock::now();
      const double hz = microphone_hz.load();
      for (auto& s : mic) {
        s = static_cast<std::int16_t>(8000 * std::sin(phase));
        phase += 2 * M_PI * hz / 48000;
      }
      if (auto stream = input_->last_stream()) {
        audio::DeviceBuffer buffer{audio::SampleFormat::I16, mic.data(), mic.size()};
        (void)stream->drive(buffer, {now, now});
      }
      play(*output_, speakers, now, played_);
      play(*second_, speakers, now, played_second_);
    }
  }

  void play(audio::FakeDevice& device, std::vector<float>& speakers, audio::Instant now, std::vector<float>& into) {
    auto stream = device.last_stream();
    if (!stream) return;
    const std::size_t channels = stream->config.channels == 0 ? 1 : stream->config.channels;
    speakers.assign(480 * channels, 0.0F);
    audio::DeviceBuffer buffer{audio::SampleFormat::F32, speakers.data(), speakers.size()};
    if (!stream->drive(buffer, {now, now + 20ms})) return;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < speakers.size(); i += channels) into.push_back(speakers[i]);
      if (into.size() > 48000 * 4) into.erase(into.begin(), into.begin() + 48000);
      if (&into == &played_) played_frames_ += speakers.size() / channels;
    }
    progressed_.notify_all();
  }

  std::shared_ptr<audio::FakeDevice> input_;
  std::shared_ptr<audio::FakeDevice> output_;
  std::shared_ptr<audio::FakeDevice> second_;
  std::vector<float> played_second_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable progressed_;
  std::vector<float> played_;
  std::uint64_t played_frames_ = 0;
  std::thread driver_;
};

} // namespace vorn::voice_test
