#pragma once

// The interface's start-up handshake and the global reload shortcut.
//
// `vorn_frontend_ready` says the interface has started: the GPU-rendering
// trial (when this run is one) is confirmed by deleting its sentinel, the
// session marker is stamped and the handshake-received flag is set, which
// keeps the start-up watchdog quiet. Only the event of the main window's page
// counts; every handshake of that page (also after a reload) repeats the whole
// sequence.
//
// The reload shortcut is registered desktop-wide, so presses while another
// application has the focus arrive too; only a press while `main` has the
// keyboard focus reloads the main webview.
//
// Thread-safety: the listener and the shortcut handler run on the GTK main
// thread; the handshake-received flag is atomic (the watchdog reads it from
// the async runtime).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kFrontendReadyEvent = "vorn_frontend_ready";

// What the handshake touches besides its flag; frontend_ready_services() gives
// this process's own.
struct FrontendReadyServices {
  // True when this run renders on the GPU as a trial pending until the app loads.
  std::function<bool()> gpu_trial_pending;
  // The diagnostics directory that holds the sentinel; none when unknown.
  std::function<std::optional<std::filesystem::path>()> diagnostics_dir;
  std::function<void()> mark_frontend_ready;
};

[[nodiscard]] FrontendReadyServices frontend_ready_services();

// One `vorn_frontend_ready` event (its payload is ignored).
void on_frontend_ready(std::atomic<bool>& handshake_received, const FrontendReadyServices& services);
void on_frontend_ready(std::atomic<bool>& handshake_received);

// Listens for `vorn_frontend_ready` from the main window's page for the rest
// of the run; the same event from any other page is ignored. Main thread.
void listen_frontend_ready(const shell::App& app, std::shared_ptr<std::atomic<bool>> handshake_received);

enum class ShortcutState { pressed, released };

// The global shortcut `shortcut` changed state. Main thread.
void on_reload_shortcut(const shell::App& app, std::string_view shortcut, ShortcutState state);

} // namespace vorn
