#pragma once

// The attenuation worker: while somebody speaks in a call, it lowers the
// playback volume of the other applications on the desktop and raises it back
// when the speech ends. One thread, "vorn-attenuation", owns all of its state;
// everybody else only sends it messages. The level is common to all streams:
// it falls to 1 − strength in 0.12 s, holds 450 ms after the speech ends and
// rises back in 0.9 s. Every stream it changes is journalled first (journal.h)
// so the volumes come back after a reload, at exit, or on the next start
// after a crash. A stream the user changes by hand is left alone for good.
// The journal forgets an original only once the sound server has confirmed
// the restore to it, so a kill at any moment leaves every lowered application
// either restored or still in the journal.
//
// `AttenuationWorker` is the state machine, driven by the thread loop in
// `run_attenuation` (or by a test) with the monotonic instant of each turn.
//
// Thread-safety: an AttenuationWorker belongs to one thread. Channel senders
// may be used from any thread and never block.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "voice/attenuation/app_volumes.h"
#include "voice/attenuation/journal.h"
#include "vorn/core/clock.h"
#include "vorn/core/expected.h"
#include "vorn/core/json_record.h"
#include "vorn/core/sync.h"

namespace vorn::attenuation {

// The user's settings, as `attenuation_configure` binds them.
struct Config {
  float strength = 0;
  std::vector<std::string> excluded;
  bool enabled = false;
};

constexpr auto json_describe(const Config*) {
  using core::json_field;
  return core::json_record<Config>("Config", core::UnknownFields::skip, json_field("strength", &Config::strength),
                                   json_field("excluded", &Config::excluded, core::Presence::defaulted),
                                   json_field("enabled", &Config::enabled));
}

// Strength clamped to 0..1 (not finite: 0); exclusions trimmed, lower-cased,
// empty or over 260 bytes dropped, at most 64 kept.
[[nodiscard]] Config normalized(Config config);

// One application that could be attenuated.
struct AttenuationApp {
  std::string key;
  std::string name;
};

constexpr auto json_describe(const AttenuationApp*) {
  using core::json_field;
  return core::json_record<AttenuationApp>("AttenuationApp", core::UnknownFields::skip,
                                           json_field("key", &AttenuationApp::key),
                                           json_field("name", &AttenuationApp::name));
}

using AppsResult = core::Expected<std::vector<AttenuationApp>, std::string>;

namespace message {
struct Configure {
  Config config;
};
struct Signal {
  bool speaking = false;
};
struct End {};
struct Apps {
  core::ReplySender<AppsResult> reply;
};
struct Stop {
  core::ReplySender<std::monostate> reply;
};
} // namespace message

using AttenuationMessage =
    std::variant<message::Configure, message::Signal, message::End, message::Apps, message::Stop>;

namespace channel_detail {
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AttenuationMessage> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
};
// Closes the channel for the receiver when the last sender copy goes.
struct SenderLife {
  SenderLife() = default;
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  ~SenderLife();
  std::shared_ptr<State> state;
};
} // namespace channel_detail

// Sends to the worker; copyable, never blocks. send() is false once the
// worker has ended.
class AttenuationSender {
 public:
  bool send(AttenuationMessage message) const;

 private:
  friend class AttenuationReceiver;
  friend std::pair<AttenuationSender, class AttenuationReceiver> make_attenuation_channel();
  std::shared_ptr<channel_detail::SenderLife> life_;
};

class AttenuationReceiver {
 public:
  AttenuationReceiver(AttenuationReceiver&&) noexcept = default;
  ~AttenuationReceiver();

  enum class Closed { closed };
  // The next message; none when `wait` (none: no limit) ran out; closed when
  // every sender is gone and nothing is queued.
  [[nodiscard]] std::variant<std::monostate, AttenuationMessage, Closed> receive(
      std::optional<std::chrono::steady_clock::duration> wait);
  // Refuses every later send and drops what is queued, as the receiver's end
  // does; a worker closes before it acknowledges a stop, so that no request
  // sent after the acknowledgement waits for an answer that cannot come.
  void close();

