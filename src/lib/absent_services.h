#pragma once

// The services of subsystems that are not in this build yet. Each is the one
// place its subsystem's operation is reached from start-up and the shell
// hooks, named as that operation; until the subsystem exists it logs that the
// service is absent and returns, so callers keep their order and every other
// step runs. Add a service here; never rewrite another's.
//
// Thread-safety: those taking the application are called on the main thread
// unless they say otherwise.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/expected.h"
#include "vorn/shell/app.h"

namespace vorn {

// ---- page-load and window-event services ----

void teardown_stale_youtube_players(const shell::App& app, std::string_view label);
void emit_service_changed(const shell::App& app);
void reset_tor_for_page_load();
void reset_account_links(std::optional<std::string_view> account);
void close_all_call_media();
void reset_update_policy();
void attenuation_end();
void mini_browser_page_load_hook(const shell::App& app);
void close_twitch_windows(const shell::App& app);
void stop_media_publish_on_reload(const shell::App& app);
void mini_browser_window_hook(const shell::App& app, std::string_view label);
void refresh_child_windows(const shell::App& app, std::string_view label);
void layout_follower_windows(const shell::App& app, std::string_view label);
void close_popout_windows(const shell::App& app);
void follow_main_window_twitch(const shell::App& app);
void mini_browser_window_state_hook(const shell::App& app, std::string_view label);

// ---- start-up services of the setup sequence ----

inline constexpr const char* kPortLeasesFileName = "peerweave-port-leases-v1";

// Voice attenuation: restores other applications' volumes from an earlier run's journal.
void start_attenuation(const shell::App& app);
// Media capture and WebRTC of the main webview.
void enable_linux_media_capture(const shell::App& app);
// Focus return after links opened in the system browser.
void watch_browser_focus_clicks(const shell::App& app);
// Maxine runtime removal deferred to this launch.
void finish_deferred_uninstall(const shell::App& app);
// The Stream Deck bridge, when its configuration enables it.
void start_streamdeck_bridge(const shell::App& app);
// Loads `obs-whip.json` and starts the OBS ingest endpoint. Runs on the async runtime.
void obs_ingest_startup_task(const shell::App& app);

// `peerweave-port-leases-v1` in the application data directory; none when the
// directory does not resolve.
[[nodiscard]] std::optional<std::filesystem::path> port_leases_path(const shell::App& app);
// Takes up the router port-mapping leases of earlier runs. Runs on the async runtime.
void port_lease_task(const std::filesystem::path& path);

// The autostart facility: whether the login-start registration exists, and
// removing and writing it. Absent, nothing is registered.
[[nodiscard]] core::Expected<bool, std::string> autostart_is_enabled(const shell::App& app);
[[nodiscard]] core::Expected<void, std::string> autostart_disable(const shell::App& app);
[[nodiscard]] core::Expected<void, std::string> autostart_enable(const shell::App& app);

} // namespace vorn
