#pragma once

// The tray: an icon in the desktop's status area showing the application
// icon with the microphone mark and the unread badge, a tooltip and a menu
// that follow the presence status, the voice state and the unread count the
// main page reports, and the menu's actions (open the main window, change the
// status, mute, deafen or disconnect voice, reload, check for updates, quit).
//
// The tray is optional: without an indicator library the application runs
// without it, the tray commands do nothing and tray_voice_active is false.
//
// Thread-safety: build_tray, the refreshes and the menu and icon handlers run
// on the GTK main thread (a refresh asked elsewhere is posted there); the
// command bodies run where the bridge runs them; tray_voice_active and
// tray_available may be asked from any thread.

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/tray_state.h"
#include "vorn/core/expected.h"
#include "vorn/shell/app.h"
#include "vorn/shell/tray.h"

namespace vorn {

inline constexpr std::array<const char*, 4> kAppIndicatorLibraryNames = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};
inline constexpr std::string_view kTrayId = "vorn-tray";

inline constexpr std::string_view kCheckForUpdatesEvent = "check-for-updates";
inline constexpr std::string_view kTrayVoiceCommandEvent = "tray-voice-command";
inline constexpr std::string_view kTrayStatusChangeEvent = "tray-status-change";

// What the menu's actions call; default_tray_services() gives the product's.
struct TrayServices {
  std::function<void(const shell::App&)> show_main_window;
  std::function<void(const shell::App&)> reload_main_webview;
  std::function<void(const shell::App&)> quit_from_user;
};
[[nodiscard]] TrayServices default_tray_services();

// Probes the libraries in order (lazy binding, each closed again at once):
// success when one opens, else the error text of the first attempt.
[[nodiscard]] core::Expected<void, std::string> load_appindicator_library(
    std::span<const char* const> names = kAppIndicatorLibraryNames);

// Registers TrayUi (kept when already there) and creates the tray icon.
[[nodiscard]] core::Expected<void, std::string> build_tray(const shell::App& app,
                                                           TrayServices services = default_tray_services());

// True once the tray icon is in the status area: the main window can hide to
// it. Any thread.
[[nodiscard]] bool tray_available(const shell::App& app);

// True while the microphone mark shows or the user is in voice; false without a tray.
[[nodiscard]] bool tray_voice_active(const shell::App& app);

// The tray's shared state; none without a tray.
[[nodiscard]] TrayUi* tray_ui(const shell::App& app);

// Menu, tooltip and icon from the current snapshot.
void refresh_tray(const shell::App& app);
// Icon and tooltip only.
void refresh_tray_icon(const shell::App& app);

[[nodiscard]] shell::TrayMenu build_tray_menu(const TraySnapshot& snapshot);

void on_tray_menu_event(const shell::App& app, std::string_view item_id);
void on_tray_icon_click(const shell::App& app, const shell::TrayIconEvent& event);
void set_status_from_tray(const shell::App& app, TrayStatus status);

// ---- command bodies; `caller` is the calling webview's label ----

// `left_voice` runs when this call takes the user out of voice (the main
// webview's idle check).
void tray_update_voice(const shell::App& app, std::string_view caller, bool in_voice, bool muted, bool deafened,
                       const std::optional<std::string>& mic_state,
                       const std::function<void(const shell::App&)>& left_voice);
void tray_update_status(const shell::App& app, std::string_view caller, std::string_view status);
void tray_update_unread(const shell::App& app, std::string_view caller, std::uint32_t count,
                        std::optional<bool> channel_activity, std::optional<std::uint32_t> badge_scale_percent);
void set_app_icon(const shell::App& app, std::string_view caller, std::string_view variant);


} // namespace vorn
