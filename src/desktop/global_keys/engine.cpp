#include "desktop/global_keys/engine.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace vorn::global_keys {

namespace {

constexpr auto kWatchdogPoll = std::chrono::milliseconds(50);
constexpr std::uint8_t kMissesToRelease = 4;

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

void set_trigger(VoiceKeyTriggers& triggers, const std::string& id, const std::optional<std::string>& text) {
  if (id == "push-to-talk") triggers.ptt = text;
  else if (id == "toggle-mute") triggers.mute = text;
  else if (id == "toggle-deafen") triggers.deafen = text;
  else if (id == "toggle-screen-share") triggers.screen_share = text;
}

PortalKeysStatus& ensure_portal(GlobalKeysStatus& status) {
  if (!status.portal) status.portal = PortalKeysStatus{};
  return *status.portal;
}

GlobalKeysStatus initial_status() {
  GlobalKeysStatus status;
  if (desktop_session_kind()) {
    status.backend = "portal";
    status.portal = PortalKeysStatus{};
  } else {
    status.backend = "x11";
  }
  return status;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

} // namespace

std::optional<std::string_view> toggle_action_name(std::uint32_t index) {
  switch (index) {
    case 0: return "mute";
    case 1: return "deafen";
    case 2: return "screenShare";
    default: return std::nullopt;
  }
}

nlohmann::ordered_json to_json(const GlobalKeysStatus& status) {
  nlohmann::ordered_json out;
  out["backend"] = status.backend;
  out["access"] = status.access;
  if (!status.portal) {
    out["portal"] = nullptr;
    return out;
  }
  const auto& portal = *status.portal;
  nlohmann::ordered_json triggers;
  triggers["ptt"] = optional_text(portal.triggers.ptt);
  triggers["mute"] = optional_text(portal.triggers.mute);
  triggers["deafen"] = optional_text(portal.triggers.deafen);
  triggers["screenShare"] = optional_text(portal.triggers.screen_share);
  out["portal"] = {{"state", portal.state}, {"canConfigure", portal.can_configure}, {"triggers", triggers}};
  return out;
}

bool desktop_session_kind() {
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland != '\0') return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && std::string_view(type) == "wayland";
}

std::optional<std::pair<std::string_view, nlohmann::ordered_json>> VoiceKeyEmitter::handle(
    const VoiceKeyEvent& event) {
  switch (event.kind) {
    case VoiceKeyEvent::Kind::press: {
      pressed_at_ = clock_->now();
      nlohmann::ordered_json payload;
      payload["source"] = event.source;
      return std::pair{kPressEvent, std::move(payload)};
    }
    case VoiceKeyEvent::Kind::release: {
      std::uint64_t held_ms = 0;
      if (pressed_at_) {
        const auto held = clock_->now() - *pressed_at_;
        held_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
      }
      pressed_at_.reset();
      nlohmann::ordered_json payload;
      payload["source"] = event.source;
      payload["held_ms"] = held_ms;
      return std::pair{kReleaseEvent, std::move(payload)};
    }
    case VoiceKeyEvent::Kind::toggle: {
      auto name = toggle_action_name(event.action);
      if (!name) return std::nullopt;
      nlohmann::ordered_json payload;
      payload["action"] = *name;
      payload["source"] = event.source;
      payload["generation"] = event.generation;
      return std::pair{kToggleEvent, std::move(payload)};
    }
  }
  return std::nullopt;
}

bool WatchdogPass::poll(VoiceKeyState& state, const KeyProbe& probe) {
  const std::uint32_t held = state.ptt_held.load();
  std::uint32_t marked = 0;
  for (std::size_t i = 0; i < kPttSlots; ++i) {
    const std::uint32_t bit = 1u << i;
    if ((held & bit) == 0) {
      misses_[i] = 0;
      continue;
    }
    const std::uint32_t key = state.ptt_keys[i].load();
    if (key == 0) {
      marked |= bit;
      continue;
    }
    switch (probe(key)) {
      case kProbeDown:
        state.ptt_confirmed.fetch_or(bit);
        misses_[i] = 0;
        break;
      case kProbeUp:
        if ((state.ptt_confirmed.load() & bit) == 0) {
          misses_[i] = 0;
        } else if (++misses_[i] >= kMissesToRelease) {
          marked |= bit;
          misses_[i] = 0;
        }
        break;
      default:
        misses_[i] = 0;
        break;
    }
  }
  if (marked == 0) return false;
  state.ptt_confirmed.fetch_and(~marked);
  std::uint32_t before = state.ptt_held.load();
  while (!state.ptt_held.compare_exchange_weak(before, before & ~marked)) {
  }
  return before != 0 && (before & ~marked) == 0;
}

