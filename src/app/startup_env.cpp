#include "app/startup_env.h"

#include <cstdlib>

#include "records/run_files.h"
#include "vorn/core/app_dirs.h"

namespace vorn {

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

namespace {

std::optional<std::filesystem::path> startup_app_dir(const StartupEnv& env, core::XdgBase base) {
  auto dir = core::app_dir(base, [&](const char* name) { return env_value(env, name); });
  if (!dir) return std::nullopt;
  return *dir;
}

} // namespace

std::optional<std::filesystem::path> startup_app_data_dir(const StartupEnv& env) {
  return startup_app_dir(env, core::XdgBase::data);
}

std::optional<std::filesystem::path> startup_app_config_dir(const StartupEnv& env) {
  return startup_app_dir(env, core::XdgBase::config);
}

} // namespace vorn
