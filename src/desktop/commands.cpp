#include "desktop/commands.h"

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "desktop/launcher_badge.h"
#include "desktop/show_main_window.h"
#include "desktop/tray.h"
#include "general/webview_management.h"

namespace vorn {

namespace {

using Deps = DesktopCommandDeps;
using Inv = CommandInvocation;

CredentialAnswer get_secure_refresh_token_body(const Deps& d, const Inv&) {
  return d.credentials->get_refresh_token();
}
CredentialDone set_secure_refresh_token_body(const Deps& d, const Inv&, std::string token) {
  return d.credentials->set_refresh_token(token);
}
CredentialDone clear_secure_refresh_token_body(const Deps& d, const Inv&) {
  return d.credentials->clear_refresh_token();
}

CredentialAnswer get_mnemonic_device_key_body(const Deps& d, const Inv& inv) {
  return d.credentials->get_mnemonic_device_key(calling_window_label(inv));
}
CredentialDone set_mnemonic_device_key_body(const Deps& d, const Inv& inv, std::string key) {
  return d.credentials->set_mnemonic_device_key(calling_window_label(inv), key);
}
CredentialDone clear_mnemonic_device_key_body(const Deps& d, const Inv& inv) {
  return d.credentials->clear_mnemonic_device_key(calling_window_label(inv));
}

CredentialAnswer get_apple_music_user_token_body(const Deps& d, const Inv&, std::string user_id) {
  return d.credentials->get_apple_music_user_token(user_id);
}
CredentialDone set_apple_music_user_token_body(const Deps& d, const Inv&, std::string user_id, std::string token) {
  return d.credentials->set_apple_music_user_token(user_id, token);
}
CredentialDone clear_apple_music_user_token_body(const Deps& d, const Inv&, std::string user_id) {
  return d.credentials->clear_apple_music_user_token(user_id);
}

core::Expected<std::string, std::string> get_or_init_token_mirror_key_body(const Deps& d, const Inv&,
                                                                           std::string candidate) {
  return d.credentials->get_or_init_token_mirror_key(candidate);
}

// After voice ends the hidden main webview may rest, unless something else keeps it live.
std::function<void(const shell::App&)> idle_check_of(const Deps& d) {
  return [runtime = d.runtime](const shell::App& app) {
    if (runtime == nullptr || tray_voice_active(app)) return;
    (void)schedule_idle_check(app, *runtime);
  };
}

std::nullptr_t tray_update_voice_body(const Deps& d, const Inv& inv, bool in_voice, bool muted, bool deafened,
                            std::optional<std::string> mic_state) {
  if (auto app = app_of(d.app)) {
    tray_update_voice(*app, calling_window_label(inv), in_voice, muted, deafened, mic_state, idle_check_of(d));
  }
  return nullptr;
}
std::nullptr_t tray_update_status_body(const Deps& d, const Inv& inv, std::string status) {
  if (auto app = app_of(d.app)) tray_update_status(*app, calling_window_label(inv), status);
  return nullptr;
}
std::nullptr_t tray_update_unread_body(const Deps& d, const Inv& inv, std::uint32_t count, std::optional<bool> channel_activity,
                             std::optional<std::uint32_t> badge_scale_percent) {
  if (auto app = app_of(d.app)) {
    tray_update_unread(*app, calling_window_label(inv), count, channel_activity, badge_scale_percent);
  }
  return nullptr;
}
std::nullptr_t set_app_icon_body(const Deps& d, const Inv& inv, std::string variant) {
  if (auto app = app_of(d.app)) set_app_icon(*app, calling_window_label(inv), variant);
  return nullptr;
}
std::nullptr_t restore_main_window_body(const Deps& d, const Inv&) {
  if (auto app = app_of(d.app)) show_main_window(*app);
  return nullptr;
}

core::Expected<void, std::string> set_launcher_badge_body(const Deps&, const Inv&, std::uint32_t count) {
  set_launcher_badge_count(count);
  return {};
}

} // namespace

core::Expected<void, std::string> register_desktop_commands(CommandBodies& bodies, const DesktopCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&get_secure_refresh_token_body>("get_secure_refresh_token")
      .row<&set_secure_refresh_token_body>("set_secure_refresh_token", {"token"})
      .row<&clear_secure_refresh_token_body>("clear_secure_refresh_token")
      .row<&get_mnemonic_device_key_body>("get_mnemonic_device_key")
      .row<&set_mnemonic_device_key_body>("set_mnemonic_device_key", {"key"})
      .row<&clear_mnemonic_device_key_body>("clear_mnemonic_device_key")
      .row<&get_apple_music_user_token_body>("get_apple_music_user_token", {"vornUserId"})
      .row<&set_apple_music_user_token_body>("set_apple_music_user_token", {"vornUserId", "token"})
      .row<&clear_apple_music_user_token_body>("clear_apple_music_user_token", {"vornUserId"})
      .row<&get_or_init_token_mirror_key_body>("get_or_init_token_mirror_key", {"candidate"})
      .row<&tray_update_voice_body>("tray_update_voice", {"inVoice", "muted", "deafened", "micState"})
      .row<&tray_update_status_body>("tray_update_status", {"status"})
      .row<&tray_update_unread_body>("tray_update_unread", {"count", "channelActivity", "badgeScalePercent"})
      .row<&set_app_icon_body>("set_app_icon", {"variant"})
      .row<&restore_main_window_body>("restore_main_window")
      .row<&set_launcher_badge_body>("set_launcher_badge", {"count"});
  return bind.result();
}

} // namespace vorn
