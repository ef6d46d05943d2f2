#pragma once

// The misbehaving HTTP server of the update tests (tests/updater/fault_server.py)
// on 127.0.0.1, started as a child and stopped by its pid. With a directory,
// it also serves that directory's files under /files/.

#include <filesystem>
#include <string>

#include "helper_server.h"

namespace vorn::testing {

class FaultServer : public HelperServer {
 public:
  explicit FaultServer(const std::filesystem::path& files = {})
      : HelperServer("tests/updater/fault_server.py", {},
                     files.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                   : std::vector<std::pair<std::string, std::string>>{{"FAULT_FILES", files.string()}}) {}
};

} // namespace vorn::testing
