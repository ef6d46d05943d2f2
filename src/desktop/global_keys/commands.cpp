#include "desktop/global_keys/commands.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "desktop/global_keys/hotkey_names.h"
#include "desktop/global_keys/portal.h"
#include "desktop/global_keys/x11_reader.h"

namespace vorn {

namespace {

using Deps = GlobalKeysCommandDeps;
using Inv = CommandInvocation;
using Done = core::Expected<void, std::string>;
using namespace global_keys;

constexpr std::string_view kNoUsableKeys = "no usable push-to-talk keys";
constexpr std::string_view kDistinctKeys = "each voice hotkey must use a different key";
constexpr std::string_view kSetInVorn = "shortcuts are set in Vorn on this platform";

void remember_app_handle(const Deps& d) {
  if (d.sink) return voice_keys().remember_sink(d.sink);
  auto app = app_of(d.app);
  if (!app) return;
  voice_keys().remember_sink(shell_voice_key_sink(*app));
}

std::optional<std::uint32_t> keycode_with_mouse(std::string_view name) {
  if (name == "Mouse4") return kMouse4Keycode;
  if (name == "Mouse5") return kMouse5Keycode;
  return x11_keycode_for_code(name);
}

PortalBinding portal_binding_for(const std::optional<std::string>& hotkey) {
  if (!hotkey) return {};
  return {true, portal_trigger_for_hotkey(*hotkey)};
}

Done ptt_bind_body(const Deps& d, const Inv&, nlohmann::json codes) {
  remember_app_handle(d);
  auto& keys = voice_keys();
  if (codes.empty()) return core::unexpected(std::string(kNoUsableKeys));
  if (desktop_session_kind()) {
    if (auto threads = keys.ensure_threads(nullptr); !threads) return threads;
    const auto first = codes.front().get<std::string>();
    if (auto queued = queue_portal_request(PortalPttBinding{{true, portal_trigger_for_hotkey(first)}}); !queued) {
      return queued;
    }
    keys.clear_ptt();
    return {};
  }
  std::vector<std::uint32_t> collected;
  for (std::size_t i = 0; i < codes.size() && i < kPttSlots; ++i) {
    const auto code = codes[i].get<std::string>();
    auto keycode = keycode_with_mouse(code);
    if (!keycode) return core::unexpected("unsupported push-to-talk key: " + code);
    if (std::find(collected.begin(), collected.end(), *keycode) == collected.end()) collected.push_back(*keycode);
  }
  if (auto started = x11_key_reader().rebind(); !started) return started;
  keys.clear_ptt();
  auto& state = keys.state();
  for (std::size_t i = 0; i < kPttSlots; ++i) state.ptt_keys[i].store(i < collected.size() ? collected[i] : 0);
  x11_key_reader().refresh_event_mask();
  return {};
}

std::nullptr_t ptt_unbind_body(const Deps&, const Inv&) {
  if (desktop_session_kind()) queue_portal_request_if_running(PortalPttBinding{});
  voice_keys().clear_ptt();
  x11_key_reader().refresh_event_mask();
  return nullptr;
}

void clear_toggles(VoiceKeyState& state) {
  state.toggle_generation.store(0);
  state.toggle_down.store(0);
  for (auto& m : state.toggle_modifiers) m.store(0);
}

core::Expected<nlohmann::ordered_json, std::string> voice_hotkeys_bind_body(
    const Deps& d, const Inv&, std::optional<std::string> mute, std::optional<std::string> deafen,
    std::optional<std::string> screen_share, std::optional<std::uint64_t> generation_arg) {
  remember_app_handle(d);
  auto& keys = voice_keys();
  auto& state = keys.state();
  const std::array<const std::optional<std::string>*, 3> hotkeys = {&mute, &deafen, &screen_share};
  const bool any = mute || deafen || screen_share;
  const std::uint64_t generation = std::max<std::uint64_t>(generation_arg.value_or(1), 1);

  if (desktop_session_kind()) {
    PortalToggleBindings bindings;
    for (std::size_t i = 0; i < kToggleCount; ++i) bindings.bindings[i] = portal_binding_for(*hotkeys[i]);
    if (any) {
      if (auto threads = keys.ensure_threads(nullptr); !threads) return core::unexpected(threads.error());
    }
    if (auto queued = queue_portal_request(bindings); !queued) return core::unexpected(queued.error());
    clear_toggles(state);
    for (std::uint32_t i = 0; i < kToggleCount; ++i) state.toggle_keys[i].store(*hotkeys[i] ? kPortalToggleKey + i : 0);
    if (any) state.toggle_generation.store(generation);
    return nlohmann::ordered_json{{"sharedWithWindow", true}};
  }

  std::array<std::uint32_t, kToggleCount> keycodes{};
  std::array<std::uint32_t, kToggleCount> modifiers{};
  for (std::size_t i = 0; i < kToggleCount; ++i) {
    if (!*hotkeys[i]) continue;
    const std::string& text = **hotkeys[i];
    auto parsed = parse_hotkey(text);
    std::optional<std::uint32_t> keycode = parsed ? keycode_with_mouse(parsed->key) : std::nullopt;
    if (!keycode) return core::unexpected("unsupported voice hotkey: " + text);
    for (std::size_t j = 0; j < i; ++j) {
      if (*hotkeys[j] && keycodes[j] == *keycode) return core::unexpected(std::string(kDistinctKeys));
    }
    keycodes[i] = *keycode;
    modifiers[i] = parsed->modifiers;
  }
  if (any) {
    if (auto started = x11_key_reader().rebind(); !started) return core::unexpected(started.error());
  }
  clear_toggles(state);
  for (std::size_t i = 0; i < kToggleCount; ++i) {
    state.toggle_modifiers[i].store(modifiers[i]);
    state.toggle_keys[i].store(keycodes[i]);
  }
  if (any) state.toggle_generation.store(generation);
  x11_key_reader().refresh_event_mask();
  return nlohmann::ordered_json{{"sharedWithWindow", false}};
}

std::nullptr_t voice_hotkeys_unbind_body(const Deps&, const Inv&) {
  if (desktop_session_kind()) queue_portal_request_if_running(PortalToggleBindings{});
  auto& state = voice_keys().state();
  clear_toggles(state);
  for (auto& key : state.toggle_keys) key.store(0);
  x11_key_reader().refresh_event_mask();
  return nullptr;
}

nlohmann::ordered_json global_keys_status_body(const Deps& d, const Inv&) {
  remember_app_handle(d);
  if (desktop_session_kind()) start_portal_session();
  return to_json(voice_keys().status());
}

Done global_keys_configure_body(const Deps& d, const Inv&) {
  remember_app_handle(d);
  if (!desktop_session_kind()) return core::unexpected(std::string(kSetInVorn));
  return queue_portal_request(PortalConfigure{});
}

std::nullptr_t global_keys_set_labels_body(const Deps& d, const Inv&, std::string ptt, std::string mute,
                                           std::string deafen, std::string screen_share) {
  remember_app_handle(d);
  if (desktop_session_kind()) {
    (void)queue_portal_request(PortalLabels{std::move(ptt), std::move(mute), std::move(deafen),
                                            std::move(screen_share)});
  }
  return nullptr;
}

std::nullptr_t global_keys_request_access_body(const Deps& d, const Inv&, std::optional<bool>) {
  remember_app_handle(d);
  return nullptr;
}

} // namespace

global_keys::EventSink shell_voice_key_sink(shell::App app) {
  return [app = std::move(app)](std::string_view name, const nlohmann::ordered_json& payload) {
    (void)app.emit_ordered(name, payload);
  };
}

core::Expected<void, std::string> register_global_keys_commands(CommandBodies& bodies,
                                                                const GlobalKeysCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&ptt_bind_body>("ptt_bind", {"codes"})
      .row<&ptt_unbind_body>("ptt_unbind")
      .row<&voice_hotkeys_bind_body>("voice_hotkeys_bind", {"mute", "deafen", "screenShare", "generation"})
      .row<&voice_hotkeys_unbind_body>("voice_hotkeys_unbind")
      .row<&global_keys_status_body>("global_keys_status")
      .row<&global_keys_configure_body>("global_keys_configure")
      .row<&global_keys_set_labels_body>("global_keys_set_labels", {"ptt", "mute", "deafen", "screenShare"})
      .row<&global_keys_request_access_body>("global_keys_request_access", {"openSettings"});
  return bind.result();
}

} // namespace vorn
