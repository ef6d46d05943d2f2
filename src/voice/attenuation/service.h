#pragma once

// The one attenuation worker of the process and the ways to reach it. A
// mutex-guarded optional sender holds the worker's channel; it is locked only
// to start the worker or to take a copy of the sender. Nothing starts a worker
// until the user enables attenuation, lists the applications, or start-up
// finds a journal left by an earlier run. After stop() no worker starts again
// in this process: later messages are dropped.
//
// Thread-safety: any thread. Only configure with `enabled` true, apps and
// start may start the worker thread; none of them waits for it, except
// stop() (at most 800 ms) and list_attenuation_apps (at most 5 s).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vorn/audio_host/pulse_api.h>

#include "voice/attenuation/worker.h"

namespace vorn::attenuation {

// How this slot's worker is made (besides its journal path).
struct AttenuationLaunch {
  AppVolumeConnector connect = pulse_connector(audio::kPulseLibrary);
  core::ClockPtr clock = std::make_shared<core::SteadyClock>();
  WallClock wall = [] { return std::chrono::system_clock::now(); };
};

class AttenuationService {
 public:
  explicit AttenuationService(AttenuationLaunch launch = {});

  // A sender of the running worker; starts the worker when none was started
  // yet. None when `data_dir` is absent (no journal path, so no worker) or
  // the thread cannot be started.
  [[nodiscard]] std::optional<AttenuationSender> ensure_worker(const std::optional<std::filesystem::path>& data_dir);
  // Sends to a worker already started; dropped otherwise (never starts one).
  void send(AttenuationMessage message);
  // Enabled: starts the worker when needed; disabled: reaches a running one only.
  void configure(const std::optional<std::filesystem::path>& data_dir, Config config);
  // At start-up: starts the worker only when a journal exists in `data_dir`.
  void start_if_journal(const std::optional<std::filesystem::path>& data_dir);
  // At exit: asks the worker to restore every volume and end, waiting at
  // most 800 ms for it. Blocks the caller.
  void stop();

 private:
  AttenuationLaunch launch_;
  std::mutex mutex_;
  std::optional<AttenuationSender> sender_;  // guarded by mutex_
};

// The process's one slot, used by start-up, the page-load and exit hooks and
// the commands.
[[nodiscard]] const std::shared_ptr<AttenuationService>& process_attenuation();

inline constexpr std::string_view kNotRunningText = "attenuation is not running";
inline constexpr std::string_view kListingTooLongText = "listing apps took too long";

// Asks the worker behind `sender` for the applications, waiting at most 5 s.
// Blocks: run it on the blocking pool.
[[nodiscard]] AppsResult list_attenuation_apps(const AttenuationSender& sender);

} // namespace vorn::attenuation
