#pragma once

// The blocked and registered application lists: two short lists of Windows
// executables (names ending in ".exe") with display names, kept in
// `blocked_apps.json` and `registered_apps.json` in the application data
// directory. Game detection never reports a blocked executable and reports a
// registered one under its display name.
//
// The two lists share one shape, one set of name rules and limits, and differ
// only in their file and two message texts. Reads never fail: a missing,
// unreadable or corrupt file lists as empty. Writes replace the file
// atomically, so a reader (game detection runs on its own task) sees the old
// or the new list, never a torn one. Every successful add or remove releases
// the game-scan cache so the next scan sees the change.
//
// The command bodies run one at a time inside the command dispatch; they take
// no lock of their own.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>

#include "general/app_entry.h"

namespace vorn {

class GameScanCache;

inline constexpr std::size_t kMaxListedApps = 50;
inline constexpr std::size_t kMaxExeNameBytes = 200;
inline constexpr std::size_t kMaxDisplayNameChars = 100;

enum class AppListKind { blocked, registered };

using AppDataDir = std::optional<std::filesystem::path>;
using AppListResult = core::Expected<std::vector<AppEntry>, std::string>;

// The lower-case bare file name ending in ".exe", or the refusal text.
[[nodiscard]] core::Expected<std::string, std::string> normalize_exe_name(std::string_view raw);

// The list file in `app_data_dir`; absent when the directory is unknown.
[[nodiscard]] std::optional<std::filesystem::path> app_list_path(AppListKind kind, const AppDataDir& app_data_dir);
// The list in file order; empty on any failure.
[[nodiscard]] std::vector<AppEntry> read_app_list(AppListKind kind, const AppDataDir& app_data_dir);
// Replaces the list file whole; the I/O error's text on failure.
[[nodiscard]] core::Expected<void, std::string> save_app_list(AppListKind kind, const AppDataDir& app_data_dir,
                                                              const std::vector<AppEntry>& apps);
// The written form: two-space pretty JSON, no line break at the end.
[[nodiscard]] std::string app_list_text(const std::vector<AppEntry>& apps);

[[nodiscard]] AppListResult add_app(AppListKind kind, const AppDataDir& app_data_dir, std::string_view exe_name,
                                    std::string_view display_name, GameScanCache& cache);
[[nodiscard]] AppListResult remove_app(AppListKind kind, const AppDataDir& app_data_dir, std::string_view exe_name,
                                       GameScanCache& cache);

// Command bodies.
[[nodiscard]] std::vector<BlockedApp> list_blocked_apps(const AppDataDir& app_data_dir);
[[nodiscard]] AppListResult add_blocked_app(const AppDataDir& app_data_dir, std::string_view exe_name,
                                            std::string_view display_name, GameScanCache& cache);
[[nodiscard]] AppListResult remove_blocked_app(const AppDataDir& app_data_dir, std::string_view exe_name,
                                               GameScanCache& cache);
[[nodiscard]] std::vector<RegisteredApp> list_registered_apps(const AppDataDir& app_data_dir);
[[nodiscard]] AppListResult add_registered_app(const AppDataDir& app_data_dir, std::string_view exe_name,
                                               std::string_view display_name, GameScanCache& cache);
[[nodiscard]] AppListResult remove_registered_app(const AppDataDir& app_data_dir, std::string_view exe_name,
                                                  GameScanCache& cache);

} // namespace vorn
