#pragma once

// Game detection: which registered, unblocked applications are running. A
// process is a game when its name (lower case) equals the exe name of a
// registered application and is not blocked; each display name is reported
// once per scan. Results are cached for 10 s in the game-scan cache.
//
// Also the foreground-game query (null on Linux) and whether the Steam client
// is installed. `get_running_games` reads the whole process table: run it on
// the blocking pool. Everything else is quick and may run anywhere.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "general/app_entry.h"
#include "general/app_lists.h"
#include "records/app_data_dir.h"

namespace vorn {

class GameScanCache;

// What the foreground query would answer on a platform that can tell.
struct ForegroundGame {
  std::uint32_t hwnd = 0;
  std::string title;
  std::string exeName;
  std::string displayName;
  bool isFullscreen = false;
  bool knownGame = false;
  std::optional<std::uint32_t> steamAppId;
};

constexpr auto json_describe(const ForegroundGame*) {
  using core::json_field;
  return core::json_record<ForegroundGame>(
      "ForegroundGame", core::UnknownFields::skip, json_field("hwnd", &ForegroundGame::hwnd),
      json_field("title", &ForegroundGame::title), json_field("exeName", &ForegroundGame::exeName),
      json_field("displayName", &ForegroundGame::displayName),
      json_field("isFullscreen", &ForegroundGame::isFullscreen),
      json_field("knownGame", &ForegroundGame::knownGame), json_field("steamAppId", &ForegroundGame::steamAppId));
}

// The name of each running process (lossily decoded, as the kernel gives it),
// in /proc order. The short command name, or the executable's file name when
// the kernel truncated the command name.
[[nodiscard]] std::vector<std::string> running_process_names(const std::filesystem::path& proc_root);

// One scan: the running games by process name, with no cache involved.
[[nodiscard]] std::vector<RegisteredApp> scan_running_games(const std::vector<std::string>& process_names,
                                                            const std::vector<RegisteredApp>& registered,
                                                            const std::vector<BlockedApp>& blocked);

// Command bodies.
// The cached answer when fresh, else a new scan of `proc_root` stored in the
// cache. Never fails: a scan that throws answers an empty list.
[[nodiscard]] std::vector<RegisteredApp> get_running_games(const AppDataDir& app_data_dir,
                                                           const std::filesystem::path& proc_root,
                                                           GameScanCache& cache);
void release_game_scan_cache(GameScanCache& cache);
// Always absent on Linux (answered as JSON null).
[[nodiscard]] std::optional<ForegroundGame> detect_foreground_game();
// True when a Steam client directory exists under HOME or `steam` on PATH.
[[nodiscard]] bool steam_is_installed(const EnvLookup& env);

} // namespace vorn
