#pragma once

// The real `vorn-desktop` binary as a child of a test: started with XDG
// directories of the test's own under the test display, watched through the
// files and windows it makes, and stopped.
//
// A test binary that uses this compiles host_process.cpp and defines
// VORN_DESKTOP_BINARY as the path of the host program.
//
// Thread: everything here is used from the test's own thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_port.h"

namespace vorn::testing {

// Guards against a host that never comes up or never ends; not measures.
inline constexpr std::chrono::milliseconds kHostGuard = std::chrono::seconds(30);

// Polls `done` until it holds or `guard` has passed; whether it held.
[[nodiscard]] bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds guard = kHostGuard);

// How one host is started.
struct HostLaunch {
  // The arguments after the program name.
  std::vector<std::string> args;
  // "NAME=value" entries set for the host, in place of any inherited NAME.
  std::vector<std::string> env;
  // The file under the root that receives the host's output (appended).
  std::string log_name = "host.log";
  // A program (absolute path first) that is run in the host's place and execs
  // the host path and arguments it is given after these entries, so the host
  // keeps the pid; for example a mount namespace without some library.
  std::vector<std::string> exec_through;
};

// One host process. It sees `root`/{data,config,cache,runtime} as its XDG
// directories (made here, the runtime one owner-only) and none of the test's
// XDG_*, VORN_* or APPIMAGE variables. It leaves no core file when killed.
// Killed and reaped when it goes out of scope.
class HostProcess {
 public:
  explicit HostProcess(const std::filesystem::path& root, const HostLaunch& launch = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const;

  // Sends `sig` and reaps the host; the wait status. A host still running after
  // kHostGuard fails the test, naming its threads' stacks and the last of its
  // breadcrumbs and output, and is killed.
  int end_with(int sig);
  // The wait status once the host ended by itself within `guard`.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds guard = kHostGuard);

 private:
  // What a host that would not end was doing: its threads' stacks (when gdb
  // is installed), the tail of its breadcrumbs and of its output.
  [[nodiscard]] std::string hang_report() const;

  std::filesystem::path root_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};


// Whether the desktop log of the host under `root` holds a "Previous run
// classified" record that names `outcome`.
[[nodiscard]] bool logged_previous_run_as(const std::filesystem::path& root, std::string_view outcome);

// What `command` (run by the shell) printed on its standard output.
[[nodiscard]] std::string shell_output(const std::string& command);

struct WindowGeometry {
  std::string id;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The mapped, viewable top-level windows titled exactly "Vorn" on the test
// display, without the toolkit's tiny hidden leader window.
[[nodiscard]] std::vector<WindowGeometry> visible_vorn_windows();

} // namespace vorn::testing