 private:
  friend std::pair<AttenuationSender, AttenuationReceiver> make_attenuation_channel();
  explicit AttenuationReceiver(std::shared_ptr<channel_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<channel_detail::State> state_;
};

[[nodiscard]] std::pair<AttenuationSender, AttenuationReceiver> make_attenuation_channel();

// Wall-clock time, for the journal's `at` (UNIX seconds).
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What a worker runs with.
struct WorkerEnv {
  // The journal file; none keeps the journal in memory only.
  std::optional<std::filesystem::path> journal_path;
  AppVolumeConnector connect;
  // Monotonic time of the level ramp and the waits.
  core::ClockPtr clock = std::make_shared<core::SteadyClock>();
  WallClock wall = [] { return std::chrono::system_clock::now(); };
};

// One stream under attenuation.
struct DuckedStream {
  std::string app;
  float original = 0;
  float applied = 0;
  bool pinned = false;
  // What the stream was at before each write no listing has shown yet, oldest
  // first: the server may still list any of them. PipeWire's PulseAudio server
  // answers a volume change before the stream's node has taken it and lists
  // the old volume until then, which a tick of the ramp must not take for the
  // user's own change. The server shows the newest write soon: past
  // kListingLag after it, a listing of an older volume is somebody's change
  // (a user who set the stream to where the ramp just passed).
  std::vector<float> unconfirmed;
  std::optional<core::Clock::time_point> written_at;  // the newest write
};

class AttenuationWorker {
 public:
  using Instant = core::Clock::time_point;
  // None waits for the next message without a time limit.
  using Wait = std::optional<core::Clock::duration>;

  // Loads the journal; with entries, the first wait is zero so that a crashed
  // run's volumes are repaired at once.
  explicit AttenuationWorker(WorkerEnv env);

  // Handles one message at `now`. False after Stop: the thread ends.
  bool handle(AttenuationMessage message, Instant now);
  // The wait ran out without a message.
  void wait_over(Instant now);

  [[nodiscard]] Wait wait() const { return wait_; }
  [[nodiscard]] float level() const { return level_; }
  [[nodiscard]] const std::vector<JournalEntry>& journal() const { return journal_; }
  [[nodiscard]] const std::map<std::string, DuckedStream>& active() const { return active_; }
  [[nodiscard]] bool backend_open() const { return backend_ != nullptr; }

 private:
  void idle_check(Instant now);
  void pass(Instant now, bool restore_first);
  [[nodiscard]] core::Expected<Wait, std::string> ducking_steps(Instant now);
  [[nodiscard]] core::Expected<Wait, std::string> upkeep(Instant now);
  void restore_all();
  // Sets a stream back to its original; remembered until the server confirms it.
  [[nodiscard]] core::Expected<void, std::string> restore_volume(const std::string& key, float original);
  // Waits for the server to confirm the restores sent so far; when it does
  // not, every live journal entry becomes a leftover, so no original is
  // forgotten before its restore has landed.
  [[nodiscard]] core::Expected<void, std::string> confirm_restores();
  // Closes the backend, confirming its restores first.
  void drop_backend();
  [[nodiscard]] core::Expected<void, std::string> save_journal();
  [[nodiscard]] AppsResult list_apps();
  [[nodiscard]] std::uint64_t unix_now() const;
  [[nodiscard]] float target_level(Instant now);
  void ramp(Instant now, float target);

  WorkerEnv env_;
  Config config_;
  std::vector<JournalEntry> journal_;
  bool dirty_ = false;
  float level_ = 1.0f;
  bool speaking_ = false;
  bool ended_ = false;
  std::optional<Instant> last_signal_;
  std::optional<Instant> quiet_since_;
  std::optional<Instant> last_tick_;
  std::optional<Instant> idle_since_;
  std::optional<Instant> last_repair_;
  std::map<std::string, DuckedStream> active_;
  AppVolumeBackendPtr backend_;
  // Restores sent through backend_ that the server has not confirmed yet.
  bool unconfirmed_restores_ = false;
  std::optional<Instant> last_failed_connect_;
  Wait wait_;
};

// The worker thread's body: messages and waits until Stop, or until every
// sender is gone (then without restoring anything).
void run_attenuation(AttenuationReceiver receiver, WorkerEnv env);

} // namespace vorn::attenuation
