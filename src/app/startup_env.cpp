#include "app/startup_env.h"

#include <cstdlib>

#include "records/run_files.h"

namespace vorn {

namespace {

constexpr std::string_view kApplicationId = "chat.vorn.desktop";

} // namespace

std::optional<std::string> ProcessEnv::get(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void ProcessEnv::set(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void ProcessEnv::unset(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::optional<std::string> MapEnv::get(std::string_view name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void MapEnv::set(std::string_view name, std::string_view value) {
  vars_.insert_or_assign(std::string(name), std::string(value));
}

void MapEnv::unset(std::string_view name) {
  const auto it = vars_.find(name);
  if (it != vars_.end()) {
    vars_.erase(it);
  }
}

std::optional<std::string> env_value(const StartupEnv& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->empty() || !is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::filesystem::path> xdg_base_dir(const StartupEnv& env,
                                                  std::string_view xdg_variable,
                                                  std::string_view home_fallback) {
  if (auto xdg = env_value(env, xdg_variable); xdg && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env_value(env, "HOME")) {
    return std::filesystem::path(*home) / home_fallback;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> startup_app_data_dir(const StartupEnv& env) {
  auto base = xdg_base_dir(env, "XDG_DATA_HOME", ".local/share");
  if (!base) {
    return std::nullopt;
  }
  return *base / kApplicationId;
}

std::optional<std::filesystem::path> startup_app_config_dir(const StartupEnv& env) {
  auto base = xdg_base_dir(env, "XDG_CONFIG_HOME", ".config");
  if (!base) {
    return std::nullopt;
  }
  return *base / kApplicationId;
}

} // namespace vorn
