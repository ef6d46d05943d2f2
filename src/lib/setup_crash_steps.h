#pragma once

// The setup sequence's calls into crash reporting, kept in a translation unit
// of their own: the crash records' headers and the application configuration
// each carry the version constant under the same name, so no file may include
// both.
//
// Thread-safety: main thread, inside the setup hook (launched_at_login: any).

#include <filesystem>
#include <string>

#include "vorn/shell/app.h"

namespace vorn {

// Takes the second-instance flag; when it was set, leaves the promotion
// breadcrumb and begins this run's session (no previous-run record).
void promote_second_instance(bool software_rendering);

// Records the NVIDIA rendering decision of this run.
void apply_gpu_policy();

// Hands the desktop log directory to the crash and diagnostics reports.
void bind_log_directory(const std::filesystem::path& dir);

// After a caught failure the run survives: the panic record is not a crash.
void discard_caught_panic();

// Whether the process was started with the autostart switch.
[[nodiscard]] bool launched_at_login();

// The renderer watch of the main webview.
void start_main_renderer_watch(const shell::App& app);
// The detached `vorn-main-watchdog` thread.
void start_main_watchdog(const shell::App& app);
// The detached `vorn-shell-sampler` thread; `version` goes into its snapshots.
void start_sampler_thread(const shell::App& app, std::string version);

} // namespace vorn
