#pragma once

// One snapshot of the running host as a `ShellDiagnostics` record: version,
// webview windows, host and web engine memory, worker threads, and how the
// Linux session and graphics stack look from inside the process (distribution,
// display server, desktop, packaging, DRM drivers, GL libraries mapped into the
// process, graphics variables, WebKit switches, EGL client platforms).
//
// Read-only and never failing: every probe has a fallback. It keeps no state
// and may run on several threads at once (the `shell_diagnostics` command, the
// shell sampler, report builders). What only the window shell and other
// subsystems know (webview labels, the Stream Deck bridge, package version,
// WebKit library source and media settings) comes in as `SystemReportInputs`;
// the caller gathers it, taking each of their locks only briefly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "general/shell_diagnostics.h"
#include "records/app_data_dir.h"
#include "general/system_stats.h"

namespace vorn {

struct SystemReportInputs {
  // Semantic-version text of the package.
  std::string package_version;
  // Labels of the webview windows (not child webviews), in registry order.
  std::vector<std::string> webview_labels;
  // The Stream Deck bridge's `running` flag; false when its status failed.
  bool streamdeck_bridge_running = false;
  // "appimage", "system", "other" or "unknown".
  std::string webkit_library_source = "unknown";
  std::optional<WebkitMediaSettings> media_settings;
  // Absent: the linked WebKitGTK's version.
  std::optional<std::string> webkit_version;
};

// Where the probes look; the product uses the real roots, its own pid and the
// process environment.
struct SystemReportProbes {
  SystemRoots roots;
  std::uint32_t self_pid = 0;  // 0: this process
  EnvLookup env = process_env;
};

// The 17 graphics variables the report shows, in order.
[[nodiscard]] const std::vector<const char*>& graphics_env_names();
[[nodiscard]] bool is_gl_library_name(std::string_view file_name);
// The PRETTY_NAME of an os-release text, quotes removed; absent without one.
[[nodiscard]] std::optional<std::string> pretty_name(std::string_view os_release);
// EGL client platforms when libEGL.so.1 is already loaded; absent otherwise.
[[nodiscard]] std::optional<std::vector<std::string>> egl_client_platforms();
// "major.minor.micro" of the linked WebKitGTK.
[[nodiscard]] std::string webkit_version_text();

[[nodiscard]] ShellDiagnostics collect_system_report(const SystemReportInputs& inputs,
                                                     const SystemReportProbes& probes = {});

// Command body: the report's compact JSON.
[[nodiscard]] std::string shell_diagnostics(const SystemReportInputs& inputs);

} // namespace vorn
