#include "lib/absent_services.h"

#include "lib/desktop_log.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

void absent(std::string_view service) {
  VORN_DEBUG(kDesktopLogTarget, "service not in this build; nothing to do", {"service", service});
}

} // namespace

void teardown_stale_youtube_players(const shell::App&, std::string_view) { absent("youtube players"); }
void emit_service_changed(const shell::App&) { absent("peerweave service beacon"); }
void reset_tor_for_page_load() { absent("peerweave tor"); }
void reset_account_links(std::optional<std::string_view>) { absent("peerweave direct"); }
void close_all_call_media() { absent("peerweave call media"); }
void reset_update_policy() { absent("peerweave update guard"); }
void attenuation_end() { absent("attenuation"); }
void mini_browser_page_load_hook(const shell::App&) { absent("mini browser"); }
void close_twitch_windows(const shell::App&) { absent("twitch windows"); }
void stop_media_publish_on_reload(const shell::App&) { absent("media publishing"); }
void mini_browser_window_hook(const shell::App&, std::string_view) { absent("mini browser"); }
void refresh_child_windows(const shell::App&, std::string_view) { absent("follower windows"); }
void layout_follower_windows(const shell::App&, std::string_view) { absent("follower windows"); }
void close_popout_windows(const shell::App&) { absent("pop-out windows"); }
void follow_main_window_twitch(const shell::App&) { absent("twitch windows"); }
void mini_browser_window_state_hook(const shell::App&, std::string_view) { absent("mini browser"); }

} // namespace vorn

// ---- start-up services of the setup sequence ----

namespace vorn {

namespace {

constexpr std::string_view kServiceMissingError = "not available in this build";

} // namespace

void start_attenuation(const shell::App&) { absent("attenuation"); }
void enable_linux_media_capture(const shell::App&) { absent("linux media capture"); }
void watch_browser_focus_clicks(const shell::App&) { absent("browser focus clicks"); }
void finish_deferred_uninstall(const shell::App&) { absent("maxine runtime"); }
void start_streamdeck_bridge(const shell::App&) { absent("stream deck bridge"); }
void obs_ingest_startup_task(const shell::App&) { absent("obs ingest"); }

std::optional<std::filesystem::path> port_leases_path(const shell::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return std::nullopt;
  return dir.value() / kPortLeasesFileName;
}

void port_lease_task(const std::filesystem::path&) { absent("port mapping leases"); }

core::Expected<bool, std::string> autostart_is_enabled(const shell::App&) {
  absent("autostart");
  return false;
}

core::Expected<void, std::string> autostart_disable(const shell::App&) {
  return core::unexpected("autostart " + std::string(kServiceMissingError));
}

core::Expected<void, std::string> autostart_enable(const shell::App&) {
  return core::unexpected("autostart " + std::string(kServiceMissingError));
}

} // namespace vorn
