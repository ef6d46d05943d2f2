#pragma once

// A private desktop sound server for the attenuation tests: a headless
// PulseAudio with a null sink, or, when VORN_TEST_SOUND_SERVER is "pipewire",
// PipeWire with WirePlumber and its PulseAudio server (inside the test's own
// D-Bus session). Both get private HOME, XDG runtime, config and state
// directories; PULSE_SERVER points this process and its children at it.
// Every daemon is stopped by its pid.
//
// Players stand in for other applications: paplay of a sox tone, each with
// its own application name and binary, started detached (their parent is
// then process 1, not the test) unless a test wants a child of its own.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "pulse_daemon.h"
#include "temp_dir.h"

namespace vorn::testing {

struct SinkInput {
  std::uint32_t index = 0;
  std::string name;    // application.name
  std::string binary;  // application.process.binary
  std::vector<std::uint32_t> channels;
  bool muted = false;
  [[nodiscard]] std::uint32_t loudest() const {
    std::uint32_t m = 0;
    for (auto v : channels) m = std::max(m, v);
    return m;
  }
};

// Writes ten minutes (by default) of a stereo sine at `frequency` Hz and
// `volume` (0..1) to the WAV file `path`, with sox. 16-bit at 8 kHz, which the
// sound server resamples: 19 MB where sox's default 32-bit 48 kHz takes 220 MB,
// a dozen of which filled a build machine's disk and took seconds each to write.
inline void write_tone(const std::filesystem::path& path, double frequency, double volume, int seconds = 600) {
  (void)std::system(("sox -n -r 8000 -b 16 -c 2 '" + path.string() + "' synth " + std::to_string(seconds) + " sine " +
                     std::to_string(frequency) + " vol " + std::to_string(volume) + " 2>/dev/null").c_str());
}

class SoundServer {
 public:
  // `transport` applies to PulseAudio; PipeWire's server has one way only.
  explicit SoundServer(PulseTransport transport = PulseTransport::copied)
      : pipewire_(std::getenv("VORN_TEST_SOUND_SERVER") != nullptr &&
                  std::string(std::getenv("VORN_TEST_SOUND_SERVER")) == "pipewire") {
    if (pipewire_) {
      use_private_session_dirs(dir_.path());
      ::setenv("PULSE_SERVER", ("unix:" + (dir_.path() / "runtime" / "pulse" / "native").string()).c_str(), 1);
      daemons_.push_back(spawn_logged({"pipewire"}, "pipewire.log"));
      wait_for([&] { return std::filesystem::exists(dir_.path() / "runtime" / "pipewire-0"); });
      daemons_.push_back(spawn_logged({"wireplumber"}, "wireplumber.log"));
      daemons_.push_back(spawn_logged({"pipewire-pulse"}, "pipewire-pulse.log"));
      wait_for([&] { return ok(); });
      (void)std::system("pactl load-module module-null-sink sink_name=test_sink >/dev/null 2>&1");
      (void)std::system("pactl set-default-sink test_sink >/dev/null 2>&1");
    } else {
      daemons_.push_back(start_pulseaudio(dir_.path(), {"test_sink"}, transport));
    }
  }
  ~SoundServer() {
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) stop_process(*it);
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  [[nodiscard]] static bool ok() { return pulse_answers(); }
  [[nodiscard]] bool pipewire() const { return pipewire_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  // The players' 440 Hz tone, written on first use: most tests of a sound server play none.
  [[nodiscard]] const std::filesystem::path& tone() const {
    if (tone_.empty()) {
      tone_ = dir_.path() / "tone.wav";
      write_tone(tone_, 440, 0.1);
    }
    return tone_;
  }

  // `pactl -f json list <what>`: an array, or a discarded value when the
  // listing cannot be read.
  [[nodiscard]] static nlohmann::json pactl_list(const std::string& what) {
    auto parsed = nlohmann::json::parse(run_output("pactl -f json list " + what + " 2>/dev/null"), nullptr, false);
    return parsed.is_array() ? parsed : nlohmann::json(nlohmann::json::value_t::discarded);
  }

  // `pactl -f json list sink-inputs`.
  [[nodiscard]] static std::vector<SinkInput> sink_inputs() {
    std::vector<SinkInput> out;
    const auto parsed = pactl_list("sink-inputs");
    if (!parsed.is_array()) return out;
    auto text = [](const nlohmann::json& object, const char* key) {
      return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                                  : std::string();
    };
    for (const auto& input : parsed) {
      if (!input.is_object()) continue;
      SinkInput s;
      if (input.contains("index") && input["index"].is_number_unsigned()) s.index = input["index"].get<std::uint32_t>();
      const nlohmann::json props = input.contains("properties") ? input["properties"] : nlohmann::json();
      s.name = text(props, "application.name");
      s.binary = text(props, "application.process.binary");
      s.muted = input.contains("mute") && input["mute"].is_boolean() && input["mute"].get<bool>();
      if (input.contains("volume") && input["volume"].is_object()) {
        for (const auto& [channel, volume] : input["volume"].items()) {
          if (volume.is_object() && volume.contains("value") && volume["value"].is_number()) {
            s.channels.push_back(volume["value"].get<std::uint32_t>());
          }
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  // Whether the server still has a client of process `pid`. A killed client's
  // requests already in its socket are still carried out; once the server has
  // dropped the client, none is left to come. A listing that cannot be read
  // counts as the client still there: only the server's word ends the wait.
  [[nodiscard]] static bool has_client_of(pid_t pid) {
    const auto parsed = pactl_list("clients");
    if (!parsed.is_array()) return true;
    const std::string wanted = std::to_string(pid);
    for (const auto& client : parsed) {
      if (!client.is_object() || !client.contains("properties") || !client["properties"].is_object()) continue;
      const auto& props = client["properties"];
      if (props.contains("application.process.id") && props["application.process.id"] == wanted) return true;
    }
    return false;
  }
  // Waits until every stream's listed volume is the last one sent to it.
  // PipeWire's PulseAudio server answers a volume change before the stream's
  // node has taken it and lists the old volume until then (here, 118 of 200
  // listings made right after a change). A later change goes the same way
  // behind it: once one stream is listed muted and then unmuted again, the
  // volume changes sent before are listed too (here, 150 of 150 times, for a
  // change of another stream). PulseAudio takes a change before it answers:
  // nothing to wait for.
  [[nodiscard]] bool settle_volumes() const {
    if (!pipewire_) return true;
    const auto inputs = sink_inputs();
    if (inputs.empty()) return true;
    const std::uint32_t index = inputs.front().index;
    for (const bool mute : {true, false}) {
      (void)std::system(("pactl set-sink-input-mute " + std::to_string(index) + (mute ? " 1" : " 0")).c_str());
      const bool listed = eventually(
          [&] {
            for (const auto& input : sink_inputs()) {
              if (input.index == index) return input.muted == mute;
            }
            return false;
          },
          std::chrono::seconds(20));
      if (!listed) return false;
    }
    return true;
  }
  // Whether some record stream reads the source named `source` (a sink's
  // monitor, say).
  [[nodiscard]] static bool records_from(const std::string& source) {
    const auto sources = pactl_list("sources");
    const auto outputs = pactl_list("source-outputs");
    if (!sources.is_array() || !outputs.is_array()) return false;
    for (const auto& found : sources) {
      if (!found.is_object() || found.value("name", std::string()) != source || !found.contains("index")) continue;
      for (const auto& output : outputs) {
        if (output.is_object() && output.contains("source") && output["source"] == found["index"]) return true;
      }
    }
    return false;
  }
  // The loudest channel of the stream with that application name; none when absent.
  [[nodiscard]] static std::optional<std::uint32_t> volume_of(const std::string& name) {
    for (const auto& input : sink_inputs()) {
      if (input.name == name) return input.loudest();
    }
    return std::nullopt;
  }
  [[nodiscard]] static std::optional<std::uint32_t> index_of(const std::string& name) {
    for (const auto& input : sink_inputs()) {
      if (input.name == name) return input.index;
    }
    return std::nullopt;
  }

 private:
  pid_t spawn_logged(const std::vector<std::string>& args, const std::string& log) {
    std::string command = "exec";
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " > '" + (dir_.path() / log).string() + "' 2>&1";
    return spawn_process({"sh", "-c", command});
  }
  static void wait_for(const std::function<bool()>& done) { (void)eventually(done, std::chrono::seconds(15)); }

  TempDir dir_;
  bool pipewire_;
  mutable std::filesystem::path tone_;
  std::vector<pid_t> daemons_;
};

// One paplay of the tone as another application. Detached players are not
// descendants of the test process; stopped by pid either way.
class Player {
 public:
  enum class Parent { detached, this_process };

  Player(const SoundServer& server, const std::string& name, const std::string& binary,
         Parent parent = Parent::detached) : name_(name) {
    if (parent == Parent::this_process) {
      pid_ = spawn_process({"paplay", "--property=application.name=" + name,
                            "--property=application.process.binary=" + binary, server.tone().string()});
      child_ = true;
    } else {
      const auto pid_file = server.dir() / ("player-" + std::to_string(++count()) + ".pid");
      const std::string command = "paplay \"--property=application.name=$0\" \"--property=application.process.binary=$1\" "
                                  "\"$2\" >/dev/null 2>&1 & echo $! > \"$3\"";
      pid_t shell = spawn_process({"setsid", "sh", "-c", command, name, binary, server.tone().string(), pid_file.string()});
      int status = 0;
      ::waitpid(shell, &status, 0);
      (void)eventually([&] { return !read_all(pid_file).empty(); }, std::chrono::seconds(5));
      // Held while it is known to be this player: it may end before the test does (with its server, say).
      detached_ = ForeignProcess::find(static_cast<pid_t>(std::atoi(read_all(pid_file).c_str())),
                                       "--property=application.name=" + name);
    }
    (void)eventually([&] { return SoundServer::volume_of(name_).has_value(); });
  }
  ~Player() {
    if (child_) stop_process(pid_);
    if (detached_) detached_->signal(SIGTERM);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  [[nodiscard]] std::optional<std::uint32_t> volume() const { return SoundServer::volume_of(name_); }
  [[nodiscard]] std::uint32_t index() const { return SoundServer::index_of(name_).value_or(0); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::string name_;
  pid_t pid_ = -1;
  bool child_ = false;
  std::optional<ForeignProcess> detached_;
};

} // namespace vorn::testing
