#include "app/entry_env.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "vorn/core/files.h"
#include "vorn/core/text.h"
#include "vorn/core/app_dirs.h"

namespace vorn {

namespace {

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
  const auto dir = base / std::string(core::kAppIdentifier);
  if (!make(dir)) return false;
  env.set(kGstRegistryEnv, (dir / std::string(kGstRegistryFileName)).string());
  return true;
}

bool apply_webkit_sandbox_switch(StartupEnv& env, const std::filesystem::path& switch_file,
                                 const WriteText& write_stderr) {
  if (env.get(kWebkitForceSandboxEnv) || !env.get("APPIMAGE")) return false;
  const auto text = core::try_read_file(switch_file);
  if (!text || core::trim_ascii(*text) != "1") return false;
  write_stderr(kAppArmorSandboxNotice);
  env.set(kWebkitForceSandboxEnv, "0");
  return true;
}

bool is_autostart_launch(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& arg) { return arg == kAutostartSwitch; });
}

} // namespace vorn
