#pragma once

// The application data directory that holds every run record of the crash
// reporting (session marker, breadcrumbs, panic file, markers). Resolved once
// per process on first use; when it cannot be resolved or created, run-record
// file operations do nothing and in-memory state is still kept.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorn {

inline constexpr const char* kApplicationIdentifier = "chat.vorn.desktop";

// Reads one environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

[[nodiscard]] std::optional<std::string> process_env(const char* name);

// `XDG_DATA_HOME` when set and not empty, else `HOME`/.local/share; then the
// application identifier. Creates the directory with its parents. Absent when
// neither variable gives a base or creation fails. Any thread.
[[nodiscard]] std::optional<std::filesystem::path> resolve_app_data_dir(const EnvLookup& env);

// The process-wide directory, resolved from the process environment on first
// call and kept. Any thread.
[[nodiscard]] const std::optional<std::filesystem::path>& app_data_dir();

} // namespace vorn
