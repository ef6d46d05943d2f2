#pragma once

// Runs this test binary again as a child under a private dbus-run-session, so
// the credential cases meet a real session bus: with gnome-keyring-daemon
// unlocked from stdin, a bare bus without a Secret Service, or a bus that lists
// one as activatable but cannot start it. The child's *Child tests run only
// there; the keyring daemon, when one runs, is stopped by the pid that owns its
// bus name.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "child_process.h"
#include "temp_dir.h"

namespace vorn::desktop_testing {

inline constexpr const char* kChildEnv = "VORN_DESKTOP_CHILD";

inline std::string child_mode() {
  const char* mode = std::getenv(kChildEnv);
  return mode != nullptr ? mode : "";
}

struct Shell {
  int status = -1;
  std::string output;
};

// `command` with its error output merged, `input` on its standard input.
inline Shell run_shell(const std::string& command, const std::string& input = {}) {
  const std::string full =
      input.empty() ? command + " 2>&1" : "printf '%s' '" + input + "' | " + command + " 2>&1";
  auto result = testing::run_command(full);
  return Shell{result.status, std::move(result.out)};
}

inline std::string self_path() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// A session bus configuration; `service_dir` lists activatable services.
inline std::string bus_config(const std::string& service_dir) {
  std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>";
  if (!service_dir.empty()) config += "<servicedir>" + service_dir + "</servicedir>";
  config +=
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  return config;
}

class ChildBus {
 public:
  // `child_env` names the variable that tells the child which case it runs.
  explicit ChildBus(std::string child_env = kChildEnv) : child_env_(std::move(child_env)) {
    for (const char* dir : {"xdg-data", "run", "home"}) {
      std::filesystem::create_directories(temp_ / dir);
      ::chmod((temp_ / dir).c_str(), 0700);
    }
  }

  // Runs the child tests `filter` under a bus of their own (`bus_args` for
  // dbus-run-session), after `prologue` has run inside it.
  Shell run(const std::string& mode, const std::string& filter, const std::string& bus_args,
            const std::string& prologue) {
    const std::string env = "env XDG_DATA_HOME=" + (temp_ / "xdg-data").string() +
                            " XDG_RUNTIME_DIR=" + (temp_ / "run").string() + " HOME=" +
                            (temp_ / "home").string() + " " + child_env_ + "=" + mode;
    testing::write_plain(temp_ / "child.sh",
                         prologue + "\n\"$1\" --gtest_filter='" + filter +
                             "'\nrc=$?\n"
                             "pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                             "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets "
                             "2>/dev/null | awk '/uint32/ {print $2}')\n"
                             "[ -n \"$pid\" ] && kill \"$pid\"\nexit $rc\n");
    return run_shell("cd " + temp_.path().string() + " && " + env + " dbus-run-session " + bus_args + " -- sh " +
                     (temp_ / "child.sh").string() + " " + self_path());
  }

  // A configuration file for a bare bus, or one with `services` activatable.
  std::string config_file(const std::string& name, bool with_activatable_secrets) {
    std::string services;
    if (with_activatable_secrets) {
      testing::write_plain(temp_ / "services" / "org.freedesktop.secrets.service",
                           "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n");
      services = (temp_ / "services").string();
    }
    testing::write_plain(temp_ / name, bus_config(services));
    return (temp_ / name).string();
  }

  [[nodiscard]] const std::filesystem::path& path() const { return temp_.path(); }

 private:
  std::string child_env_;
  testing::TempDir temp_;
};

} // namespace vorn::desktop_testing
