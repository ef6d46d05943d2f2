#include "media/linux_share_audio/desktop_audio.h"

#include <chrono>
#include <thread>

#include "vorn/core/log.h"
#include "vorn/core/threads.h"

namespace vorn::linux_share_audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMixPeriod = std::chrono::milliseconds(10);
constexpr auto kDiscoveryPeriod = std::chrono::milliseconds(500);
constexpr auto kRefreshPeriod = std::chrono::seconds(5);
constexpr auto kDiscoveryTimeout = std::chrono::seconds(3);
constexpr auto kStatisticsPeriod = std::chrono::seconds(10);
constexpr auto kAppListingTimeout = std::chrono::seconds(2);
constexpr auto kAppListingPoll = std::chrono::milliseconds(5);

// One capture in the process: set by a start, cleared by its worker once the
// connection is torn down.
std::atomic<bool> g_capture_running{false};
// One app listing at a time, apart from the capture.
std::atomic<bool> g_listing_running{false};

std::mutex g_listing_diagnostics_lock;
std::optional<AudioDiagnostics> g_listing_diagnostics;  // the last one logged

void apply_cycle(DesktopAudioConnection& connection, DesktopAudioShared& shared) {
  connection.release_pending_operations();
  shared.ready.store(true);
  const AudioDiagnostics diagnostics = connection.discovery().diagnostics(connection.stream_count());
  std::lock_guard lock(shared.diagnostics_lock);
  if (shared.diagnostics != diagnostics) {
    VORN_INFO(kLogTarget, "Linux desktop audio discovery changed", {"diagnostics", diagnostics_debug(diagnostics)});
    shared.diagnostics = diagnostics;
  }
}

// One pass per 10 ms mix: the pass sleeps until the next frame is due and
// then takes in everything the server sent meanwhile, so that its cost does
// not grow with how often the streams deliver. The server is listed again
// only after a change event (at most every 500 ms, as before), after a
// capture stream died, or every 5 s in any case, for what no event reports
// (a process whose ancestry changed). The chosen application's exit is
// still checked every 500 ms.
core::Expected<void, std::string> run_desktop_audio_capture(DesktopAudioConnection& connection,
                                                            DesktopAudioShared& shared, FrameSender& frames) {
  auto cycle_started = Clock::now();
  auto window_started = cycle_started;
  auto target_checked = cycle_started;
  bool discovery_pending = true;  // the connection started the first cycle
  MixerState mixer;
  mixer.next_mix = cycle_started;
  if (shared.stop.load()) return {};
  // Without change events every period lists the server, as a poll would.
  connection.subscribe_changes();
  bool changed = false;

  while (!frames.is_closed()) {
    if (auto dispatched = connection.dispatch_all(); !dispatched) return dispatched;
    if (!connection.context_ready()) return core::unexpected(std::string("desktop audio server disconnected"));
    auto now = Clock::now();
    changed = connection.take_changes() || changed;
    if (discovery_pending) {
      if (connection.finish_discovery_cycle()) {
        if (connection.discovery().listing_error) return core::unexpected(std::string("desktop audio discovery failed"));
        if (auto applied = connection.apply_chosen_streams(mixer); !applied) return applied;
        apply_cycle(connection, shared);
        discovery_pending = false;
      } else if (now - cycle_started > kDiscoveryTimeout) {
        return core::unexpected(std::string("desktop audio discovery timed out"));
      }
    }
    if (!discovery_pending && now - cycle_started > kDiscoveryPeriod) {
      if (!connection.subscribed() || changed || now - cycle_started > kRefreshPeriod) {
        changed = false;
        if (auto started = connection.start_discovery_cycle(); !started) return started;
        cycle_started = target_checked = now;
        discovery_pending = true;
      } else if (now - target_checked > kDiscoveryPeriod) {
        if (!connection.target_alive()) return core::unexpected(std::string("selected audio app has closed"));
        target_checked = now;
      }
    }
    auto dead = connection.read_capture_streams(mixer, now);
    if (!dead) return core::unexpected(dead.error());
    if (!dead->empty()) changed = true;  // a dead stream that is still chosen gets a new one from the listing
    if (auto handled = connection.handle_dead_streams(mixer, *dead); !handled) return handled;
    now = Clock::now();
    if (now >= mixer.next_mix) shared.level.store(mix_frame(connection.mix_sources(), mixer, frames, now));
    if (now - window_started >= kStatisticsPeriod) {
      const DiscoveryState& state = connection.discovery();
      VORN_INFO(kLogTarget, "Linux isolated desktop audio", {"streams", connection.stream_count()},
                {"excluded", state.excluded}, {"unidentified", state.unidentified},
                {"from_client", state.from_client}, {"from_sandbox", state.from_sandbox},
                {"dropped_total", mixer.dropped_total}, {"loudest_dbfs", loudest_dbfs(mixer.window_peak)});
      window_started = now;
      mixer.window_peak = 0;
    }
    if (shared.stop.load()) return {};
    std::this_thread::sleep_until(std::min(mixer.next_mix, Clock::now() + kMixPeriod));
    if (shared.stop.load()) return {};
  }
  return {};
}

