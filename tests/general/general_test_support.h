#pragma once

// Temporary directories, file helpers and a map-backed environment for the
// general command tests.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "records/app_data_dir.h"

namespace vorn::general_testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content`, creating parent directories.
void put_file(const std::filesystem::path& path, std::string_view content);
[[nodiscard]] std::string slurp(const std::filesystem::path& path);

// An environment made of the given variables only.
[[nodiscard]] EnvLookup env_of(std::map<std::string, std::string> vars);

} // namespace vorn::general_testing
