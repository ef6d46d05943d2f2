#include "app/entry_env.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "vorn/shell/paths.h"

namespace vorn {

namespace {

[[nodiscard]] std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

[[nodiscard]] std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

} // namespace

bool make_dirs(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  return !error && std::filesystem::is_directory(dir, error);
}

bool apply_gst_registry(StartupEnv& env, const MakeDirs& make) {
  if (!env.get("APPIMAGE") || env.get(kGstRegistryEnv)) return false;
  std::filesystem::path base;
  if (auto cache = env.get("XDG_CACHE_HOME")) {
    base = *cache;
  } else if (auto home = env.get("HOME")) {
    base = std::filesystem::path(*home) / ".cache";
  } else {
    return false;
  }
  const auto dir = base / std::string(shell::kAppIdentifier);
  if (!make(dir)) return false;
  env.set(kGstRegistryEnv, (dir / std::string(kGstRegistryFileName)).string());
  return true;
}

bool apply_webkit_sandbox_switch(StartupEnv& env, const std::filesystem::path& switch_file,
                                 const WriteText& write_stderr) {
  if (env.get(kWebkitForceSandboxEnv) || !env.get("APPIMAGE")) return false;
  const auto text = read_text(switch_file);
  if (!text || trim(*text) != "1") return false;
  write_stderr(kAppArmorSandboxNotice);
  env.set(kWebkitForceSandboxEnv, "0");
  return true;
}

bool is_autostart_launch(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& arg) { return arg == kAutostartSwitch; });
}

} // namespace vorn
