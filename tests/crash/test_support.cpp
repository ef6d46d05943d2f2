/*
 * Gives the crash tests a scratch directory tied to an object's lifetime, byte-exact file helpers,
 * and session dependencies with fixed answers.
 */
#include "test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorn::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-crash-XXXXXX").string();
  // mkdtemp fills in the X's inside pattern's own buffer and returns a pointer into it, so path_
  // copies the name before pattern goes away.
  char* made = ::mkdtemp(pattern.data());
  path_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
}

TempDir::~TempDir() {
  // With an error code, a failed removal doesn't throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

SessionDeps test_session_deps(const std::filesystem::path& dir, const FakeClock& clock,
                              std::string session_id) {
  SessionDeps deps;
  deps.data_dir = dir;
  deps.clock = clock.fn();
  deps.pid = 4242;
  // Repeated calls return the same id, so a test simulating a second run passes its own.
  deps.new_session_id = [id = std::move(session_id)] { return id; };
  deps.system_uptime_secs = [] { return std::uint64_t{321}; };
  deps.is_autostart_launch = [] { return false; };
  deps.refresh_module_table = [] {};
  return deps;
}

} // namespace vorn::testing
