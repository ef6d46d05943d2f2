#pragma once

// The general commands: application lists and game detection, download folders
// and downloads, notifications, the desktop log bridge, system figures and the
// system report, webview management, and the GPU, webview and microphone
// diagnostics.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>
#include <vorn/shell/app.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "general/download_folders.h"
#include "general/downloads.h"
#include "general/notifications.h"
#include "general/system_report.h"
#include "general/system_stats.h"
#include "records/app_data_dir.h"
#include "vorn/core/files.h"

namespace vorn {

struct GeneralCommandDeps {
  // The application data directory, asked on every call.
  std::function<core::DirResult()> app_data_dir;
  // Runs the blocking parts of downloads and notifications; must outlive every invoke.
  core::Runtime* runtime = nullptr;
  // Environment and system roots read by the commands.
  EnvLookup env = process_env;
  SystemRoots roots;
  std::filesystem::path proc_root = "/proc";
  // The file-system scope's test for download folders; null allows nothing
  // beyond the default downloads folder and the user's earlier approvals.
  ScopeAllows download_scope;
  // The file-system scope's "allow this one file", for an overwritten download; may be null.
  ScopeAllowFile download_allow_file;
  std::shared_ptr<AppHandleSlot> app;
  // Makes the desktop notification client; null uses the session bus.
  std::function<NotifierPtr()> make_notifier;
};

[[nodiscard]] core::Expected<void, std::string> register_general_commands(CommandBodies& bodies,
                                                                          const GeneralCommandDeps& deps);

// This run's system report inputs as far as the application knows them.
[[nodiscard]] SystemReportInputs report_inputs_of(const std::optional<shell::App>& app);

} // namespace vorn
