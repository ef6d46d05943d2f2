#include "app/command_registry.h"

#include "app/commands.h"
#include "crash_report/commands.h"
#include "denoise/maxine_runtime/commands.h"
#include "denoise/native_denoise/commands.h"
#include "desktop/clipboard_commands.h"
#include "desktop/commands.h"
#include "desktop/global_keys/commands.h"
#include "general/commands.h"
#include "local_services/commands.h"
#include "media/linux_share_audio/commands.h"
#include "media/native_video/commands.h"
#include "media/native_camera/commands.h"
#include "media/native_operation_broadcast/commands.h"
#include "media_publish/commands.h"
#include "media_windows/fetch_commands.h"
#include <vorn/shell/assets.h>
#include "memtrack/commands.h"
#include "media_windows/commands.h"
#include "mini_browser/commands.h"
#include "peerweave/account/commands.h"
#include "peerweave/account/secret_names.h"
#include "peerweave/account/secret_commands.h"
#include "peerweave/calls/seams.h"
#include "peerweave/card_relay/commands.h"
#include "peerweave/direct/commands.h"
#include "peerweave/direct/seams.h"
#include "peerweave/holder/commands.h"
#include "peerweave/mailbox_relay/commands.h"
#include "peerweave/direct_lan/commands.h"
#include "peerweave/direct_links/commands.h"
#include "peerweave/calls/call_media/commands.h"
#include "peerweave/friend_relay/commands.h"
#include "peerweave/tor/commands.h"
#include "peerweave/tor/onion_service.h"
#include "peerweave/update_guard/commands.h"
#include "update/commands.h"
#include "voice/attenuation/commands.h"
#include "voice/commands.h"
#include "voice/native_voice/commands.h"

