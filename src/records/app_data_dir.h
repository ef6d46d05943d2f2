#pragma once

// The application data directory that holds every run record of the crash
// reporting (session marker, breadcrumbs, panic file, markers). Resolved once
// per process on first use; when it cannot be resolved or created, run-record
// file operations do nothing and in-memory state is still kept.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vorn/core/app_dirs.h"

namespace vorn {

using core::EnvLookup;
using core::process_env;

// The application data directory (core::app_dir), created with its parents.
// Absent when neither XDG_DATA_HOME nor HOME gives a base or creation fails.
// Any thread.
[[nodiscard]] std::optional<std::filesystem::path> resolve_app_data_dir(const EnvLookup& env);

// The process-wide directory, resolved from the process environment on first
// call and kept. Any thread.
[[nodiscard]] const std::optional<std::filesystem::path>& app_data_dir();

} // namespace vorn