void desktop_audio_worker(AudioTarget target, SoundServerEnv env, std::shared_ptr<DesktopAudioShared> shared,
                          FrameSender frames, std::promise<StartResult> start) {
  {
    auto connection = DesktopAudioConnection::connect(shared->stop, target, env);
    if (!connection) {
      shared->failed.store(true);
      shared->stop.store(true);
      shared->ready.store(false);
      start.set_value(core::unexpected(connection.error()));
    } else {
      start.set_value({});
      if (!frames.is_closed()) {
        if (auto ended = run_desktop_audio_capture(**connection, *shared, frames); !ended) {
          VORN_WARN(kLogTarget, "Linux desktop audio stopped; video continues", {"reason", ended.error()});
          shared->failed.store(true);
          shared->stop.store(true);
          shared->ready.store(false);
        }
      }
    }
  }  // the connection is torn down here, before the flag is cleared
  shared->stop.store(true);
  shared->ready.store(false);
  g_capture_running.store(false);
  // `frames` goes with this function, which closes the channel for the owner.
}

} // namespace

void DesktopAudioHandle::request_stop() {
  if (shared) {
    shared->stop.store(true);
    shared->ready.store(false);
  }
  frames.close();
}

bool desktop_audio_capture_running() { return g_capture_running.load(); }

core::Expected<DesktopAudioHandle, std::string> start_desktop_audio(std::optional<std::string_view> target_text,
                                                                    const SoundServerEnv& env) {
  auto target = parse_audio_target(target_text);
  if (!target) return core::unexpected(target.error());
  bool expected = false;
  if (!g_capture_running.compare_exchange_strong(expected, true)) {
    return core::unexpected(std::string("previous desktop audio capture is still closing"));
  }
  auto shared = std::make_shared<DesktopAudioShared>();
  auto [sender, receiver] = core::make_bounded_queue<AudioFrame>(kFrameChannelCapacity);
  std::promise<StartResult> start;
  DesktopAudioHandle handle{shared, std::move(receiver), start.get_future()};
  try {
    std::thread worker([target = *target, env, shared, sender = std::move(sender), start = std::move(start)]() mutable {
      core::name_current_thread("vorn-linux-share-audio");
      desktop_audio_worker(target, std::move(env), std::move(shared), std::move(sender), std::move(start));
    });
    worker.detach();
  } catch (const std::system_error& error) {
    g_capture_running.store(false);
    return core::unexpected("start desktop audio worker: " + std::string(error.what()));
  }
  return handle;
}

core::Expected<std::vector<AudioApp>, std::string> discover_audio_apps(const SoundServerEnv& env) {
  if (g_listing_running.exchange(true)) return core::unexpected(std::string("audio apps are still loading"));
  struct ClearFlag {
    ~ClearFlag() { g_listing_running.store(false); }
  } clear_flag;

  const std::atomic<bool> never_stop{false};
  auto connected = DesktopAudioConnection::connect(never_stop, AudioTarget::desktop(), env);
  if (!connected) return core::unexpected(connected.error());
  DesktopAudioConnection& connection = **connected;
  const auto deadline = Clock::now() + kAppListingTimeout;
  while (!connection.finish_discovery_cycle()) {
    if (auto dispatched = connection.dispatch(); !dispatched) return core::unexpected(dispatched.error());
    if (Clock::now() >= deadline) return core::unexpected(std::string("audio app discovery timed out"));
    std::this_thread::sleep_for(kAppListingPoll);
  }
  const DiscoveryState& state = connection.discovery();
  if (state.listing_error) return core::unexpected(std::string("audio app discovery failed"));
  const AudioDiagnostics diagnostics = state.diagnostics(0);
  {
    std::lock_guard lock(g_listing_diagnostics_lock);
    if (g_listing_diagnostics != diagnostics) {
      VORN_INFO(kLogTarget, "Linux audio app discovery", {"diagnostics", diagnostics_debug(diagnostics)});
      g_listing_diagnostics = diagnostics;
    }
  }
  if (state.apps.empty() && state.unidentified > 0) {
    return core::unexpected(std::string("desktop audio sources could not be safely identified"));
  }
  return sorted_apps(state.apps);
}

} // namespace vorn::linux_share_audio