namespace vorn {

namespace {

[[nodiscard]] PeerweaveTorCommandDeps tor_command_deps(const CommandDeps& deps,
                                                       const std::shared_ptr<peerweave::HolderSlot>& holder) {
  PeerweaveTorCommandDeps tor;
  tor.runtime = deps.runtime;
  tor.layer = deps.tor_layer;
  if (!tor.layer && deps.runtime != nullptr) {
    tor.layer = make_process_tor_layer(*deps.runtime, deps.app_data_dir, [holder] { holder->stop_onion_holder(); });
  }
  tor.load_onion_seed = [runtime = deps.runtime, app_data_dir = deps.app_data_dir, keychain = deps.keychain](
                            std::string account_id, std::string name,
                            bool regenerate) -> boost::asio::awaitable<peerweave::TorExpected<peerweave::SecretSeed>> {
    SecretCommandContext context;
    context.runtime = runtime;
    context.secrets.data_dir = [app_data_dir]() -> core::DirResult {
      if (!app_data_dir) return core::unexpected(std::string("No app data folder"));
      return app_data_dir();
    };
    context.secrets.keychain = keychain;
    context.secrets.unix_seconds = system_unix_seconds;
    auto pending_key = run_secret_task(context, std::move(account_id), std::move(name), regenerate);
    auto key = co_await std::move(pending_key);
    if (!key) co_return core::unexpected(std::move(key).error());
    co_return key.value().bytes();
  };
  // The private-call transport registers its receiver on the listener; until
  // then streams to port 4443 are dropped unaccepted.
  if (tor.layer) {
    tor.start_onion_service = peerweave::onion_service_starter(*tor.layer,
                                                               std::make_shared<peerweave::PrivateCallListener>());
  }
  return tor;
}

} // namespace

core::Expected<void, std::string> register_command_bodies(CommandBodies& bodies, const CommandDeps& deps) {
  auto holder_slot = deps.holder_slot ? deps.holder_slot : std::make_shared<peerweave::HolderSlot>();
  const auto tor = tor_command_deps(deps, holder_slot);
  PeerweaveHolderCommandDeps holder{tor.layer, holder_slot, deps.runtime, tor.load_onion_seed};
  PeerweaveAccountCommandDeps account{deps.app_data_dir, deps.runtime, deps.keychain};
  if (tor.layer) {
    account.stop_account_tor = [layer = tor.layer](const std::string& account_id) {
      layer->stop_account_tor(account_id);
    };
  }
  account.reset_account_links = [](const std::optional<std::string>& account_id) {
    reset_account_links(account_id ? std::optional<std::string_view>(*account_id) : std::nullopt);
  };
  account.close_all_call_media = [] { close_all_call_media(); };
  peerweave::RelaySocketDeps relays;
  if (deps.runtime != nullptr) relays = peerweave::process_relay_socket_deps(*deps.runtime, tor.layer);
  const core::Expected<void, std::string> steps[] = {
      register_app_commands(bodies, AppCommandDeps{deps.app_data_dir, deps.frame_store, deps.app}),
      register_crash_report_commands(bodies, CrashCommandDeps{deps.runtime, deps.app}),
      register_memtrack_commands(bodies, MemtrackCommandDeps{}),
      register_general_commands(bodies, GeneralCommandDeps{deps.app_data_dir, deps.runtime, deps.env, deps.roots,
                                                           deps.proc_root, deps.download_scope,
                                                           deps.download_allow_file, deps.app, deps.make_notifier}),
      register_peerweave_account_commands(bodies, account),
      register_peerweave_tor_commands(bodies, tor),
      register_peerweave_holder_commands(bodies, holder),
      register_peerweave_card_relay_commands(bodies, PeerweaveCardRelayCommandDeps{relays}),
      register_peerweave_mailbox_relay_commands(bodies, PeerweaveMailboxRelayCommandDeps{relays}),
      register_peerweave_direct_commands(bodies, PeerweaveDirectCommandDeps{}),
      register_peerweave_direct_lan_commands(bodies, PeerweaveDirectLanCommandDeps{deps.runtime}),
      register_peerweave_direct_link_commands(
          bodies, PeerweaveDirectLinkCommandDeps{deps.runtime, deps.app_data_dir, deps.keychain, deps.app}),
      register_peerweave_call_media_commands(
          bodies, PeerweaveCallMediaCommandDeps{deps.runtime, deps.app_data_dir, deps.keychain, deps.call_media_kit}),
      register_peerweave_friend_relay_commands(bodies,
                                               PeerweaveFriendRelayCommandDeps{deps.runtime, deps.app_data_dir, nullptr}),
      register_desktop_commands(
          bodies, DesktopCommandDeps{std::make_shared<CredentialStore>(
                      deps.app_data_dir,
                      deps.keychain ? deps.keychain : make_system_keychain(std::string(kKeychainService))),
                                             deps.app, deps.runtime}),
      register_voice_commands(bodies,
                              VoiceCommandDeps{deps.runtime, audio::alsa_host(), session_clip_player(deps.app)}),
      register_native_voice_commands(bodies, NativeVoiceCommandDeps{deps.runtime, deps.app}),
      register_attenuation_commands(bodies, AttenuationCommandDeps{deps.app_data_dir, deps.runtime}),
      register_native_denoise_commands(bodies, NativeDenoiseCommandDeps{deps.runtime, deps.app, {}}),
      register_update_guard_commands(bodies, UpdateGuardCommandDeps{deps.runtime, deps.app}),
      register_update_commands(bodies, UpdateCommandDeps{deps.runtime, deps.app, {}}),
      register_global_keys_commands(bodies, GlobalKeysCommandDeps{deps.app, nullptr}),
      register_clipboard_commands(
          bodies, ClipboardCommandDeps{make_shell_clipboard_host(deps.app), nullptr, deps.runtime,
                                       [dir = deps.app_data_dir]() -> std::vector<std::filesystem::path> {
                                         auto data = dir ? dir() : core::DirResult(core::unexpected(std::string()));
                                         if (!data) return {};
                                         return {*data / "session-store-v1"};
                                       }}),
      register_media_publish_commands(bodies, MediaPublishCommandDeps{}),
      // The voice session does not hand its camera state out yet: the list
      // works, start and stop see no session.
      register_native_camera_commands(bodies, NativeCameraCommandDeps{deps.runtime, {}, {}, {}}),
      // Likewise the broadcast: without the voice session's side, connect
      // finds no session and stop has nothing to stop.
      register_operation_broadcast_commands(bodies, OperationBroadcastCommandDeps{deps.runtime}),
      register_local_services_commands(bodies, LocalServicesCommandDeps{deps.runtime, deps.app}),
      register_maxine_runtime_commands(bodies, MaxineRuntimeCommandDeps{deps.app_data_dir, deps.runtime, deps.app}),
      register_linux_share_audio_commands(bodies, LinuxShareAudioCommandDeps{deps.runtime, nullptr, {}}),
      // The voice session hands its share state and room to `lookup` once it holds them.
      register_native_video_commands(bodies, NativeVideoCommandDeps{deps.runtime, nullptr, nullptr, nullptr}),
      register_mini_browser_commands(bodies, MiniBrowserCommandDeps{deps.app}),
      register_media_windows_commands(bodies, MediaWindowsCommandDeps{deps.app}),
      register_media_windows_fetch_commands(bodies, MediaWindowsFetchCommandDeps{deps.runtime, {}, EmbedHostOptions{.app_origin = std::string(shell::kAppOrigin)}}),
  };
  for (const auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

} // namespace vorn
