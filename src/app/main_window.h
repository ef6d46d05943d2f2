#pragma once

// The main window, labelled "main", that carries the web interface: made from
// the configuration's window record (hidden until the interface has painted
// its splash), and shown once, by whichever comes first of the splash event
// and the fallback timer.
//
// Thread-safety: everything here runs on the GTK main thread; the two flags
// are atomics because later start-up tasks read them from other threads.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "app_context/app_config.h"
#include "vorn/shell/app.h"
#include "vorn/shell/window_config.h"
#include "app/window_frame.h"

namespace vorn {

inline constexpr std::string_view kMissingMainWindowConfig = "missing main window config";
inline constexpr std::string_view kSplashPaintedEvent = "vorn_splash_painted";
inline constexpr std::string_view kSplashFallbackSource = "splash show fallback (1.5s)";
inline constexpr std::chrono::milliseconds kSplashFallbackDelay{1500};

// The shared start-up flags of the splash: stay-hidden (fixed at setup) and
// already-shown (false to true once per run).
struct SplashFlags {
  std::shared_ptr<std::atomic<bool>> stay_hidden = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> already_shown = std::make_shared<std::atomic<bool>>(false);
};

// A configuration window record in the shell's terms. Fields the shell has
// no use for on Linux are dropped; an absent devtools setting is off.
[[nodiscard]] shell::WindowConfig window_config_from_record(const WindowRecord& record);

// The first record labelled "main", with drag-and-drop on and decorations on
// exactly for the system frame; "missing main window config" without one.
[[nodiscard]] shell::Result<shell::WindowConfig> main_window_config(const AppConfig& config,
                                                                    WindowFrame launch_frame);

// Creates the main window (hidden, loading the interface). The error is
// "missing main window config" or the shell's.
[[nodiscard]] shell::Result<shell::WebviewWindow> create_main_window(shell::App& app, const AppConfig& config,
                                                                     WindowFrame launch_frame);

// The webview window labelled "main", or none.
[[nodiscard]] std::optional<shell::WebviewWindow> main_webview_window(const shell::App& app);

// Shows and focuses the main window the first time it is called, unless it is
// to stay hidden (then it only leaves a breadcrumb); `source` names the caller.
void show_main_window_after_splash(const shell::App& app, const std::atomic<bool>& stay_hidden,
                                   std::atomic<bool>& already_shown, std::string_view source);

// Listens for the interface's "vorn_splash_painted": every event from the main
// window's page (or from the host itself) runs show_main_window_after_splash
// with that event name as the source; the same event from any other page is
// ignored. Answers the listener's id.
shell::ListenerId listen_splash_painted(const shell::App& app, const SplashFlags& flags);

// Arms the one-shot fallback on the main loop: after kSplashFallbackDelay
// it runs show_main_window_after_splash with "splash show fallback (1.5s)".
void arm_splash_fallback(const shell::App& app, const SplashFlags& flags,
                         std::chrono::milliseconds delay = kSplashFallbackDelay);

} // namespace vorn
