#pragma once

// A headless PulseAudio with two null sinks (sink_a, the default, and sink_b)
// at 48 kHz, private to the test, reached by this process through ALSA's
// `pulse` PCM (PULSE_SERVER is set here). Recordings come from a sink's
// monitor with parec. Stopped by its pid.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pulse_daemon.h"
#include "temp_dir.h"

namespace vorn::testing {

class PulseServer {
 public:
  PulseServer() {
    pid_ = start_pulseaudio(dir_.path(), {"sink_a", "sink_b"});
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
    for (pid_t& keeper : keepers_) stop_process(keeper);
    stop_process(pid_);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  [[nodiscard]] bool ok() const { return pulse_answers(); }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  static int run(const std::string& command) { return std::system(command.c_str()); }

  static pid_t spawn(const std::vector<std::string>& args) { return spawn_process(args); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::vector<pid_t> keepers_;
};

// parec on a sink's monitor into a raw s16le stereo 48 kHz file; stopped by
// pid. The monitor hands parec its first data only after a while (about 0.7 s
// here, longer on a loaded machine), so the constructor waits for it, and a
// test counts what it records in seconds of sound, not of the clock. The last
// moments before a stop are lost: a test records well past what it plays.
class Recording {
 public:
  static constexpr std::uintmax_t kBytesPerSecond = 48000 * 2 * 2;

  Recording(const std::string& sink, std::filesystem::path file) : file_(std::move(file)) {
    pid_ = PulseServer::spawn({"sh", "-c",
                               "exec parec --device=" + sink +
                                   ".monitor --format=s16le --rate=48000 --channels=2 --raw --latency-msec=20 > '" +
                                   file_.string() + "' 2>> '" + file_.string() + ".log'"});
    (void)eventually([&] { return size() > 0; }, std::chrono::seconds(30));
  }
  ~Recording() { stop(); }
  // The sound recorded so far, in seconds.
  [[nodiscard]] double seconds() const { return static_cast<double>(size()) / kBytesPerSecond; }
  // Waits until the recording holds `total` seconds of sound; false when that
  // took longer than `bound`.
  [[nodiscard]] bool record_until(double total, std::chrono::seconds bound = std::chrono::seconds(60)) {
    return eventually([&] { return seconds() >= total; }, bound);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  [[nodiscard]] std::uintmax_t size() const {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(file_, error);
    return error ? 0 : bytes;
  }

  std::filesystem::path file_;
  pid_t pid_ = -1;
};

} // namespace vorn::testing
