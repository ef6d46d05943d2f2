#pragma once

// The one declaration list of every application command the web interface
// can invoke. Dispatch (name lookup), argument binding, the "not available
// yet" answers and the access table are all driven from this list; nothing
// else names a command's parameters.
//
// Each row: name, routine kind, owning subsystem, parameters in binding order.
// Parameter notation (parsed once by command_signature):
//   key:type       keyed argument; types: str bool u8 u32 u64 f32 f64 json chan
//                  list<T> map<T> rec<Shape> choice<Shape>; a trailing "?" makes
//                  it optional; rec<?Name>/choice<?Name> is a structure whose
//                  fields its owning subsystem checks (bound as given)
//   key@app        the application handle
//   key@window     the calling window (keys "window" and "webview")
//   @webview       the calling web view itself, no key
//   @body          the invoke's request body as sent (raw bytes or JSON)
//   key@<State>    managed state: NativeVoiceManager, MediaPublisher,
//                  ObsIngest, NativeDenoiseManager, PendingPackage
//   ...            further keyed arguments that the owning subsystem binds
//                  itself until its parameters are declared here
// Constant data; any thread.

#include <array>
#include <cstddef>
#include <string_view>

#include "bridge/command_kinds.h"

namespace vorn {

struct CommandDecl {
  std::string_view name;
  RoutineKind kind;
  int owner;  // subsystem number that owns the body
  std::string_view params;
};

inline constexpr std::size_t kCommandCount = 267;

namespace command_decl_detail {
inline constexpr RoutineKind S = RoutineKind::synchronous;
inline constexpr RoutineKind B = RoutineKind::blocking;
inline constexpr RoutineKind C = RoutineKind::constant;
inline constexpr RoutineKind I = RoutineKind::inline_synchronous;
inline constexpr RoutineKind A = RoutineKind::asynchronous;
inline constexpr RoutineKind N = RoutineKind::no_argument_asynchronous;
} // namespace command_decl_detail

// clang-format off
inline constexpr std::array<CommandDecl, kCommandCount> kCommandDeclarations = [] {
  using namespace command_decl_detail;
  return std::array<CommandDecl, kCommandCount>{{
    // 1 Application start-up and shell
    {"get_launch_window_frame", B, 1, "app@app"},
    {"get_startup_prefs", B, 1, "app@app"},
    {"get_window_frame", B, 1, "app@app"},
    {"open_devtools", S, 1, "@webview"},
    {"persist_window_state", A, 1, "app@app"},
    {"set_devtools_access", S, 1, "app@app staff:bool"},
    {"set_startup_prefs", B, 1, "app@app prefs:rec<StartupPrefsPatch>"},
    {"set_window_frame", B, 1, "app@app frame:choice<WindowFrame>"},
    {"voice_update_rejoin_save", B, 1, "window@window snapshot:str?"},
    {"voice_update_rejoin_take", B, 1, "window@window"},
    // 4 Crash reports and diagnostics
    {"clear_exit_intent", B, 4, ""},
    {"collect_crash_report", A, 4, "app@app denoise@NativeDenoiseManager"},
    {"collect_diagnostics_report", B, 4, "app@app denoise@NativeDenoiseManager"},
    {"compact_shell_heaps", S, 4, ""},
    {"dismiss_crash_report", B, 4, ""},
    {"mark_exit_intent", B, 4, "kind:str"},
    {"previous_crash", B, 4, ""},
    {"shell_alloc_stats", S, 4, ""},
    {"shell_small_alloc_report", S, 4, ""},
    // 5 General commands
    {"add_blocked_app", B, 5, "app@app exeName:str displayName:str"},
    {"add_registered_app", B, 5, "app@app exeName:str displayName:str"},
    {"check_or_request_notification_permission", A, 5, "app@app request:bool"},
    {"close_orphan_shell_webviews", S, 5, "app@app denoise@NativeDenoiseManager"},
    {"desktop_installation_location", S, 5, ""},
    {"desktop_log", A, 5, "level:str message:str context:str?"},
    {"desktop_session_locked", C, 5, ""},
    {"detect_foreground_game", A, 5, ""},
    {"detect_gpu_capabilities", S, 5, ""},
    {"detect_performance_gpu_adapters", S, 5, ""},
    {"download_adopt_saved_folder", B, 5, "app@app path:str?"},
    {"download_approve_folder", B, 5, "app@app path:str"},
    {"download_default_directory", B, 5, "app@app"},
    {"download_save_bytes", A, 5, "app@app bytes:list<u8> fileName:str directory:str"},
    {"download_save_file", A, 5, "window@window app@app url:str fileName:str directory:str overwrite:bool retainLocalCopy:bool?"},
    {"get_idle_seconds", B, 5, ""},
    {"get_platform_info", B, 5, ""},
    {"get_running_games", A, 5, ""},
    {"get_system_stats", B, 5, ""},
    {"gpu_process_memory", N, 5, ""},
    {"linux_renderer_cpu", N, 5, ""},
    {"list_blocked_apps", B, 5, "app@app"},
    {"list_registered_apps", B, 5, "app@app"},
    {"mic_endpoint_diagnostics", A, 5, "windowMs:u32"},
    {"read_system_specs", N, 5, ""},
    {"read_system_stats", N, 5, ""},
    {"release_game_scan_cache", B, 5, ""},
    {"reload_main_webview_cmd", S, 5, "app@app"},
    {"remove_blocked_app", B, 5, "app@app exeName:str"},
    {"remove_registered_app", B, 5, "app@app exeName:str"},
    {"shell_diagnostics", B, 5, "app@app denoise@NativeDenoiseManager"},
    {"show_notification", A, 5, "app@app title:str body:str"},
    {"steam_is_installed", B, 5, ""},
    {"user_notification_state", S, 5, ""},
    {"user_notifications_suppressed", C, 5, ""},
    {"webview_memory_diagnostics", A, 5, ""},
    {"webview_memory_target_override", S, 5, "app@app mode:str"},
    {"webview_performance_sample", A, 5, "durationMs:u64"},
    // 7 Desktop integration
    {"clear_apple_music_user_token", B, 7, "vornUserId:str"},
    {"clear_mnemonic_device_key", B, 7, "window@window"},
    {"clear_secure_refresh_token", B, 7, "app@app"},
    {"clipboard_paste_contents", A, 7, "window@window primary:bool?"},
    {"clipboard_paste_file", A, 7, "window@window token:u32"},
    {"clipboard_paste_image", A, 7, "window@window"},
    {"get_apple_music_user_token", B, 7, "vornUserId:str"},
    {"get_mnemonic_device_key", B, 7, "window@window"},
    {"get_or_init_token_mirror_key", B, 7, "app@app candidate:str"},
    {"get_secure_refresh_token", B, 7, "app@app"},
    {"global_keys_configure", S, 7, "app@app"},
    {"global_keys_request_access", S, 7, "app@app openSettings:bool?"},
    {"global_keys_set_labels", S, 7, "app@app ptt:str mute:str deafen:str screenShare:str"},
    {"global_keys_status", S, 7, "app@app"},
    {"ptt_bind", S, 7, "app@app codes:list<str>"},
    {"ptt_unbind", S, 7, "app@app"},
    {"restore_main_window", S, 7, "app@app"},
    {"set_app_icon", S, 7, "app@app webview@window variant:str"},
    {"set_apple_music_user_token", B, 7, "vornUserId:str token:str"},
    {"set_launcher_badge", S, 7, "app@app count:u32"},
    {"set_mnemonic_device_key", B, 7, "window@window key:str"},
    {"set_secure_refresh_token", B, 7, "app@app token:str"},
    {"tray_update_status", S, 7, "app@app webview@window status:str"},
    {"tray_update_unread", S, 7, "app@app webview@window count:u32 channelActivity:bool? badgeScalePercent:u32?"},
    {"tray_update_voice", S, 7, "app@app webview@window inVoice:bool muted:bool deafened:bool micState:str?"},
    {"voice_hotkeys_bind", S, 7, "app@app mute:str? deafen:str? screenShare:str? generation:u64?"},
    {"voice_hotkeys_unbind", S, 7, "app@app"},
    {"write_clipboard_png", A, 7, "window@window @body"},
    {"write_clipboard_rich_text", A, 7, "window@window text:str html:str"},
    {"write_clipboard_text", A, 7, "window@window text:str"},
    // 8 Native voice engine
    {"attenuation_apps", A, 8, "app@app"},
    {"attenuation_capability", S, 8, ""},
    {"attenuation_configure", S, 8, "app@app config:rec<?Config>"},
    {"attenuation_end", S, 8, ""},
    {"attenuation_signal", S, 8, "speaking:bool"},
    {"native_voice_capability", S, 8, ""},
    {"native_voice_join", A, 8, "app@app state@NativeVoiceManager options:rec<?NativeVoiceJoinOptions>"},
    {"native_voice_leave", A, 8, "state@NativeVoiceManager generation:u64"},
    {"native_voice_list_devices", N, 8, ""},
    {"native_voice_play_clip", A, 8, "state@NativeVoiceManager @body"},
    {"native_voice_restart_audio", A, 8, "app@app state@NativeVoiceManager generation:u64"},
    {"native_voice_set_deafened", A, 8, "state@NativeVoiceManager deafened:bool generation:u64"},
    {"native_voice_set_devices", A, 8, "app@app state@NativeVoiceManager inputDevice:str? outputDevice:str? generation:u64"},
    {"native_voice_set_input_volume", S, 8, "state@NativeVoiceManager volume:f32 outputVolume:f32 outputSide:choice<OutputSide> generation:u64 balanceIncomingVoices:bool?"},
    {"native_voice_set_muted", A, 8, "state@NativeVoiceManager muted:bool generation:u64"},
    {"native_voice_set_recording_consent", A, 8, "state@NativeVoiceManager consents:map<str> declined:list<str>? generation:u64"},
    {"native_voice_set_separate_output", A, 8, "state@NativeVoiceManager allowed:bool generation:u64"},
    {"native_voice_set_stream_volume", S, 8, "state@NativeVoiceManager identity:str volume:f32 generation:u64"},
    {"native_voice_set_user_output", A, 8, "app@app state@NativeVoiceManager identity:str route:rec<?NativeOutputRoute>? generation:u64"},
    {"native_voice_set_user_volume", S, 8, "state@NativeVoiceManager identity:str volume:f32 generation:u64"},
    {"native_voice_status", S, 8, "state@NativeVoiceManager"},
    {"native_voice_stop_clips", S, 8, "state@NativeVoiceManager generation:u64 ids:list<u32>?"},
    {"set_input_gate_threshold", S, 8, "rms:f32"},
    {"set_vexilor_strength", S, 8, "strength:f32"},
    // 9 Noise suppression
    {"list_native_audio_input_devices", A, 9, "app@app"},
    {"maxine_probe", A, 9, "app@app"},
    {"maxine_runtime_install", A, 9, "app@app arch:str?"},
    {"maxine_runtime_repair", A, 9, "app@app"},
    {"maxine_runtime_status", S, 9, "app@app"},
    {"maxine_runtime_uninstall", S, 9, "app@app"},
    {"set_voice_fx", S, 9, "manager@NativeDenoiseManager params:rec<?VoiceFxRequest>?"},
    {"start_native_denoise", A, 9, "window@window app@app manager@NativeDenoiseManager ..."},
    {"stop_native_denoise", A, 9, "app@app manager@NativeDenoiseManager"},
    {"voice_fx_catalog", S, 9, ""},
    // 10 Screen and camera publishing
    {"list_capture_windows", S, 10, ""},
    {"media_publish_level", S, 10, "state@MediaPublisher"},
    {"media_publish_status", S, 10, "app@app state@MediaPublisher"},
    {"native_camera_devices", A, 10, "window@window"},
    {"native_camera_start", A, 10, "window@window state@NativeVoiceManager generation:u64 revision:u64 options:rec<?CameraOptions>"},
    {"native_camera_stop", A, 10, "window@window state@NativeVoiceManager generation:u64 revision:u64"},
    {"native_operation_activate", A, 10, "window@window state@NativeVoiceManager generation:u64 revision:u64"},
    {"native_operation_connect", A, 10, "app@app window@window state@NativeVoiceManager generation:u64 revision:u64 url:str token:str publishing:bool"},
    {"native_operation_stop", A, 10, "window@window state@NativeVoiceManager revision:u64 resumeMain:bool"},
    {"native_screen_audio_apps", A, 10, "window@window"},
    {"native_screen_sources", A, 10, "window@window state@NativeVoiceManager ..."},
    {"native_screen_start", A, 10, "window@window state@NativeVoiceManager generation:u64 revision:u64 options:rec<?ShareOptions>"},
    {"native_screen_stop", A, 10, "window@window state@NativeVoiceManager ..."},
    {"native_video_frame", A, 10, "window@window state@NativeVoiceManager generation:u64 sid:str width:u32 height:u32 rgba:bool refresh:bool"},
    {"native_video_snapshot", S, 10, "window@window state@NativeVoiceManager generation:u64"},
    {"native_video_watch", A, 10, "window@window state@NativeVoiceManager generation:u64 revision:u64 ids:list<str> paused:bool audioEnabled:bool visibleSid:str? media:rec<?MediaListening>?"},
    {"prepare_media_capture", A, 10, "app@app state@MediaPublisher mode:str audioTarget:str? requestId:str?"},
    {"start_media_publish", A, 10, "app@app window@window state@MediaPublisher mode:str windowId:u32 livekitUrl:str livekitToken:str youtubeId:str? requestId:str?"},
    {"stop_media_publish", A, 10, "app@app state@MediaPublisher requestId:str?"},
    // 11 Peerweave store and keys
    {"derive_keypair", S, 11, "window@window mnemonicWords:str"},
    {"generate_vorn_key", S, 11, "window@window"},
    {"peerweave_account_secret_backend", A, 11, "window@window kind:str accountId:str"},
    {"peerweave_account_secret_clear", A, 11, "window@window kind:str accountId:str"},
    {"peerweave_account_secret_delete", A, 11, "window@window kind:str accountId:str name:str"},
    {"peerweave_account_secret_get", A, 11, "window@window kind:str accountId:str name:str"},
    {"peerweave_account_secret_set", A, 11, "window@window kind:str accountId:str name:str value:str onlyIfAbsent:bool?"},
    {"peerweave_native_launch_id", S, 11, "window@window"},
    {"peerweave_store_claim", A, 11, "window@window kind:str accountId:str"},
    {"peerweave_store_erase", A, 11, "window@window app@app kind:str accountId:str"},
    {"peerweave_store_free_space", A, 11, "window@window app@app kind:str accountId:str"},
    {"peerweave_store_list", A, 11, "window@window app@app kind:str accountId:str prefix:str after:str? limit:u32"},
    {"peerweave_store_read", A, 11, "window@window app@app kind:str accountId:str path:str"},
    {"peerweave_store_read_together", A, 11, "window@window app@app kind:str accountId:str journal:str revision:str paths:list<str>"},
    {"peerweave_store_remove", A, 11, "window@window app@app kind:str accountId:str path:str epoch:u64"},
    {"peerweave_store_scan_together", A, 11, "window@window app@app kind:str accountId:str journal:str revision:str prefix:str after:str? limit:u32"},
    {"peerweave_store_write", A, 11, "window@window app@app @body"},
    // 12 Peerweave Tor layer
    {"peerweave_tor_addresses", S, 12, "window@window accountId:str"},
    {"peerweave_tor_close", S, 12, "window@window accountId:str socketId:str"},
    {"peerweave_tor_configure", A, 12, "window@window accountId:str deviceSigningKey:str torAuthPrivateKey:str friends:list<rec<?TorFriend>> listen:bool requireTorRelays:bool rotate:bool? onEvent:chan setupTimeoutMs:u64? privateCall:rec<?PrivateCallConfig>?"},
    {"peerweave_tor_holder_call", A, 12, "window@window accountId:str onion:str body:str"},
    {"peerweave_tor_holder_listen", A, 12, "window@window accountId:str onRequest:chan"},
    {"peerweave_tor_holder_prepare", A, 12, "window@window accountId:str"},
    {"peerweave_tor_holder_respond", S, 12, "window@window accountId:str requestId:str body:str"},
    {"peerweave_tor_holder_stop", S, 12, "window@window accountId:str"},
    {"peerweave_tor_hybrid_call_supported", I, 12, "window@window accountId:str"},
    {"peerweave_tor_open", A, 12, "window@window accountId:str socketId:str onion:str expectedTlsDeviceKey:str onEvent:chan onions:list<str>?"},
    {"peerweave_tor_prepare", A, 12, "window@window accountId:str"},
    {"peerweave_tor_private_call_supported", S, 12, "window@window accountId:str"},
    {"peerweave_tor_send", A, 12, "window@window accountId:str socketId:str packet:list<u8>"},
    {"peerweave_tor_stop", A, 12, "window@window accountId:str"},
    // 13 Peerweave direct links
    {"peerweave_direct_apply", A, 13, "window@window id:str answer:rec<?Description>"},
    {"peerweave_direct_begin", A, 13, "window@window accountId:str peerAccount:str peerDevice:str sessionId:str kind:choice<?Route> iceServers:list<rec<?IceService>> offer:rec<?Description>? mirror:rec<?MirrorScope>? events:chan"},
    {"peerweave_direct_candidates", A, 13, "window@window id:str batch:rec<?CandidateBatch>"},
    {"peerweave_direct_close", A, 13, "window@window id:str"},
    {"peerweave_direct_configure", S, 13, "window@window accountId:str localDeviceId:str mode:choice<?Mode> peers:list<rec<?AdmittedDevice>> lanPeers:list<rec<?LanDevice>>?"},
    {"peerweave_direct_endpoint", A, 13, "window@window accountId:str rotate:bool?"},
    {"peerweave_direct_lan_configure", A, 13, "window@window accountId:str registrations:list<rec<?Registration>> events:chan"},
    {"peerweave_direct_lan_send", A, 13, "window@window accountId:str tag:str bytes:list<u8>"},
    {"peerweave_direct_mirrors_configure", I, 13, "window@window accountId:str localDeviceId:str peers:list<rec<?AdmittedMirror>>"},
    {"peerweave_direct_send", A, 13, "window@window id:str bytes:list<u8>"},
    {"peerweave_direct_sign", A, 13, "window@window id:str proof:json"},
    // 14 Peerweave relays
    {"peerweave_card_relay_close", S, 14, "window@window socketId:str"},
    {"peerweave_card_relay_open", A, 14, "window@window socketId:str url:str onEvent:chan lifeline:bool? accountId:str? via:str?"},
    {"peerweave_card_relay_send", S, 14, "window@window socketId:str message:str"},
    {"peerweave_friend_relay_close", S, 14, "window@window accountId:str requestId:str"},
    {"peerweave_friend_relay_configure", A, 14, "window@window accountId:str enabled:bool maxBytesPerDay:u64 peers:list<rec<?RelayDevice>>"},
    {"peerweave_friend_relay_open", S, 14, "window@window accountId:str requestId:str devices:list<rec<?RelayDevice>> expiresAt:u64"},
    {"peerweave_mailbox_relay_close", S, 14, "window@window socketId:str"},
    {"peerweave_mailbox_relay_open", A, 14, "window@window socketId:str url:str onEvent:chan accountId:str? via:str? personal:bool?"},
    {"peerweave_mailbox_relay_send", A, 14, "window@window socketId:str message:str"},
    // 15 Peerweave calls
    {"peerweave_call_media_apply", A, 15, "window@window id:str accountId:str revision:u32? answer:rec<?Description>"},
    {"peerweave_call_media_audio_settings", A, 15, "window@window id:str accountId:str settings:rec<?PeerAudioSettings>"},
    {"peerweave_call_media_begin", A, 15, "window@window accountId:str peerAccount:str peerDevice:str callId:str directAllowed:bool privateRoute:bool? hybridRoute:bool? iceServers:list<rec<?IceService>> mediaKey:str offer:rec<?Description>? screen:rec<?Screen>? audioSettings:rec<?PeerAudioSettings>? events:chan"},
    {"peerweave_call_media_candidates", A, 15, "window@window accountId:str id:str batch:rec<?CandidateBatch> routeClass:str?"},
    {"peerweave_call_media_close", S, 15, "window@window accountId:str id:str"},
    {"peerweave_call_media_direct_policy", A, 15, "window@window accountId:str id:str allowed:bool revision:u32 iceServers:list<rec<?IceService>>?"},
    {"peerweave_call_media_renew", A, 15, "window@window accountId:str id:str revision:u32 iceServers:list<rec<?IceService>> offer:rec<?Description>?"},
    {"peerweave_call_media_screen_frame", A, 15, "window@window id:str accountId:str width:u32 height:u32 refresh:bool rgba:bool"},
    {"peerweave_call_media_screen_sources", A, 15, "window@window id:str accountId:str kind:choice<?VideoKind>"},
    {"peerweave_call_media_set_muted", S, 15, "window@window accountId:str id:str muted:bool deafened:bool revision:u32"},
    // 17 Peerweave update guard and beacons
    {"peerweave_beacon_fetch", A, 17, "window@window url:str method:str beaconState:json?"},
    {"peerweave_beacon_service_publish", S, 17, "window@window mode:str beacon:json? ready:bool"},
    {"peerweave_beacon_service_read", A, 17, "window@window"},
    {"peerweave_update_authorize", A, 17, "window@window authorization:json"},
    {"peerweave_update_policy", A, 17, "window@window mode:str? beaconState:json? localNetworkPaused:bool?"},
    // 18 Self-update
    {"peerweave_update_check", A, 18, "window@window app@app"},
    {"relaunch_after_update", A, 18, ""},
    {"update_download", A, 18, "app@app pending@PendingPackage onEvent:chan"},
    {"update_install_downloaded", A, 18, "app@app pending@PendingPackage"},
    // 19 Mini browser
    {"mini_browser_create", A, 19, "app@app label:str url:str x:f64 y:f64 w:f64 h:f64 incognito:bool? anchor:str? dark:bool? viewportW:f64? viewportH:f64?"},
    {"mini_browser_destroy", A, 19, "app@app label:str"},
    {"mini_browser_get_stats", A, 19, "app@app label:str"},
    {"mini_browser_go_back", A, 19, "app@app label:str"},
    {"mini_browser_go_forward", A, 19, "app@app label:str"},
    {"mini_browser_navigate", A, 19, "app@app label:str url:str"},
    {"mini_browser_reload", A, 19, "app@app label:str"},
    {"mini_browser_reset_blocked_count", A, 19, "app@app label:str"},
    {"mini_browser_resize", A, 19, "app@app label:str x:f64 y:f64 w:f64 h:f64 anchor:str? viewportW:f64? viewportH:f64?"},
    {"mini_browser_resolve_url", S, 19, "url:str"},
    {"mini_browser_set_dark_mode", A, 19, "app@app label:str enabled:bool"},
    {"mini_browser_set_incognito", A, 19, "app@app label:str incognito:bool"},
    {"mini_browser_set_muted", A, 19, "app@app label:str muted:bool"},
    {"mini_browser_set_visible", A, 19, "app@app label:str visible:bool"},
    {"mini_browser_toggle_adblock_paused", A, 19, "app@app label:str"},
    {"mini_browser_toggle_reader", A, 19, "app@app label:str"},
    {"open_external_url", A, 19, "app@app url:str"},
    // 20 Media windows and embeds
    {"control_stream_pip", A, 20, "app@app window@window action:str"},
    {"end_studio_session", A, 20, "app@app"},
    {"fetch_feed_text", A, 20, "url:str"},
    {"fetch_link_snapshot", A, 20, "app@app url:str timeoutMs:u64 userAgent:str?"},
    {"open_studio_window", A, 20, "app@app projectId:str?"},
    {"set_theater_overlay", A, 20, "app@app window@window opacity:f64 clickThrough:bool onTop:bool pip:bool?"},
    {"stream_pip_supported", S, 20, "window@window"},
    {"studio_access_token", A, 20, "app@app window@window held:str?"},
    {"studio_token_reply", S, 20, "window@window id:u64 token:str? error:str?"},
    {"studio_voice_to_main", S, 20, "window@window message:str"},
    {"studio_voice_to_studio", S, 20, "window@window message:str"},
    {"theater_overlay_supported", S, 20, "window@window"},
    {"twitch_chat_create", A, 20, "app@app channel:str x:f64 y:f64 w:f64 h:f64 anchor:str? viewportW:f64? viewportH:f64? startHidden:bool?"},
    {"twitch_chat_destroy", A, 20, "app@app"},
    {"twitch_chat_hide", A, 20, "app@app"},
    {"twitch_chat_resize", A, 20, "app@app x:f64 y:f64 w:f64 h:f64 anchor:str? viewportW:f64? viewportH:f64?"},
    {"twitch_chat_show", A, 20, "app@app"},
    {"twitch_open_oauth_window", A, 20, "app@app authUrl:str"},
    {"twitch_player_create", A, 20, "app@app channel:str x:f64 y:f64 w:f64 h:f64 anchor:str? viewportW:f64? viewportH:f64? startHidden:bool?"},
    {"twitch_player_destroy", A, 20, "app@app"},
    {"twitch_player_hide", A, 20, "app@app"},
    {"twitch_player_resize", A, 20, "app@app x:f64 y:f64 w:f64 h:f64 anchor:str? viewportW:f64? viewportH:f64?"},
    {"twitch_player_show", A, 20, "app@app"},
    {"youtube_embed_host_url", N, 20, ""},
    {"youtube_player_control", S, 20, "app@app window@window id:str method:str args:list<json>"},
    {"youtube_player_create", A, 20, "app@app window@window id:str"},
    {"youtube_player_destroy", S, 20, "app@app window@window id:str"},
    {"youtube_player_layout", S, 20, "app@app window@window id:str x:f64 y:f64 w:f64 h:f64 visible:bool panelVisible:bool? viewportW:f64? viewportH:f64?"},
    {"youtube_player_snapshot", S, 20, "app@app window@window snapshot:rec<?PlayerSnapshot>"},
    {"youtube_player_supported", C, 20, ""},
    // 21 Local media services
    {"obs_whip_info", A, 21, "app@app state@ObsIngest ..."},
    {"obs_whip_new_token", A, 21, "app@app state@ObsIngest ..."},
    {"proxy_apple_hls_url", A, 21, "app@app url:str"},
    {"start_radio_icy_watch", A, 21, "app@app url:str"},
    {"stop_radio_icy_watch", S, 21, ""},
    {"streamdeck_complete_request", S, 21, "app@app id:str result:json"},
    {"streamdeck_get_status", S, 21, "app@app"},
    {"streamdeck_push_snapshot", S, 21, "app@app snapshot:json"},
    {"streamdeck_regenerate_token", S, 21, "app@app"},
    {"streamdeck_set_enabled", S, 21, "app@app enabled:bool"},
  }};
}();
// clang-format on

// Commands that answer through another command's body.
struct SharedBody {
  std::string_view command;
  std::string_view body_of;
};
inline constexpr std::array<SharedBody, 1> kSharedBodies = {{
    {"peerweave_tor_hybrid_call_supported", "peerweave_tor_private_call_supported"},
}};

} // namespace vorn
