#include "app_context/permission_sets.h"

#include <array>

namespace vorn {
namespace {

using Names = std::string_view;

constexpr std::array<Names, 197> kVornAppCommands = {
    "theater_overlay_supported", "set_theater_overlay", "stream_pip_supported",
    "control_stream_pip", "get_window_frame", "set_window_frame", "get_launch_window_frame",
    "youtube_player_create", "youtube_player_supported", "youtube_player_control",
    "youtube_player_layout", "youtube_player_destroy", "media_publish_status",
    "get_platform_info", "list_capture_windows", "restore_main_window", "open_studio_window",
    "set_voice_fx", "voice_fx_catalog", "studio_access_token", "studio_token_reply",
    "end_studio_session", "studio_voice_to_main", "studio_voice_to_studio", "show_notification",
    "check_or_request_notification_permission", "user_notifications_suppressed",
    "user_notification_state", "desktop_session_locked", "desktop_log", "open_external_url",
    "clipboard_paste_contents", "clipboard_paste_file", "clipboard_paste_image",
    "write_clipboard_text", "write_clipboard_rich_text", "write_clipboard_png",
    "reload_main_webview_cmd", "get_idle_seconds", "get_system_stats", "read_system_stats",
    "read_system_specs", "start_radio_icy_watch", "stop_radio_icy_watch", "shell_diagnostics",
    "mic_endpoint_diagnostics", "linux_renderer_cpu", "webview_memory_diagnostics",
    "webview_performance_sample", "webview_memory_target_override",
    "close_orphan_shell_webviews", "release_game_scan_cache", "compact_shell_heaps",
    "shell_alloc_stats", "shell_small_alloc_report", "generate_vorn_key", "derive_keypair",
    "get_running_games", "detect_foreground_game", "steam_is_installed", "fetch_feed_text",
    "fetch_link_snapshot", "update_download", "update_install_downloaded",
    "relaunch_after_update", "voice_update_rejoin_save", "voice_update_rejoin_take",
    "set_devtools_access", "open_devtools", "proxy_apple_hls_url", "youtube_embed_host_url",
    "tray_update_status", "tray_update_unread", "set_launcher_badge", "tray_update_voice",
    "set_app_icon", "list_registered_apps", "add_registered_app", "remove_registered_app",
    "list_blocked_apps", "add_blocked_app", "remove_blocked_app", "twitch_player_create",
    "twitch_player_resize", "twitch_player_show", "twitch_player_hide", "twitch_player_destroy",
    "twitch_chat_create", "twitch_chat_resize", "twitch_chat_show", "twitch_chat_hide",
    "twitch_chat_destroy", "twitch_open_oauth_window", "start_screen_publish",
    "switch_screen_source", "stop_screen_publish", "screen_share_audio_level",
    "screen_share_voice_health", "start_native_denoise", "set_input_gate_threshold",
    "set_vexilor_strength", "attenuation_capability", "attenuation_configure",
    "attenuation_signal", "attenuation_end", "attenuation_apps", "voice_hotkeys_bind",
    "start_media_publish", "stop_media_publish", "prepare_media_capture", "media_publish_level",
    "voice_hotkeys_unbind", "stop_native_denoise", "list_native_audio_input_devices",
    "native_voice_capability", "native_voice_list_devices", "native_voice_status",
    "native_voice_join", "native_operation_connect", "native_operation_activate",
    "native_operation_stop", "native_voice_leave", "native_voice_set_muted",
    "native_voice_set_deafened", "native_voice_set_user_volume",
    "native_voice_set_stream_volume", "native_voice_set_input_volume",
    "native_voice_set_devices", "native_voice_restart_audio", "native_voice_set_separate_output",
    "native_voice_set_user_output", "native_voice_set_recording_consent",
    "native_voice_play_clip", "native_voice_stop_clips", "native_video_snapshot",
    "native_video_watch", "native_video_frame", "native_screen_sources",
    "native_screen_audio_apps", "native_screen_start", "screen_self_preview_size",
    "native_screen_stop", "native_camera_devices", "obs_whip_info", "obs_whip_new_token",
    "native_camera_start", "native_camera_stop", "get_startup_prefs", "set_startup_prefs",
    "download_default_directory", "download_save_file", "download_save_bytes",
    "download_approve_folder", "download_adopt_saved_folder", "detect_gpu_capabilities",
    "detect_performance_gpu_adapters", "maxine_runtime_status", "maxine_runtime_install",
    "maxine_runtime_uninstall", "maxine_runtime_repair", "maxine_probe", "mini_browser_create",
    "mini_browser_resolve_url", "mini_browser_navigate", "mini_browser_go_back",
    "mini_browser_go_forward", "mini_browser_reload", "mini_browser_resize",
    "mini_browser_set_visible", "mini_browser_destroy", "mini_browser_get_stats",
    "mini_browser_set_dark_mode", "mini_browser_set_muted", "mini_browser_toggle_reader",
    "mini_browser_set_incognito", "mini_browser_reset_blocked_count",
    "mini_browser_toggle_adblock_paused", "streamdeck_get_status", "streamdeck_set_enabled",
    "streamdeck_regenerate_token", "streamdeck_push_snapshot", "streamdeck_complete_request",
    "desktop_installation_location", "ptt_bind", "ptt_unbind", "global_keys_status",
    "global_keys_request_access", "global_keys_configure", "global_keys_set_labels",
    "previous_crash", "collect_crash_report", "dismiss_crash_report", "mark_exit_intent",
    "persist_window_state", "clear_exit_intent", "collect_diagnostics_report",
    "gpu_process_memory",
};

constexpr std::array<Names, 15> kPeerweaveAccountStore = {
    "peerweave_native_launch_id", "peerweave_account_secret_get",
    "peerweave_account_secret_backend", "peerweave_account_secret_set",
    "peerweave_account_secret_delete", "peerweave_account_secret_clear", "peerweave_store_read",
    "peerweave_store_read_together", "peerweave_store_scan_together", "peerweave_store_claim",
    "peerweave_store_write", "peerweave_store_remove", "peerweave_store_list",
    "peerweave_store_free_space", "peerweave_store_erase",
};

constexpr std::array<Names, 24> kPeerweaveDirect = {
    "peerweave_direct_endpoint", "peerweave_direct_configure", "peerweave_direct_mirrors_configure",
    "peerweave_direct_begin", "peerweave_direct_apply", "peerweave_direct_candidates",
    "peerweave_direct_sign", "peerweave_direct_send", "peerweave_direct_close",
    "peerweave_direct_lan_configure", "peerweave_direct_lan_send",
    "peerweave_friend_relay_configure", "peerweave_friend_relay_open",
    "peerweave_friend_relay_close", "peerweave_call_media_begin", "peerweave_call_media_apply",
    "peerweave_call_media_candidates", "peerweave_call_media_renew",
    "peerweave_call_media_direct_policy", "peerweave_call_media_set_muted",
    "peerweave_call_media_close", "peerweave_call_media_audio_settings",
    "peerweave_call_media_screen_sources", "peerweave_call_media_screen_frame",
};

constexpr std::array<Names, 14> kPeerweaveTor = {
    "peerweave_tor_prepare", "peerweave_tor_addresses", "peerweave_tor_configure",
    "peerweave_tor_open", "peerweave_tor_private_call_supported",
    "peerweave_tor_hybrid_call_supported", "peerweave_tor_send", "peerweave_tor_close",
    "peerweave_tor_stop", "peerweave_tor_holder_prepare", "peerweave_tor_holder_listen",
    "peerweave_tor_holder_respond", "peerweave_tor_holder_call", "peerweave_tor_holder_stop",
};

constexpr std::array<Names, 1> kClearAppleMusic = {"clear_apple_music_user_token"};
constexpr std::array<Names, 1> kClearMnemonic = {"clear_mnemonic_device_key"};
constexpr std::array<Names, 1> kClearRefresh = {"clear_secure_refresh_token"};
constexpr std::array<Names, 1> kGetAppleMusic = {"get_apple_music_user_token"};
constexpr std::array<Names, 1> kGetMnemonic = {"get_mnemonic_device_key"};
constexpr std::array<Names, 1> kGetMirrorKey = {"get_or_init_token_mirror_key"};
constexpr std::array<Names, 1> kGetRefresh = {"get_secure_refresh_token"};
constexpr std::array<Names, 1> kSetAppleMusic = {"set_apple_music_user_token"};
constexpr std::array<Names, 1> kSetMnemonic = {"set_mnemonic_device_key"};
constexpr std::array<Names, 1> kSetRefresh = {"set_secure_refresh_token"};
constexpr std::array<Names, 1> kYoutubeSnapshot = {"youtube_player_snapshot"};
constexpr std::array<Names, 1> kBeaconHttp = {"peerweave_beacon_fetch"};
constexpr std::array<Names, 1> kBeaconPublish = {"peerweave_beacon_service_publish"};
constexpr std::array<Names, 1> kBeaconRead = {"peerweave_beacon_service_read"};
constexpr std::array<Names, 3> kCardRelay = {"peerweave_card_relay_open", "peerweave_card_relay_send",
                                             "peerweave_card_relay_close"};
constexpr std::array<Names, 3> kMailboxRelay = {
    "peerweave_mailbox_relay_open", "peerweave_mailbox_relay_send", "peerweave_mailbox_relay_close"};
constexpr std::array<Names, 3> kUpdates = {"peerweave_update_policy", "peerweave_update_authorize",
                                           "peerweave_update_check"};

constexpr std::array<Permission, 21> kPermissions = {{
    {"allow-clear-apple-music-user-token", kClearAppleMusic},
    {"allow-clear-mnemonic-device-key", kClearMnemonic},
    {"allow-clear-secure-refresh-token", kClearRefresh},
    {"allow-peerweave-account-store", kPeerweaveAccountStore},
    {"allow-get-apple-music-user-token", kGetAppleMusic},
    {"allow-get-mnemonic-device-key", kGetMnemonic},
    {"allow-get-or-init-token-mirror-key", kGetMirrorKey},
    {"allow-get-secure-refresh-token", kGetRefresh},
    {"allow-vorn-app-commands", kVornAppCommands},
    {"allow-set-apple-music-user-token", kSetAppleMusic},
    {"allow-set-mnemonic-device-key", kSetMnemonic},
    {"allow-set-secure-refresh-token", kSetRefresh},
    {"allow-youtube-player-snapshot", kYoutubeSnapshot},
    {"peerweave-beacon-http", kBeaconHttp},
    {"peerweave-beacon-service-publish", kBeaconPublish},
    {"peerweave-beacon-service-read", kBeaconRead},
    {"peerweave-card-relay", kCardRelay},
    {"peerweave-direct", kPeerweaveDirect},
    {"peerweave-mailbox-relay", kMailboxRelay},
    {"peerweave-tor", kPeerweaveTor},
    {"peerweave-updates", kUpdates},
}};

constexpr std::array<Names, 3> kAppleMusicSet = {"allow-get-apple-music-user-token",
                                                 "allow-set-apple-music-user-token",
                                                 "allow-clear-apple-music-user-token"};
constexpr std::array<Names, 1> kAccountStoreSet = {"allow-peerweave-account-store"};
constexpr std::array<Names, 3> kMnemonicSet = {"allow-get-mnemonic-device-key",
                                               "allow-set-mnemonic-device-key",
                                               "allow-clear-mnemonic-device-key"};
constexpr std::array<Names, 1> kVornAppSet = {"allow-vorn-app-commands"};
constexpr std::array<Names, 4> kRefreshSet = {
    "allow-get-secure-refresh-token", "allow-set-secure-refresh-token",
    "allow-clear-secure-refresh-token", "allow-get-or-init-token-mirror-key"};

constexpr std::array<PermissionSet, 5> kSets = {{
    {"apple-music-user-token", kAppleMusicSet},
    {"peerweave-account-store", kAccountStoreSet},
    {"mnemonic-device-key", kMnemonicSet},
    {"vorn-app-commands", kVornAppSet},
    {"secure-refresh-token", kRefreshSet},
}};

} // namespace

std::span<const Permission> app_permissions() { return kPermissions; }
std::span<const PermissionSet> app_permission_sets() { return kSets; }

const Permission* find_permission(std::string_view identifier) {
  for (const auto& permission : kPermissions) {
    if (permission.identifier == identifier) return &permission;
  }
  return nullptr;
}

const PermissionSet* find_permission_set(std::string_view identifier) {
  for (const auto& set : kSets) {
    if (set.identifier == identifier) return &set;
  }
  return nullptr;
}

} // namespace vorn
