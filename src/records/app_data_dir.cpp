#include "records/app_data_dir.h"

#include <cstdlib>
#include <system_error>

namespace vorn {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> resolve_app_data_dir(const EnvLookup& env) {
  std::filesystem::path base;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = env("HOME")) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  auto dir = base / kApplicationIdentifier;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

const std::optional<std::filesystem::path>& app_data_dir() {
  static const std::optional<std::filesystem::path> dir = resolve_app_data_dir(process_env);
  return dir;
}

} // namespace vorn
