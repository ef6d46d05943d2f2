#pragma once

// A headless PulseAudio private to the test: its own HOME and XDG runtime,
// config and state directories under `dir`, anonymous access on a unix socket
// there, the null sinks asked for (48 kHz stereo) and module-always-sink.
// PULSE_SERVER points this process and its children at it.
//
// The tests' daemon copies every packet's samples through the socket; a
// user's daemon hands them over in shared memory (memfd) with a shared ring
// for the packets, which costs a client far fewer system calls. Benchmarks
// of client cost ask for the user's way.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace vorn::testing {

// Makes `dir`/{home,runtime,config,state} (runtime owner-only) and points HOME and XDG_* at them.
inline void use_private_session_dirs(const std::filesystem::path& dir) {
  for (const char* sub : {"home", "runtime", "config", "state"}) std::filesystem::create_directories(dir / sub);
  ::chmod((dir / "runtime").c_str(), 0700);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
}

// Whether the server PULSE_SERVER names answers.
[[nodiscard]] inline bool pulse_answers() { return std::system("pactl info >/dev/null 2>&1") == 0; }

enum class PulseTransport { copied, shared_memory };

// Starts the daemon (logging to `dir`/pulse.log) and waits for it to answer; its pid.
inline pid_t start_pulseaudio(const std::filesystem::path& dir, const std::vector<std::string>& null_sinks,
                              PulseTransport transport = PulseTransport::copied) {
  use_private_session_dirs(dir);
  const std::string socket = (dir / "runtime" / "pulse.sock").string();
  ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  const std::string shm = transport == PulseTransport::copied ? "--disable-shm=yes" : "--disable-shm=no";
  std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", shm,
                                   "--log-target=file:" + (dir / "pulse.log").string(),
                                   "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket};
  for (const auto& sink : null_sinks) args.push_back("--load=module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  args.emplace_back("--load=module-always-sink");
  const pid_t pid = spawn_process(args);
  (void)eventually(pulse_answers, std::chrono::seconds(15));
  return pid;
}

} // namespace vorn::testing
