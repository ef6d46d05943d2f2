#include "vorn/core/app_dirs.h"

#include <cstdlib>

namespace vorn::core {

namespace {

std::optional<std::filesystem::path> absolute_value(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

const char* home_fallback(XdgBase base) {
  switch (base) {
    case XdgBase::data: return ".local/share";
    case XdgBase::config: return ".config";
    case XdgBase::cache: return ".cache";
  }
  return ".local/share";
}

} // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const char* xdg_variable(XdgBase base) {
  switch (base) {
    case XdgBase::data: return "XDG_DATA_HOME";
    case XdgBase::config: return "XDG_CONFIG_HOME";
    case XdgBase::cache: return "XDG_CACHE_HOME";
  }
  return "XDG_DATA_HOME";
}

std::optional<std::filesystem::path> home_from_env(const EnvLookup& env) { return absolute_value(env, "HOME"); }

std::optional<std::filesystem::path> xdg_base_dir(XdgBase base, const EnvLookup& env,
                                                  const std::optional<std::filesystem::path>& home) {
  if (auto value = absolute_value(env, xdg_variable(base))) return value;
  if (home) return *home / home_fallback(base);
  return std::nullopt;
}

Expected<std::filesystem::path, std::string> require_xdg_base_dir(XdgBase base, const EnvLookup& env) {
  auto dir = xdg_base_dir(base, env, home_from_env(env));
  if (!dir) {
    return unexpected(std::string("Neither ") + xdg_variable(base) + " nor HOME names an absolute directory");
  }
  return *dir;
}

Expected<std::filesystem::path, std::string> app_dir(XdgBase base, const EnvLookup& env) {
  auto dir = require_xdg_base_dir(base, env);
  if (!dir) return dir;
  return *dir / kAppIdentifier;
}

} // namespace vorn::core