VoiceKeys::VoiceKeys(core::ClockPtr clock)
    : clock_(clock ? std::move(clock) : std::make_shared<core::SteadyClock>()) {}

void VoiceKeys::remember_sink(EventSink sink) {
  std::lock_guard lock(sink_mutex_);
  if (!sink_) sink_ = std::move(sink);
}

EventSink VoiceKeys::sink() const {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

core::Expected<void, std::string> VoiceKeys::ensure_threads(KeyProbe probe) {
  try {
    std::call_once(start_once_, [&] { start_threads(std::move(probe)); });
  } catch (...) {
  }
  if (!start_result_) return core::unexpected(std::string("voice keys failed to start"));
  return *start_result_;
}

void VoiceKeys::start_threads(KeyProbe probe) {
  channel_open_.store(true);
  try {
    std::thread([this] {
      name_thread("vorn-voice-keys-emit");
      run_emitter();
    }).detach();
  } catch (const std::system_error& error) {
    channel_open_.store(false);
    start_result_ = core::unexpected("could not start the voice key emitter: " + std::string(error.what()));
    return;
  }
  if (probe) {
    try {
      std::thread([this, probe = std::move(probe)] {
        name_thread("vorn-voice-keys-watchdog");
        run_watchdog(probe);
      }).detach();
      has_watchdog_.store(true);
    } catch (const std::system_error& error) {
      start_result_ = core::unexpected("could not start the voice key watchdog: " + std::string(error.what()));
      return;
    }
  }
  start_result_ = core::Expected<void, std::string>{};
}

void VoiceKeys::send_event(const VoiceKeyEvent& event) {
  if (!channel_open_.load()) return;
  {
    std::lock_guard lock(channel_mutex_);
    channel_.push_back(event);
  }
  channel_ready_.notify_one();
}

void VoiceKeys::run_emitter() {
  VoiceKeyEmitter emitter(clock_);
  while (true) {
    VoiceKeyEvent event;
    {
      std::unique_lock lock(channel_mutex_);
      channel_ready_.wait(lock, [&] { return !channel_.empty(); });
      event = channel_.front();
      channel_.pop_front();
    }
    auto published = emitter.handle(event);
    if (!published) continue;
    if (auto to = sink()) to(published->first, published->second);
  }
}

void VoiceKeys::wake_watchdog() {
  if (!has_watchdog_.load()) return;
  {
    std::lock_guard lock(watchdog_mutex_);
    watchdog_token_ = true;
  }
  watchdog_wake_.notify_one();
}

void VoiceKeys::run_watchdog(KeyProbe probe) {
  WatchdogPass pass;
  while (true) {
    {
      std::unique_lock lock(watchdog_mutex_);
      watchdog_wake_.wait(lock, [&] { return watchdog_token_ || (state_.ptt_held.load() & ~kPortalPttBit) != 0; });
      watchdog_token_ = false;
    }
    pass.reset();
    while ((state_.ptt_held.load() & ~kPortalPttBit) != 0) {
      // Sleeps the whole 50 ms even when woken early.
      const auto deadline = std::chrono::steady_clock::now() + kWatchdogPoll;
      while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
      if (pass.poll(state_, probe)) send_event({VoiceKeyEvent::Kind::release, 0, 0, "watchdog"});
    }
  }
}

void VoiceKeys::set_ptt_key_state(std::uint32_t bits, bool down, std::string_view source) {
  if (down) {
    const std::uint32_t before = state_.ptt_held.fetch_or(bits);
    if (before == 0) send_event({VoiceKeyEvent::Kind::press, 0, 0, source});
    if ((before & bits) == 0) wake_watchdog();
    return;
  }
  state_.ptt_confirmed.fetch_and(~bits);
  const std::uint32_t before = state_.ptt_held.fetch_and(~bits);
  if (before == bits && before != 0) send_event({VoiceKeyEvent::Kind::release, 0, 0, source});
}

void VoiceKeys::send_portal_toggle(std::uint32_t index, std::string_view source) {
  if (index >= kToggleCount) return;
  const std::uint64_t generation = state_.toggle_generation.load();
  if (generation == 0 || state_.toggle_keys[index].load() == 0) return;
  if (state_.toggle_generation.load() != generation) return;
  send_event({VoiceKeyEvent::Kind::toggle, index, generation, source});
}

void VoiceKeys::portal_toggle_activation(std::uint32_t index, bool activated, std::string_view source) {
  constexpr auto kToggleRepeat = std::chrono::milliseconds(1500);
  if (index >= kToggleCount) return;
  bool counts = false;
  {
    std::lock_guard lock(toggle_mutex_);
    auto& last = last_toggle_down_[index];
    if (!activated) {
      last.reset();
      return;
    }
    const auto now = clock_->now();
    counts = !last || now - *last >= kToggleRepeat;
    last = now;
  }
  if (counts) send_portal_toggle(index, source);
}

void VoiceKeys::clear_ptt() {
  state_.ptt_confirmed.store(0);
  if (state_.ptt_held.exchange(0) != 0) send_event({VoiceKeyEvent::Kind::release, 0, 0, "rebind"});
  for (auto& key : state_.ptt_keys) key.store(0);
}

void VoiceKeys::update_status(const std::function<void(GlobalKeysStatus&)>& change) {
  GlobalKeysStatus after;
  bool changed = false;
  {
    std::lock_guard lock(status_mutex_);
    if (!status_) status_ = initial_status();
    const GlobalKeysStatus before = *status_;
    change(*status_);
    changed = !(before == *status_);
    after = *status_;
  }
  if (!changed) return;
  if (auto to = sink()) to(kStatusEvent, to_json(after));
}

GlobalKeysStatus VoiceKeys::status() {
  std::lock_guard lock(status_mutex_);
  if (!status_) status_ = initial_status();
  return *status_;
}

void VoiceKeys::status_portal_ready(std::uint32_t version) {
  update_status([version](GlobalKeysStatus& s) {
    s.backend = "portal";
    auto& portal = ensure_portal(s);
    portal.state = "idle";
    portal.can_configure = version >= 2;
  });
}

void VoiceKeys::status_binding() {
  update_status([](GlobalKeysStatus& s) { ensure_portal(s).state = "binding"; });
}

void VoiceKeys::status_bound(const TriggerList& list) {
  update_status([&list](GlobalKeysStatus& s) {
    auto& portal = ensure_portal(s);
    portal.triggers = {};
    for (const auto& [id, text] : list) set_trigger(portal.triggers, id, text);
    portal.state = "bound";
  });
}

void VoiceKeys::status_declined() {
  update_status([](GlobalKeysStatus& s) { ensure_portal(s).state = "declined"; });
}

void VoiceKeys::status_failed() {
  update_status([](GlobalKeysStatus& s) { ensure_portal(s).state = "failed"; });
}

void VoiceKeys::status_idle() {
  update_status([](GlobalKeysStatus& s) {
    auto& portal = ensure_portal(s);
    portal.triggers = {};
    portal.state = "idle";
  });
}

void VoiceKeys::status_triggers_changed(const TriggerList& list) {
  update_status([&list](GlobalKeysStatus& s) {
    if (!s.portal) return;
    for (const auto& [id, text] : list) set_trigger(s.portal->triggers, id, text);
  });
}

void VoiceKeys::status_no_portal() {
  update_status([](GlobalKeysStatus& s) {
    s.backend = "none";
    s.portal.reset();
  });
}

void VoiceKeys::status_x11_ready() {
  update_status([](GlobalKeysStatus& s) { s.backend = "x11"; });
}

void VoiceKeys::status_x11_failed() {
  update_status([](GlobalKeysStatus& s) { s.backend = "none"; });
}

VoiceKeys& voice_keys() {
  // Lives for the whole process: its threads never end.
  static VoiceKeys* const engine = new VoiceKeys();
  return *engine;
}

} // namespace vorn::global_keys
