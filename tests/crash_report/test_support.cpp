#include "test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorn::testing {

SessionDeps test_session_deps(const std::filesystem::path& dir, const FakeClock& clock,
                              std::string session_id) {
  SessionDeps deps;
  deps.data_dir = dir;
  deps.clock = clock.fn();
  deps.pid = 4242;
  deps.new_session_id = [id = std::move(session_id)] { return id; };
  deps.system_uptime_secs = [] { return std::uint64_t{321}; };
  deps.is_autostart_launch = [] { return false; };
  deps.refresh_module_table = [] {};
  return deps;
}

} // namespace vorn::testing
