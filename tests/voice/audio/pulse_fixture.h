#pragma once

// A headless PulseAudio with two null sinks (sink_a, the default, and sink_b)
// at 48 kHz, private to the test, reached by this process through ALSA's
// `pulse` PCM (PULSE_SERVER is set here). Recordings come from a sink's
// monitor with parec. Stopped by its pid.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace vorn::testing {

class PulseServer {
 public:
  PulseServer() {
    for (const char* sub : {"home", "runtime", "config"}) std::filesystem::create_directories(dir_.path() / sub);
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
    socket_ = (dir_.path() / "runtime" / "pulse.sock").string();
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    std::vector<std::string> args = {
        "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm=yes",
        "--log-target=file:" + (dir_.path() / "pulse.log").string(),
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
        "--load=module-null-sink sink_name=sink_a rate=48000 channels=2",
        "--load=module-null-sink sink_name=sink_b rate=48000 channels=2",
        "--load=module-always-sink"};
    pid_ = spawn(args);
    for (int i = 0; i < 200 && !ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)run("pactl set-default-sink sink_a");
    // A null sink left idle schedules its next render far ahead, and a new
    // stream waits for it (about a second here); a silent low-latency stream
    // keeps each sink rendering in small steps.
    for (const char* sink : {"sink_a", "sink_b"}) {
      keepers_.push_back(spawn({"pacat", "--playback", std::string("--device=") + sink, "--raw", "--format=s16le",
                                "--rate=48000", "--channels=2", "--latency-msec=10", "/dev/zero"}));
    }
  }
  ~PulseServer() {
    for (pid_t keeper : keepers_) {
      if (keeper <= 0) continue;
      ::kill(keeper, SIGTERM);
      int status = 0;
      ::waitpid(keeper, &status, 0);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  [[nodiscard]] bool ok() const { return run("pactl info >/dev/null 2>&1") == 0; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  static int run(const std::string& command) { return std::system(command.c_str()); }

  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
  }

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  std::vector<pid_t> keepers_;
};

// parec on a sink's monitor into a raw s16le stereo 48 kHz file; stopped by pid.
class Recording {
 public:
  Recording(const std::string& sink, std::filesystem::path file) : file_(std::move(file)) {
    pid_ = PulseServer::spawn({"sh", "-c",
                               "exec parec --device=" + sink +
                                   ".monitor --format=s16le --rate=48000 --channels=2 --raw --latency-msec=20 > '" +
                                   file_.string() + "' 2>> '" + file_.string() + ".log'"});
    // The monitor hands parec its first data only after about 0.7 s, and the
    // last moments before a stop are lost: a test records well before and
    // after what it plays.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  ~Recording() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

} // namespace vorn::testing
