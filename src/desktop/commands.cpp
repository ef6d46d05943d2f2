#include "desktop/commands.h"

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "desktop/launcher_badge.h"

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
      .row<&set_launcher_badge_body>("set_launcher_badge", {"count"});
  return bind.result();
}

} // namespace vorn
