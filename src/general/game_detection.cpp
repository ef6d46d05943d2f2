#include "general/game_detection.h"

#include <charconv>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "general/game_scan_cache.h"
#include "vorn/core/files.h"
#include "general/text_rules.h"
#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn {
namespace {

// The kernel keeps at most this many bytes of a command name.
constexpr std::size_t kKernelCommLength = 15;

bool is_pid_name(const std::string& name) {
  if (name.empty()) return false;
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return error == std::errc() && end == name.data() + name.size();
}

std::string process_name(const std::filesystem::path& dir) {
  auto comm = core::try_read_file(dir / "comm");
  if (!comm) return {};
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (comm->size() == kKernelCommLength) {
    // Long names are cut by the kernel: take the executable's file name from
    // the command line when it starts with what the kernel kept.
    if (auto cmdline = core::try_read_file(dir / "cmdline")) {
      std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
      std::string base = argv0.substr(argv0.find_last_of('/') + 1);
      if (base.size() > comm->size() && base.starts_with(*comm)) return core::utf8_lossy(base);
    }
  }
  return core::utf8_lossy(*comm);
}

// The Linux build knows no games by itself; only registered ones are reported.
const std::unordered_map<std::string, std::string>& known_games() {
  static const std::unordered_map<std::string, std::string> table;
  return table;
}

} // namespace

std::vector<std::string> running_process_names(const std::filesystem::path& proc_root) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(proc_root, error);
  if (error) return names;
  for (const auto& entry : it) {
    std::string pid = entry.path().filename().string();
    if (!is_pid_name(pid)) continue;
    std::string name = process_name(entry.path());
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<RegisteredApp> scan_running_games(const std::vector<std::string>& process_names,
                                              const std::vector<RegisteredApp>& registered,
                                              const std::vector<BlockedApp>& blocked) {
  std::unordered_set<std::string> blocked_set;
  for (const auto& app : blocked) blocked_set.insert(app.exe_name);
  std::unordered_map<std::string, std::string> registered_map;
  for (const auto& app : registered) registered_map[app.exe_name] = app.display_name;  // later entry wins

  const auto& known = known_games();
  std::vector<RegisteredApp> games;
  std::unordered_set<std::string> reported;
  for (const auto& raw : process_names) {
    std::string name = unicode::to_lower_unicode(core::utf8_lossy(raw));
    if (!blocked_set.empty() && blocked_set.contains(name)) continue;
    const std::string* display = nullptr;
    if (auto k = known.find(name); !known.empty() && k != known.end()) {
      display = &k->second;
    } else if (auto r = registered_map.find(name); !registered_map.empty() && r != registered_map.end()) {
      display = &r->second;
    }
    if (display == nullptr || !reported.insert(*display).second) continue;
    games.push_back(RegisteredApp{name, *display});
  }
  return games;
}

std::vector<RegisteredApp> get_running_games(const AppDataDir& app_data_dir, const std::filesystem::path& proc_root,
                                             GameScanCache& cache) {
  if (auto cached = cache.fresh()) return std::move(*cached);
  auto registered = list_registered_apps(app_data_dir);
  auto blocked = list_blocked_apps(app_data_dir);
  try {
    auto games = scan_running_games(running_process_names(proc_root), registered, blocked);
    cache.store(games);
    return games;
  } catch (const std::exception&) {
    return {};
  }
}

void release_game_scan_cache(GameScanCache& cache) { cache.release(); }

std::optional<ForegroundGame> detect_foreground_game() { return std::nullopt; }

bool steam_is_installed(const EnvLookup& env) {
  const auto exists = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  if (auto home = env("HOME")) {
    const std::filesystem::path base(*home);
    for (const char* dir : {".steam", ".local/share/Steam", ".var/app/com.valvesoftware.Steam", "snap/steam"}) {
      if (exists(base / dir)) return true;
    }
  }
  if (auto path = env("PATH")) {
    std::string_view rest(*path);
    while (true) {
      auto colon = rest.find(':');
      std::filesystem::path piece(std::string(rest.substr(0, colon)));
      if (exists(piece / "steam")) return true;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return false;
}

} // namespace vorn
