/*
 * Keeps a session's speakers and microphone running on a thread of their own. Each pass of
 * run_audio_thread builds a new Run, opens playback, then the microphone, starts the pump that
 * links them, and then polls. The device callbacks and the pump share the Run's failure flag; once
 * it is set, the pass is torn down and, while recoveries remain, another follows after a delay.
 * Problems with devices or threads become events and the function carries on, so a pass can live
 * with one stream or none.
 */
#include "voice/native_voice/audio_thread.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <vorn/core/log.h>
#include <vorn/core/threads.h>

#include "voice/audio_devices.h"
#include "voice/device_id.h"
#include "voice/native_voice/microphone_pump.h"

namespace vorn {

namespace {

// Stands in for the capture rate when no input device opened, so that the pump still gets a usable
// number.
constexpr std::uint32_t kDefaultCaptureRate = 48'000;
// How often the thread looks at the clock while it waits; short, so that a
// test's manual clock is seen soon after it moves.
constexpr auto kClockLook = std::chrono::milliseconds(10);

VoicePhaseLog& phase_of(const AudioThreadConfig& config) {
  return config.phase != nullptr ? *config.phase : process_voice_phase();
}

// The two flags differ in scope: `stop` belongs to one thread, so a restart can end that thread
// alone, while `shared->ended` ends whatever serves the session.
bool should_end(const AudioThreadConfig& config, const std::atomic<bool>& stop) {
  return stop.load() || config.shared->ended.load();
}

// Waits until `done` holds or `deadline` (on the config's clock) passes; true
// when `done` held.
template <typename Done>
bool wait_until(const core::Clock& clock, core::Clock::time_point deadline, Done done) {
  // The condition is tested before the clock, so a condition that already holds wins even over a
  // deadline in the past. The sleep is real time whatever clock is passed; just the deadline
  // follows the config's clock.
  while (!done()) {
    if (clock.now() >= deadline) return false;
    std::this_thread::sleep_for(kClockLook);
  }
  return true;
}

// Everything that belongs to one attempt. A new Run per pass means that a failure flag or queued
// audio from the last attempt cannot reach the next one. The flags and queues are shared pointers
// because the stream callbacks and the pump hold them too.
struct Run {
  std::shared_ptr<std::atomic<bool>> failure = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MicChunkQueue> chunks = std::make_shared<MicChunkQueue>(kMicChunkQueue);
  std::shared_ptr<ReferenceQueue> reference = std::make_shared<ReferenceQueue>(kPlaybackReferenceQueue);
  std::unique_ptr<audio::Stream> playback;
  std::unique_ptr<audio::Stream> microphone;
  std::shared_ptr<std::atomic<bool>> pump_stop = std::make_shared<std::atomic<bool>>(false);
  // Must be joined before the Run goes away, since destroying a joinable std::thread terminates
  // the process; teardown sees to it.
  std::thread pump;
};

std::string config_words(const audio::StreamConfig& config) {
  return fmt::format("rate={} channels={} format={}", config.rate, config.channels, audio::format_name(config.format));
}

// Leaves run.playback null when the device, the stream or its start fails, after emitting an
// "output" error. The stream moves into the Run after it has started, so a non-null pointer there
// means a started stream.
void open_playback(const AudioThreadConfig& config, const VoiceReporting& reporting, Run& run) {
  const auto generation = config.shared->generation;
  auto opened = open_voice_device(*config.host, config.output_device, audio::Direction::output, generation,
                                  phase_of(config));
  const char* status = "unavailable";
  if (!opened) {
    reporting.emit(NativeVoiceEvent::error(generation, "output", opened.error()));
  } else {
    const auto& cfg = opened->config;
    const std::string shown = DeviceId::of_name(opened->device->name()).text();
    reporting.breadcrumb(fmt::format("output device={} {}", shown, config_words(cfg)));
    // Both callbacks capture this pointer, so the state lives for as long as the stream keeps
    // either of them, past the end of this function.
    auto state = std::make_shared<PlaybackCallbackState>(cfg.channels, cfg.rate, run.reference, config.shared,
                                                         config.voices, reporting, run.failure);
    auto built = opened->device->build_stream(
        audio::Direction::output, cfg,
        [state](const audio::DeviceBuffer& b, const audio::StreamTimestamps& t) { on_playback_data(*state, b, t); },
        [state](const audio::StreamError& e) { on_playback_error(*state, e); });
    if (!built) {
      reporting.emit(NativeVoiceEvent::error(generation, "output", "open playback: " + built.error().text()));
    } else if (auto started = (*built)->start(); !started) {
      reporting.emit(NativeVoiceEvent::error(generation, "output", "open playback: " + started.error()));
    } else {
      VORN_INFO(kVoiceLogTarget, "native voice: playback stream started", {"rate", std::to_string(cfg.rate)},
                {"channels", std::to_string(cfg.channels)}, {"format", std::string(audio::format_name(cfg.format))});
      run.playback = std::move(*built);
      status = "open";
    }
  }
  reporting.breadcrumb(fmt::format("speakers {}", status));
}

// Works like open_playback but also returns the rate for the pump. The device's rate is taken as
// soon as the device opens, even if the stream then fails: a 44100 Hz device that will not start
// returns 44100, while no device at all returns 48000.
std::uint32_t open_microphone(const AudioThreadConfig& config, const VoiceReporting& reporting, Run& run) {
  const auto generation = config.shared->generation;
  std::uint32_t rate = kDefaultCaptureRate;
  auto opened = open_voice_device(*config.host, config.input_device, audio::Direction::input, generation,
                                  phase_of(config));
  const char* status = "unavailable";
  if (!opened) {
    reporting.emit(NativeVoiceEvent::error(generation, "input", opened.error()));
  } else {
    const auto& cfg = opened->config;
    rate = cfg.rate;
    const std::string shown = DeviceId::of_name(opened->device->name()).text();
    reporting.breadcrumb(
        fmt::format("input device={} {}{}", shown, config_words(cfg), cfg.channels >= 3 ? " voice=input 1" : ""));
    auto state = std::make_shared<MicCallbackState>(cfg.channels, cfg.rate, run.chunks, config.shared, reporting,
                                                     run.failure);
    auto built = opened->device->build_stream(
        audio::Direction::input, cfg,
        [state](const audio::DeviceBuffer& b, const audio::StreamTimestamps& t) { on_microphone_data(*state, b, t); },
        [state](const audio::StreamError& e) { on_microphone_error(*state, e); });
    if (!built) {
      reporting.emit(NativeVoiceEvent::error(generation, "input", "open microphone: " + built.error().text()));
    } else if (auto started = (*built)->start(); !started) {
      reporting.emit(NativeVoiceEvent::error(generation, "input", "open microphone: " + started.error()));
    } else {
      VORN_INFO(kVoiceLogTarget, "native voice: microphone stream started", {"rate", std::to_string(cfg.rate)},
                {"channels", std::to_string(cfg.channels)}, {"format", std::string(audio::format_name(cfg.format))});
      run.microphone = std::move(*built);
      status = "open";
    }
  }
  reporting.breadcrumb(fmt::format("microphone {} (rate {})", status, rate));
  return rate;
}

// Called whether or not the microphone opened. If the system refuses the thread, run.pump stays
// unjoinable and the failure flag is left alone, so this by itself does not cause a recovery.
void start_pump(const AudioThreadConfig& config, const VoiceReporting& reporting, Run& run, std::uint32_t rate) {
  PumpInputs inputs{reporting, config.shared, run.pump_stop, config.microphone, run.chunks, run.reference, rate, run.failure,
                    config.publish_state};
  try {
    run.pump = core::start_named_thread("vorn-voice-pump", [inputs = std::move(inputs)]() mutable {
      run_microphone_pump(std::move(inputs));
    });
  } catch (const std::system_error& error) {
    // The run goes on without a pump; the session stays silent but hears.
    reporting.emit(NativeVoiceEvent::error(config.shared->generation, "input",
                                           fmt::format("start microphone pump: {}", error.what())));
  }
}

// The flag goes first so that the pump can wind down while the streams close, and the join comes
// last. On return both streams are released and the pump has ended, which lets the next pass open
// the same devices.
void teardown(Run& run) {
  run.pump_stop->store(true);
  run.microphone.reset();
  run.playback.reset();
  if (run.pump.joinable()) run.pump.join();
  VORN_INFO(kVoiceLogTarget, "native voice: audio thread stopped");
}

} // namespace

std::optional<std::chrono::milliseconds> recovery_delay(std::uint32_t attempt) {
  switch (attempt) {
    case 0: return std::chrono::milliseconds(500);
    case 1: return std::chrono::milliseconds(1000);
    case 2: return std::chrono::milliseconds(1500);
    default: return std::nullopt;
  }
}

// The thread owns its config and its own share of the stop flag, so it can outlive this handle.
// After the detach a later stop_and_join has nothing to wait for.
void AudioThreadHandle::stop_detached() {
  stop->store(true);
  if (thread.joinable()) thread.detach();
}

void AudioThreadHandle::stop_and_join() {
  stop->store(true);
  if (thread.joinable()) thread.join();
}

// With devices that keep failing, passes 0, 1 and 2 are followed by waits of 500, 1000 and 1500 ms
// and the breadcrumbs 1/3 to 3/3; pass 3 gets no delay and stays up.
void run_audio_thread(AudioThreadConfig config, std::shared_ptr<std::atomic<bool>> stop) {
  if (!config.clock) config.clock = std::make_shared<core::SteadyClock>();
  const auto generation = config.shared->generation;
  const VoiceReporting reporting{config.emitter, config.phase, generation};
  auto& phase = phase_of(config);
  std::uint32_t attempt = 0;
  for (;;) {
    if (should_end(config, *stop)) return;
    // Fetched before the pass because an empty delay also changes how it is watched: the loop
    // below then ignores the failure flag.
    const auto delay = recovery_delay(attempt);
    phase.set_phase(generation, "audio thread started", "");
    Run run;
    open_playback(config, reporting, run);
    // Playback is already running and may have queued reference audio while no microphone was
    // open. Dropping it keeps the pump from starting on stale reference.
    while (run.reference->try_pop()) {
    }
    const auto rate = open_microphone(config, reporting, run);
    start_pump(config, reporting, run, rate);
    // A missing stream counts as a failure, so the loop below ends at once and a recovery follows.
    // On the last pass the flag has no effect and the session keeps whatever did open.
    if (!run.microphone || !run.playback) run.failure->store(true);
    phase.set_phase(generation, run.microphone ? "audio running" : "audio unavailable",
                    fmt::format("input={} output={}", run.microphone ? "open" : "none",
                                run.playback ? "open" : "none"));
    while (!should_end(config, *stop) && !(delay && run.failure->load())) {
      std::this_thread::sleep_for(kClockLook);
    }
    teardown(run);
    // The loop can also have ended through a stop, so the reason is checked again before a
    // recovery is announced.
    if (!delay || !run.failure->load() || should_end(config, *stop)) return;
    ++attempt;
    reporting.breadcrumb(fmt::format("audio device recovery {}/3", attempt));
    // Counted from after the teardown, so time spent joining the pump does not shorten the delay.
    // A stop during the wait ends the thread without another pass.
    const auto deadline = config.clock->now() + *delay;
    if (wait_until(*config.clock, deadline, [&] { return should_end(config, *stop); })) return;
  }
}

AudioThreadHandle spawn_audio_thread(AudioThreadConfig config) {
  AudioThreadHandle handle;
  // Taken before config is moved into the thread's closure, because the catch block still needs
  // the generation and the reporting.
  const auto generation = config.shared->generation;
  const VoiceReporting reporting{config.emitter, config.phase, generation};
  try {
    handle.thread = core::start_named_thread("vorn-voice-audio", [config = std::move(config), stop = handle.stop]() mutable {
      run_audio_thread(std::move(config), std::move(stop));
    });
  } catch (const std::system_error& error) {
    reporting.emit(NativeVoiceEvent::error(generation, "input", fmt::format("start audio thread: {}", error.what())));
  }
  return handle;
}

} // namespace vorn
