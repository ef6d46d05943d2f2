#include "vorn/shell/paths.h"

#include <cstdlib>

namespace vorn::shell {

namespace {

// An XDG base directory: the variable when it holds an absolute path (relative values are
// invalid by the XDG rules and ignored), else HOME joined with the fallback.
Result<std::filesystem::path> base_dir(const char* variable, const char* home_fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return make_error(std::string("Neither ") + variable + " nor HOME names an absolute directory");
  }
  return std::filesystem::path(home) / home_fallback;
}

Result<std::filesystem::path> app_dir(const char* variable, const char* home_fallback, const std::string& id) {
  auto base = base_dir(variable, home_fallback);
  if (!base) return base;
  return *base / id;
}

} // namespace

PathResolver::PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

Result<std::filesystem::path> PathResolver::app_data_dir() const {
  return app_dir("XDG_DATA_HOME", ".local/share", identifier_);
}

Result<std::filesystem::path> PathResolver::app_config_dir() const {
  return app_dir("XDG_CONFIG_HOME", ".config", identifier_);
}

Result<std::filesystem::path> PathResolver::app_cache_dir() const {
  return app_dir("XDG_CACHE_HOME", ".cache", identifier_);
}

Result<std::filesystem::path> PathResolver::app_log_dir() const {
  auto data = app_data_dir();
  if (!data) return data;
  return *data / "logs";
}

} // namespace vorn::shell
