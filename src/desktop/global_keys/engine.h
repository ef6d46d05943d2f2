#pragma once

// The global voice keys engine: push-to-talk and the mute, deafen and
// screen-share toggles that work while no window of ours is focused. The X11
// key reader and the GlobalShortcuts portal session both feed this one engine:
//
// - `VoiceKeyState`: lock-free words saying which push-to-talk sources are
//   held, which keys are bound and the generation of the toggle binding;
// - the voice-key event channel with its two threads: the emitter, which turns
//   the queued events into `ptt://press`, `ptt://release` and `hotkey://toggle`,
//   and the watchdog, which releases X11 push-to-talk keys whose release went
//   unseen;
// - the status record of the global keys and its event `global-keys://status`.
//
// The engine never calls the voice engine: the web interface turns the events
// into its own voice commands.
//
// Thread-safety: any thread. Key transitions take no lock; the status record
// has its own mutex, held only while it is changed and copied.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>

namespace vorn::global_keys {

// Push-to-talk sources in `ptt_held`: bits 0 to 3 are the X11 slots, bit 31 the
// portal's "push-to-talk" shortcut.
inline constexpr std::uint32_t kX11PttBits = 0xF;
inline constexpr std::uint32_t kPortalPttBit = 1u << 31;
inline constexpr std::size_t kPttSlots = 4;
inline constexpr std::size_t kToggleCount = 3;
// Pseudo keycodes of the mouse buttons 8 and 9.
inline constexpr std::uint32_t kMouse4Keycode = 65540;
inline constexpr std::uint32_t kMouse5Keycode = 65541;
// `toggle_keys` value of a toggle bound through the portal: this plus its index.
inline constexpr std::uint32_t kPortalToggleKey = 131072;

inline constexpr std::string_view kPressEvent = "ptt://press";
inline constexpr std::string_view kReleaseEvent = "ptt://release";
inline constexpr std::string_view kToggleEvent = "hotkey://toggle";
inline constexpr std::string_view kStatusEvent = "global-keys://status";

// The action names of the toggle indexes 0 to 2.
[[nodiscard]] std::optional<std::string_view> toggle_action_name(std::uint32_t index);

struct VoiceKeyState {
  std::atomic<std::uint32_t> ptt_held{0};
  // Slot bits whose key the watchdog has seen physically down during this hold.
  std::atomic<std::uint32_t> ptt_confirmed{0};
  std::array<std::atomic<std::uint32_t>, kPttSlots> ptt_keys{};
  std::array<std::atomic<std::uint32_t>, kToggleCount> toggle_keys{};
  std::array<std::atomic<std::uint32_t>, kToggleCount> toggle_modifiers{};
  std::atomic<std::uint32_t> toggle_down{0};
  // 0: toggles are off.
  std::atomic<std::uint64_t> toggle_generation{0};
};

struct VoiceKeyEvent {
  enum class Kind { press, release, toggle };
  Kind kind = Kind::press;
  std::uint32_t action = 0;        // toggle
  std::uint64_t generation = 0;    // toggle
  std::string_view source;         // static text: "x11", "portal", "watchdog", "rebind"
};

// Where events go: the application's emit to every window, or a test's recorder.
using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

// The key probe of the watchdog: 0 up, 1 down, 2 cannot tell.
inline constexpr std::uint8_t kProbeUp = 0;
inline constexpr std::uint8_t kProbeDown = 1;
inline constexpr std::uint8_t kProbeUnknown = 2;
using KeyProbe = std::function<std::uint8_t(std::uint32_t keycode)>;

struct VoiceKeyTriggers {
  std::optional<std::string> ptt;
  std::optional<std::string> mute;
  std::optional<std::string> deafen;
  std::optional<std::string> screen_share;
  bool operator==(const VoiceKeyTriggers&) const = default;
};

struct PortalKeysStatus {
  std::string state = "checking";
  bool can_configure = false;
  VoiceKeyTriggers triggers;
  bool operator==(const PortalKeysStatus&) const = default;
};

struct GlobalKeysStatus {
  std::string backend;
  std::string access = "granted";
  std::optional<PortalKeysStatus> portal;
  bool operator==(const GlobalKeysStatus&) const = default;
};

// {"backend","access","portal":null or {"state","canConfigure","triggers":{…}}}.
[[nodiscard]] nlohmann::ordered_json to_json(const GlobalKeysStatus& status);

// A shortcut id with the trigger description the portal reported for it.
using TriggerList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// True for a Wayland session: a non-empty WAYLAND_DISPLAY, or XDG_SESSION_TYPE
// exactly "wayland". Read afresh on every call.
[[nodiscard]] bool desktop_session_kind();

// The emitter's own state: the instant of the press that began this hold.
// Turns queued events into the events the web interface sees.
class VoiceKeyEmitter {
 public:
  explicit VoiceKeyEmitter(core::ClockPtr clock) : clock_(std::move(clock)) {}

