#pragma once

// The single-instance facility: one running instance per user and D-Bus session.
//
// The first process claims the well-known session-bus name "<identifier>.SingleInstance"
// and exports one method there. A later process finds the name taken, hands its argument
// list and working directory to the owner through that method and ends with exit code 0
// before the application's setup hook runs, so it never opens a window. The running
// instance first gives the arguments to the deep-link facility (when that plugin is
// registered), then calls the application's handler.
//
// Without a session bus (or when the bus refuses the name request) every start runs as an
// independent instance and the handler is never called.
//
// Threads: the plugin's setup runs on the main thread inside AppBuilder::build(); the
// handler is called on the main thread, from the event loop.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/shell/app.h"
#include "vorn/shell/result.h"

namespace vorn::shell {

inline constexpr std::string_view kSingleInstancePluginName = "single-instance";
// How long a second start waits for the running instance to take its arguments.
inline constexpr int kSecondStartCallTimeoutMs = 10000;

// A second start's argument list (program path first) and working directory.
using SecondStartHandler =
    std::function<void(App& app, const std::vector<std::string>& argv, const std::string& cwd)>;

// The session-bus name, object path and interface the facility uses for `identifier`
// (an application id such as "chat.vorn.desktop").
struct SingleInstanceAddress {
  std::string bus_name;
  std::string object_path;
  std::string interface_name;
};
[[nodiscard]] SingleInstanceAddress single_instance_address(std::string_view identifier);

// The "single-instance" plugin. Its setup either makes this process the running instance
// or, when another process already is, hands this process's arguments over and ends it.
[[nodiscard]] Plugin single_instance_plugin(std::string identifier, SecondStartHandler handler);

// Hands `argv` and `cwd` to the running instance of `identifier` on the session bus and
// waits for it to take them. Any thread; blocking. Fails when there is no session bus, no
// running instance, or it did not answer in time.
[[nodiscard]] Result<void> send_second_start(std::string_view identifier, const std::vector<std::string>& argv,
                                             const std::string& cwd);

// This process's own argument list as the kernel keeps it (/proc/self/cmdline).
[[nodiscard]] std::vector<std::string> own_command_line();

} // namespace vorn::shell
