#pragma once

// The torrc lines a client needs for the private Tor network whose directory
// the environment variable names (tor-private-network.sh writes them to
// <dir>/client-torrc); none when the variable is unset.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace vorn::testing {

[[nodiscard]] inline std::vector<std::string> tor_network_lines(const char* directory_variable) {
  const char* dir = std::getenv(directory_variable);
  if (dir == nullptr) return {};
  std::istringstream in(read_all(std::filesystem::path(dir) / "client-torrc"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

} // namespace vorn::testing