  // The event to publish for `event`, or none (a toggle action above 2).
  [[nodiscard]] std::optional<std::pair<std::string_view, nlohmann::ordered_json>> handle(const VoiceKeyEvent& event);

 private:
  core::ClockPtr clock_;
  std::optional<core::Clock::time_point> pressed_at_;
};

// One 50 ms pass of the watchdog over the held X11 slots, with its miss counters.
class WatchdogPass {
 public:
  // Releases stale slots from `state`; true when that emptied `ptt_held`, so a
  // release {"watchdog"} is due.
  [[nodiscard]] bool poll(VoiceKeyState& state, const KeyProbe& probe);
  // Polling starts again with zeroed counters.
  void reset() { misses_ = {}; }

 private:
  std::array<std::uint8_t, kPttSlots> misses_{};
};

// The engine: one per process (`voice_keys()`); tests may build their own.
class VoiceKeys {
 public:
  explicit VoiceKeys(core::ClockPtr clock = nullptr);
  VoiceKeys(const VoiceKeys&) = delete;
  VoiceKeys& operator=(const VoiceKeys&) = delete;

  [[nodiscard]] VoiceKeyState& state() { return state_; }

  // Stores the sink on first call only; later calls keep the first.
  void remember_sink(EventSink sink);

  // Starts the emitter (and the watchdog when a probe is given) once per
  // engine; every later call answers the first start's result.
  [[nodiscard]] core::Expected<void, std::string> ensure_threads(KeyProbe probe);

  // A push-to-talk source went down or up: one press when the first source
  // goes down, one release when the last comes up.
  void set_ptt_key_state(std::uint32_t bits, bool down, std::string_view source);
  // A portal toggle shortcut fired; dropped while toggles are off or rebinding.
  void send_portal_toggle(std::uint32_t index, std::string_view source);
  // A portal toggle shortcut went down (`activated`) or up. A portal may
  // repeat a held shortcut's activation: a down within 1.5 s of the last one,
  // with no up between, counts once. Timed on the engine's clock.
  void portal_toggle_activation(std::uint32_t index, bool activated, std::string_view source);
  // Queues an event; dropped while the channel does not exist.
  void send_event(const VoiceKeyEvent& event);

  // Clears push-to-talk for a rebind: one release {"rebind"} when anything was held.
  void clear_ptt();

  // Status operations. Each emits `global-keys://status` when the record changed
  // and a sink is known.
  void status_portal_ready(std::uint32_t version);
  void status_binding();
  void status_bound(const TriggerList& list);
  void status_declined();
  void status_failed();
  void status_idle();
  void status_triggers_changed(const TriggerList& list);
  void status_no_portal();
  void status_x11_ready();
  void status_x11_failed();
  // A copy of the record, created first when needed.
  [[nodiscard]] GlobalKeysStatus status();

 private:
  void update_status(const std::function<void(GlobalKeysStatus&)>& change);
  void start_threads(KeyProbe probe);
  void run_emitter();
  void run_watchdog(KeyProbe probe);
  void wake_watchdog();
  [[nodiscard]] EventSink sink() const;

  core::ClockPtr clock_;
  VoiceKeyState state_;

  std::mutex toggle_mutex_;
  std::array<std::optional<core::Clock::time_point>, kToggleCount> last_toggle_down_;  // guarded by toggle_mutex_

  mutable std::mutex sink_mutex_;
  EventSink sink_;  // guarded by sink_mutex_

  std::mutex status_mutex_;
  std::optional<GlobalKeysStatus> status_;  // guarded by status_mutex_

  std::once_flag start_once_;
  std::optional<core::Expected<void, std::string>> start_result_;

  std::atomic<bool> channel_open_{false};
  std::mutex channel_mutex_;
  std::condition_variable channel_ready_;
  std::deque<VoiceKeyEvent> channel_;  // guarded by channel_mutex_

  std::atomic<bool> has_watchdog_{false};
  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_wake_;
  bool watchdog_token_ = false;  // guarded by watchdog_mutex_
};

// The process's engine.
[[nodiscard]] VoiceKeys& voice_keys();

} // namespace vorn::global_keys
