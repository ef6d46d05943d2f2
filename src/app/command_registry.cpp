#include "app/command_registry.h"

#include "app/commands.h"
#include "crash_report/commands.h"
#include "denoise/maxine_runtime/commands.h"
#include "denoise/native_denoise/commands.h"
#include "desktop/clipboard_commands.h"
#include "desktop/commands.h"
#include "desktop/global_keys/commands.h"
#include "desktop/show_main_window.h"
#include "general/commands.h"
#include "local_services/commands.h"
#include "local_services/seams.h"
#include "media/linux_share_audio/commands.h"
#include "media/native_video/commands.h"
#include "media/native_video/watch_commands.h"
#include "media/native_camera/commands.h"
#include "media/native_operation_broadcast/commands.h"
#include "media/native_operation_broadcast/livekit_operation_room.h"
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
#include "peerweave/calls/private_transport/receiver.h"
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
#include "voice/native_voice/broadcast_voice.h"
#include "voice/native_voice/commands.h"
#include "voice/native_voice/manager.h"

namespace vorn {

namespace {

// The one private call stream transport of a Tor layer: the onion service's
// port-4443 listener and the calls' dials use it alike.
[[nodiscard]] std::shared_ptr<const peerweave::PrivateCallTransport> private_call_transport(
    const CommandDeps& deps, const std::shared_ptr<peerweave::TorLayer>& layer) {
  if (deps.runtime == nullptr || !layer) return nullptr;
  auto transport = std::make_shared<peerweave::PrivateCallTransport>();
  transport->layer = layer.get();
  transport->clock = &layer->clock();
  transport->executor = deps.runtime->executor();
  transport->open_stream = peerweave::tor_private_call_opener(*layer);
  transport->run_blocking = [runtime = deps.runtime](peerweave::LoopbackDial dial) {
    return runtime->run_blocking(std::move(dial));
  };
  return transport;
}

[[nodiscard]] PeerweaveTorCommandDeps tor_command_deps(
    const CommandDeps& deps, const std::shared_ptr<peerweave::HolderSlot>& holder,
    std::shared_ptr<const peerweave::PrivateCallTransport>& private_calls) {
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
  // Streams to port 4443 go to the private-call transport the calls share.
  if (tor.layer) {
    auto listener = std::make_shared<peerweave::PrivateCallListener>();
    private_calls = private_call_transport(deps, tor.layer);
    if (auto transport = private_calls) {
      listener->set_receiver([transport, layer = tor.layer](const peerweave::TorRuntimePtr& runtime,
                                                            tor_client::IncomingStream request,
                                                            peerweave::TlsConfigPtr server) {
        peerweave::private_call_listener(*transport, runtime, std::move(request), std::move(server));
      });
    }
    tor.start_onion_service = peerweave::onion_service_starter(*tor.layer, std::move(listener));
  }
  return tor;
}

// The application's managed voice manager, once the shell is up.
[[nodiscard]] std::function<NativeVoiceManager*()> voice_manager(std::shared_ptr<AppHandleSlot> app) {
  return [app = std::move(app)]() -> NativeVoiceManager* {
    auto running = app_of(app);
    return running ? running->try_state<NativeVoiceManager>() : nullptr;
  };
}

[[nodiscard]] OperationBroadcastCommandDeps broadcast_deps(const CommandDeps& deps) {
  OperationBroadcastCommandDeps broadcast{deps.runtime};
  broadcast.voice = voice_broadcast_side(voice_manager(deps.app));
  if (deps.runtime != nullptr) broadcast.connect = operation_broadcast::livekit_operation_connector(*deps.runtime);
  broadcast.emit = [app = deps.app](std::string_view name, const nlohmann::json& payload) {
    if (auto running = app_of(app)) (void)running->emit(name, payload);
  };
  return broadcast;
}

// The live voice session's video side, from the application's managed voice manager.
[[nodiscard]] std::function<std::optional<VideoSessionHandles>(std::uint64_t)> voice_video_sessions(
    std::shared_ptr<AppHandleSlot> app) {
  return [manager_of = voice_manager(std::move(app))](std::uint64_t generation) -> std::optional<VideoSessionHandles> {
    auto* manager = manager_of();
    if (manager == nullptr) return std::nullopt;
    return manager->session_for_video(generation);
  };
}

[[nodiscard]] VideoSessionLookup screen_sessions(std::function<std::optional<VideoSessionHandles>(std::uint64_t)> find) {
  return [find = std::move(find)](std::uint64_t generation) -> std::optional<VideoSession> {
    auto session = find(generation);
    if (!session) return std::nullopt;
    return VideoSession{session->video->share, session->video->screen_room};
  };
}

[[nodiscard]] CameraSessionLookup camera_sessions(std::function<std::optional<VideoSessionHandles>(std::uint64_t)> find) {
  return [find = std::move(find)](std::uint64_t generation) -> std::optional<CameraSession> {
    auto session = find(generation);
    if (!session) return std::nullopt;
    return CameraSession{session->video->camera, session->video->camera_room};
  };
}

// The voice session's remote video, with its share state for "self" and its
// camera for "self-camera" and the snapshot's camera failure.
[[nodiscard]] WatchSessionLookup remote_video_lookup(std::shared_ptr<AppHandleSlot> slot) {
  return [manager_of = voice_manager(std::move(slot))](std::uint64_t generation) -> std::optional<WatchedSession> {
    auto* manager = manager_of();
    if (manager == nullptr) return std::nullopt;
    auto handles = manager->video_watch(generation);
    if (!handles) return std::nullopt;
    WatchedSession session;
    session.video = handles->video;
    session.room = handles->room;
    if (auto video = manager->session_for_video(generation)) {
      session.share = video->video->share;
      auto camera = video->video->camera;
      session.camera_preview = [camera]() -> std::optional<native_video::StoredFrame> {
        auto picture = native_camera::camera_preview(*camera);
        if (!picture) return std::nullopt;
        return native_video::StoredFrame{std::move(picture->frame), picture->timestamp_us, 0};
      };
      session.camera_failed = [camera] { return native_camera::camera_has_failed(*camera); };
    }
    session.set_media_listening = [manager, generation](native_video::MediaListening media) {
      manager->set_media_listening(generation, std::move(media));
    };
    return session;
  };
}

} // namespace

core::Expected<void, std::string> register_command_bodies(CommandBodies& bodies, const CommandDeps& deps) {
  auto holder_slot = deps.holder_slot ? deps.holder_slot : std::make_shared<peerweave::HolderSlot>();
  std::shared_ptr<const peerweave::PrivateCallTransport> private_calls;
  const auto tor = tor_command_deps(deps, holder_slot, private_calls);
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
          bodies, PeerweaveCallMediaCommandDeps{deps.runtime, deps.app_data_dir, deps.keychain, deps.call_media_kit,
                                                tor.layer, private_calls}),
      register_peerweave_friend_relay_commands(bodies,
                                               PeerweaveFriendRelayCommandDeps{deps.runtime, deps.app_data_dir, nullptr}),
      register_desktop_commands(
          bodies, DesktopCommandDeps{std::make_shared<CredentialStore>(
                      deps.app_data_dir,
                      deps.keychain ? deps.keychain : make_system_keychain(std::string(kKeychainService))),
                                             deps.app, deps.runtime}),
      register_voice_commands(bodies,
                              VoiceCommandDeps{deps.runtime, audio::alsa_host(), session_clip_player(deps.app),
                                               session_clip_stopper(deps.app)}),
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
      register_media_publish_commands(bodies, MediaPublishCommandDeps{deps.runtime, deps.app, nullptr, {}}),
      register_native_camera_commands(
          bodies, NativeCameraCommandDeps{deps.runtime, {}, deps.camera_io, camera_sessions(voice_video_sessions(deps.app))}),
      register_operation_broadcast_commands(bodies, broadcast_deps(deps)),
      register_local_services_commands(bodies, LocalServicesCommandDeps{deps.runtime, deps.app}),
      register_maxine_runtime_commands(bodies, MaxineRuntimeCommandDeps{deps.app_data_dir, deps.runtime, deps.app}),
      register_linux_share_audio_commands(bodies, LinuxShareAudioCommandDeps{deps.runtime, nullptr, {}}),
      register_native_video_commands(
          bodies, NativeVideoCommandDeps{deps.runtime, screen_sessions(voice_video_sessions(deps.app)), nullptr, nullptr,
                                         [slot = deps.app]() -> ObsIngestPtr {
                                           const auto app = app_of(slot);
                                           return app ? obs_ingest_of(*app) : nullptr;
                                         }}),
      register_remote_video_commands(bodies, RemoteVideoCommandDeps{deps.runtime, remote_video_lookup(deps.app)}),
      register_mini_browser_commands(bodies, MiniBrowserCommandDeps{deps.app}),
      register_media_windows_commands(bodies, MediaWindowsCommandDeps{deps.app, deps.runtime,
                                                                      [](const shell::App& app) { show_main_window(app); }}),
      register_media_windows_fetch_commands(bodies, MediaWindowsFetchCommandDeps{deps.runtime, {}, EmbedHostOptions{.app_origin = std::string(shell::kAppOrigin)}}),
  };
  for (const auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

} // namespace vorn
