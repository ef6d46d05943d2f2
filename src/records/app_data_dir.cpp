#include "records/app_data_dir.h"

#include <system_error>

namespace vorn {

std::optional<std::filesystem::path> resolve_app_data_dir(const EnvLookup& env) {
  const auto resolved = core::app_dir(core::XdgBase::data, env);
  if (!resolved) return std::nullopt;
  const std::filesystem::path& dir = resolved.value();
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
