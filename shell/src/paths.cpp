#include "vorn/shell/paths.h"

namespace vorn::shell {

namespace {

Result<std::filesystem::path> app_dir(core::XdgBase base, const std::string& id) {
  auto dir = core::require_xdg_base_dir(base);
  if (!dir) return make_error(dir.error());
  return *dir / id;
}

} // namespace

PathResolver::PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

Result<std::filesystem::path> PathResolver::app_data_dir() const {
  return app_dir(core::XdgBase::data, identifier_);
}

Result<std::filesystem::path> PathResolver::app_config_dir() const {
  return app_dir(core::XdgBase::config, identifier_);
}

Result<std::filesystem::path> PathResolver::app_cache_dir() const {
  return app_dir(core::XdgBase::cache, identifier_);
}

Result<std::filesystem::path> PathResolver::app_log_dir() const {
  auto data = app_data_dir();
  if (!data) return data;
  return *data / "logs";
}

} // namespace vorn::shell
