#pragma once

// Resolves the application's own directories (data, config, cache, log) by vorn-core's rule
// (vorn/core/app_dirs.h), under an identifier of the caller's choice. Pure and thread-safe:
// it reads the environment when asked and creates nothing.

#include <filesystem>
#include <string>
#include <string_view>

#include "vorn/core/app_dirs.h"
#include "vorn/shell/result.h"

namespace vorn::shell {

using core::kAppIdentifier;

class PathResolver {
 public:
  explicit PathResolver(std::string identifier = std::string(kAppIdentifier));

  // $XDG_DATA_HOME/<id>, else $HOME/.local/share/<id>.
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
  // $XDG_CONFIG_HOME/<id>, else $HOME/.config/<id>.
  [[nodiscard]] Result<std::filesystem::path> app_config_dir() const;
  // $XDG_CACHE_HOME/<id>, else $HOME/.cache/<id>.
  [[nodiscard]] Result<std::filesystem::path> app_cache_dir() const;
  // The "logs" folder of the data directory.
  [[nodiscard]] Result<std::filesystem::path> app_log_dir() const;

  [[nodiscard]] const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

} // namespace vorn::shell
