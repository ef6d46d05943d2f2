#include "general/app_lists.h"

#include <algorithm>

#include <fmt/format.h>
#include <vorn/core/atomic_file.h>
#include <vorn/core/json_record.h>

#include "general/game_scan_cache.h"
#include "vorn/core/files.h"
#include "general/text_rules.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn {
namespace {

struct AppListFile {
  std::vector<AppEntry> apps;
};

constexpr auto json_describe(const AppListFile*) {
  using core::json_field;
  return core::json_record<AppListFile>("AppListFile", core::UnknownFields::skip,
                                        json_field("apps", &AppListFile::apps, core::Presence::defaulted));
}

constexpr std::string_view kExeSuffix = ".exe";

std::string_view file_name(AppListKind kind) {
  return kind == AppListKind::blocked ? "blocked_apps.json" : "registered_apps.json";
}

std::string limit_text(AppListKind kind) {
  return kind == AppListKind::blocked ? fmt::format("You can block at most {} apps", kMaxListedApps)
                                      : fmt::format("You can register at most {} apps", kMaxListedApps);
}

std::string not_listed_text(AppListKind kind) {
  return kind == AppListKind::blocked ? "That app is not blocked" : "That app is not registered";
}

// The given display name trimmed, or one derived from the exe name.
core::Expected<std::string, std::string> display_name_for(std::string_view given, std::string_view exe_name) {
  std::string name(core::trim_unicode(given));
  if (name.empty()) {
    std::string_view stem = exe_name;
    while (stem.ends_with(kExeSuffix)) stem.remove_suffix(kExeSuffix.size());
    name = std::string(core::trim_unicode(stem));
  }
  if (name.empty()) return core::unexpected(std::string("Display name is required"));
  if (core::scalar_count(name) > kMaxDisplayNameChars) {
    return core::unexpected(fmt::format("Display name must be at most {} characters", kMaxDisplayNameChars));
  }
  return name;
}

} // namespace

core::Expected<std::string, std::string> normalize_exe_name(std::string_view raw) {
  const std::string required = "Executable name is required";
  if (!core::is_valid_utf8(raw)) return core::unexpected(std::string("Invalid executable name"));
  std::string_view name = core::trim_unicode(raw);
  if (name.empty()) return core::unexpected(required);
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  name = core::trim_unicode(name);
  if (name.empty()) return core::unexpected(required);
  std::string lowered = unicode::to_lower_unicode(name);
  if (!std::string_view(lowered).ends_with(kExeSuffix)) {
    return core::unexpected(std::string("Pick a Windows .exe file"));
  }
  if (lowered.size() > kMaxExeNameBytes) return core::unexpected(std::string("Executable name is too long"));
  if (core::has_control_character(lowered) || lowered.find_first_of("/\\") != std::string::npos) {
    return core::unexpected(std::string("Invalid executable name"));
  }
  return lowered;
}

std::optional<std::filesystem::path> app_list_path(AppListKind kind, const AppDataDir& app_data_dir) {
  if (!app_data_dir) return std::nullopt;
  return *app_data_dir / file_name(kind);
}

std::vector<AppEntry> read_app_list(AppListKind kind, const AppDataDir& app_data_dir) {
  auto path = app_list_path(kind, app_data_dir);
  if (!path) return {};
  auto text = core::try_read_file(*path);
  if (!text || !core::is_valid_utf8(*text)) return {};
  auto file = core::json_read<AppListFile>(*text);
  if (!file) return {};
  return std::move(file->apps);
}

std::string app_list_text(const std::vector<AppEntry>& apps) {
  return core::json_encode(AppListFile{apps}).dump(2);
}

core::Expected<void, std::string> save_app_list(AppListKind kind, const AppDataDir& app_data_dir,
                                                const std::vector<AppEntry>& apps) {
  auto path = app_list_path(kind, app_data_dir);
  if (!path) return core::unexpected(std::string("Could not resolve app data directory"));
  if (auto made = core::create_parent_dirs(*path); !made) return made;
  auto written = core::write_file_atomically(*path, app_list_text(apps));
  if (!written) return core::unexpected(written.error().text());
  return {};
}

AppListResult add_app(AppListKind kind, const AppDataDir& app_data_dir, std::string_view exe_name,
                      std::string_view display_name, GameScanCache& cache) {
  auto exe = normalize_exe_name(exe_name);
  if (!exe) return core::unexpected(exe.error());
  auto display = display_name_for(display_name, *exe);
  if (!display) return core::unexpected(display.error());

  auto apps = read_app_list(kind, app_data_dir);
  auto existing = std::find_if(apps.begin(), apps.end(), [&](const AppEntry& e) { return e.exe_name == *exe; });
  if (existing != apps.end()) {
    existing->display_name = *display;
  } else {
    if (apps.size() >= kMaxListedApps) return core::unexpected(limit_text(kind));
    apps.push_back(AppEntry{*exe, *display});
    std::stable_sort(apps.begin(), apps.end(),
                     [](const AppEntry& a, const AppEntry& b) { return a.display_name < b.display_name; });
  }
  if (auto saved = save_app_list(kind, app_data_dir, apps); !saved) return core::unexpected(saved.error());
  cache.release();
  return apps;
}

AppListResult remove_app(AppListKind kind, const AppDataDir& app_data_dir, std::string_view exe_name,
                         GameScanCache& cache) {
  auto exe = normalize_exe_name(exe_name);
  if (!exe) return core::unexpected(exe.error());
  if (!app_list_path(kind, app_data_dir)) return core::unexpected(std::string("Could not resolve app data directory"));
  auto apps = read_app_list(kind, app_data_dir);
  auto dropped = std::erase_if(apps, [&](const AppEntry& e) { return e.exe_name == *exe; });
  if (dropped == 0) return core::unexpected(not_listed_text(kind));
  if (auto saved = save_app_list(kind, app_data_dir, apps); !saved) return core::unexpected(saved.error());
  cache.release();
  return apps;
}

std::vector<BlockedApp> list_blocked_apps(const AppDataDir& app_data_dir) {
  return read_app_list(AppListKind::blocked, app_data_dir);
}

AppListResult add_blocked_app(const AppDataDir& app_data_dir, std::string_view exe_name,
                              std::string_view display_name, GameScanCache& cache) {
  return add_app(AppListKind::blocked, app_data_dir, exe_name, display_name, cache);
}

AppListResult remove_blocked_app(const AppDataDir& app_data_dir, std::string_view exe_name, GameScanCache& cache) {
  return remove_app(AppListKind::blocked, app_data_dir, exe_name, cache);
}

std::vector<RegisteredApp> list_registered_apps(const AppDataDir& app_data_dir) {
  return read_app_list(AppListKind::registered, app_data_dir);
}

AppListResult add_registered_app(const AppDataDir& app_data_dir, std::string_view exe_name,
                                 std::string_view display_name, GameScanCache& cache) {
  // A registered app is one the user names on purpose: a blank name is refused
  // instead of being derived from the executable, and nothing is written.
  // The executable name is still judged first, as for every add.
  if (auto exe = normalize_exe_name(exe_name); !exe) return core::unexpected(exe.error());
  if (core::trim_unicode(display_name).empty()) {
    return core::unexpected(std::string("Display name is required"));
  }
  return add_app(AppListKind::registered, app_data_dir, exe_name, display_name, cache);
}

AppListResult remove_registered_app(const AppDataDir& app_data_dir, std::string_view exe_name,
                                    GameScanCache& cache) {
  return remove_app(AppListKind::registered, app_data_dir, exe_name, cache);
}

} // namespace vorn
