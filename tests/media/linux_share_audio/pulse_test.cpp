// Desktop audio against a real sound server: a headless PulseAudio, or (with
// VORN_TEST_SOUND_SERVER=pipewire) PipeWire with its PulseAudio server.
// Other applications are pacat players of distinct sox tones, started
// detached with `setsid -f` so that they are not descendants of the test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <regex>
#include <thread>

#include "media/linux_share_audio/desktop_audio.h"
#include "media/linux_share_audio/proc_readers.h"
#include "loopback_port.h"
#include "scoped_env.h"
#include "sound_server.h"

namespace vorn::linux_share_audio {
namespace {

using testing::SoundServer;
using testing::eventually;
using testing::read_all;
using testing::run_output;
using testing::write_tone;

constexpr double kToneA = 440;
constexpr double kToneB = 1250;

// Power of one frequency in interleaved stereo s16 (left channel): Goertzel
// over a Hann window, so that one tone's leakage does not pass for the other.
double tone_power(const std::vector<std::int16_t>& samples, double frequency) {
  const double w = 2 * std::numbers::pi * frequency / 48000;
  const double coefficient = 2 * std::cos(w);
  const std::size_t count = samples.size() / 2;
  double s1 = 0;
  double s2 = 0;
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i / 2) / static_cast<double>(count));
    const double s0 = window * samples[i] / 32768.0 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

std::uint64_t start_time_of(pid_t pid) {
  return parse_stat_start_time(read_all("/proc/" + std::to_string(pid) + "/stat")).value_or(0);
}

// A detached player of its own tone; its pid is the pacat's own.
class TonePlayer {
 public:
  TonePlayer(const SoundServer& server, const std::string& name, double frequency, const std::string& prefix = {})
      : name_(name) {
    static int count = 0;
    const auto dir = server.dir();
    const auto tone = dir / (name + ".wav");
    write_tone(tone, frequency, 0.3);
    pid_file_ = dir / ("tone-" + std::to_string(++count) + ".pid");
    const std::string player = "pacat --file-format=wav '--property=application.name=" + name + "' '" +
                               tone.string() + "'";
    const std::string command = prefix.empty()
        ? "setsid -f sh -c \"echo \\$\\$ > '" + pid_file_.string() + "'; exec " + player + "\" >/dev/null 2>&1"
        : "setsid -f " + prefix + " sh -c \"" + spend_pids(server) + player + " & wait\" >/dev/null 2>&1 &";
    (void)std::system(command.c_str());
    if (prefix.empty()) {
      (void)eventually([&] { return !read_all(pid_file_).empty(); }, std::chrono::seconds(5));
      pid_ = static_cast<pid_t>(std::atoi(read_all(pid_file_).c_str()));
      // Held while it is known to be this player: it may end before the test does (with its server, say).
      held_ = testing::ForeignProcess::find(pid_, tone.string());
    }
    // A loaded machine can take its time to start a player, the more so one in
    // namespaces of its own.
    (void)eventually([&] { return SoundServer::index_of(name_).has_value(); }, std::chrono::seconds(30));
  }
  ~TonePlayer() { stop(); }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  void stop() {
    if (held_) held_->signal(SIGKILL);
    held_.reset();
    pid_ = -1;
    (void)eventually([&] { return !SoundServer::index_of(name_).has_value(); });
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The PulseAudio and PipeWire runs of this suite share the machine; a
  // sandboxed player of each with the same innermost pid and binary is
  // rightly refused as ambiguous. Spending a few pids in the PipeWire run's
  // namespace first keeps the two apart.
  static std::string spend_pids(const SoundServer& server) {
    return server.pipewire() ? "for i in 1 2 3 4 5 6 7 8; do /bin/true; done; " : "";
  }
  [[nodiscard]] std::uint32_t index() const { return SoundServer::index_of(name_).value_or(0); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::filesystem::path pid_file_;
  pid_t pid_ = -1;
  std::optional<testing::ForeignProcess> held_;
};

// The two tones' powers summed over the whole frames of a capture: each
// 10 ms frame is measured on its own (a sound server that delivers in bursts
// leaves silent gaps whose edges would otherwise smear one tone into the other).
std::pair<double, double> frame_tone_powers(const std::vector<std::int16_t>& samples, double first, double second) {
  double a = 0;
  double b = 0;
  for (std::size_t at = 0; at + kFrameSamples <= samples.size(); at += kFrameSamples) {
    const std::vector<std::int16_t> frame(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                          samples.begin() + static_cast<std::ptrdiff_t>(at + kFrameSamples));
    if (std::count(frame.begin(), frame.end(), 0) > 8) continue;  // a frame with a gap in it
    a += tone_power(frame, first);
    b += tone_power(frame, second);
  }
  return {a, b};
}

const AudioApp* find_app(const std::vector<AudioApp>& apps, const std::string& name) {
  for (const auto& app : apps) {
    if (app.name == name) return &app;
  }
  return nullptr;
}

// `seconds` of sound from a started capture (48 kHz stereo), counted in
// frames as they arrive, not waited for on the clock: on a loaded machine the
// streams may fall behind. Returns what came within `bound` otherwise.
std::vector<std::int16_t> collect(DesktopAudioHandle& handle, double seconds,
                                  std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto wanted = static_cast<std::size_t>(seconds * 48000) * 2;
  std::vector<std::int16_t> samples;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (samples.size() < wanted && std::chrono::steady_clock::now() < until) {
    while (auto frame = handle.frames.try_receive()) samples.insert(samples.end(), frame->begin(), frame->end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(samples.size(), wanted) << "the capture gave " << samples.size() << " samples within " << bound.count()
                                    << " s";
  return samples;
}

DesktopAudioHandle start_or_fail(std::string_view target) {
  auto handle = start_desktop_audio(target);
  EXPECT_TRUE(handle) << (handle ? "" : handle.error());
  if (!handle) std::abort();
  EXPECT_EQ(handle.value().start_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = handle.value().start_result.get();
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return std::move(handle.value());
}

void stop_and_wait(DesktopAudioHandle& handle) {
  handle.request_stop();
  EXPECT_TRUE(eventually([] { return !desktop_audio_capture_running(); }, std::chrono::seconds(10)));
}

class DesktopAudioPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new SoundServer();
    ASSERT_TRUE(SoundServer::ok()) << "no sound server";
    a_ = new TonePlayer(*server_, "Alpha Tone", kToneA);
    b_ = new TonePlayer(*server_, "Beta Tone", kToneB);
  }
  static void TearDownTestSuite() {
    delete b_;
    delete a_;
    delete server_;
  }
  static std::string id_of(const TonePlayer& player) {
    auto apps = discover_audio_apps();
    EXPECT_TRUE(apps) << (apps ? "" : apps.error());
    if (!apps) return {};
    const AudioApp* app = find_app(apps.value(), player.name());
    return app != nullptr ? app->id : std::string();
  }

  static SoundServer* server_;
  static TonePlayer* a_;
  static TonePlayer* b_;
};
SoundServer* DesktopAudioPulse::server_ = nullptr;
TonePlayer* DesktopAudioPulse::a_ = nullptr;
TonePlayer* DesktopAudioPulse::b_ = nullptr;

TEST_F(DesktopAudioPulse, ListsPlayersWithIdsOfTheirProcessAndClient) {
  auto apps = discover_audio_apps();
  ASSERT_TRUE(apps) << apps.error();
  for (const TonePlayer* player : {a_, b_}) {
    const AudioApp* app = find_app(apps.value(), player->name());
    ASSERT_NE(app, nullptr) << player->name();
    const std::regex form(R"(app:(\d+):(\d+):(\d+))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(app->id, match, form)) << app->id;
    EXPECT_EQ(std::stoul(match[1]), static_cast<unsigned long>(player->pid()));
    EXPECT_EQ(std::stoull(match[2]), start_time_of(player->pid()));
    const std::string clients = run_output("pactl list short clients");
    EXPECT_NE(clients.find(std::string(match[3]) + "\t"), std::string::npos) << clients;
  }
  EXPECT_LT(find_app(apps.value(), "Alpha Tone") - apps.value().data(),
            find_app(apps.value(), "Beta Tone") - apps.value().data());
}

TEST_F(DesktopAudioPulse, CapturesOnlyTheChosenApplication) {
  const std::string id = id_of(*a_);
  ASSERT_FALSE(id.empty());
  auto handle = start_or_fail(id);
  ASSERT_TRUE(eventually([&] { return handle.shared->ready.load(); }));
  (void)collect(handle, 0.3);  // let the streams prime
  const auto samples = collect(handle, 2.0);
  const auto [a, b] = frame_tone_powers(samples, kToneA, kToneB);
  ASSERT_GT(a, 0) << std::count_if(samples.begin(), samples.end(), [](auto v) { return v != 0; }) << " level " << handle.shared->level.load();
  EXPECT_GE(10 * std::log10(a / std::max(b, 1e-12)), 40.0) << "A " << a << " B " << b;
  const auto diagnostics = handle.shared->read_diagnostics();
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->streams, 1U);

  // A second capture while this one runs.
  auto second = start_desktop_audio("desktop");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "previous desktop audio capture is still closing");
  stop_and_wait(handle);
  EXPECT_FALSE(handle.shared->failed.load());
}

TEST_F(DesktopAudioPulse, TheChosenApplicationClosing) {
  TonePlayer gamma(*server_, "Gamma Tone", 700);
  const std::string id = id_of(gamma);
  ASSERT_FALSE(id.empty());
  auto handle = start_or_fail(id);
  ASSERT_TRUE(eventually([&] { return handle.shared->ready.load(); }));
  gamma.stop();
  EXPECT_TRUE(eventually([&] { return handle.shared->failed.load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([] { return !desktop_audio_capture_running(); }, std::chrono::seconds(10)));
  // The target is gone: a new capture of it ends at once through its start result.
  auto again = start_desktop_audio(id);
  ASSERT_TRUE(again);
  ASSERT_EQ(again.value().start_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto result = again.value().start_result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "selected audio app has closed");
  EXPECT_TRUE(eventually([] { return !desktop_audio_capture_running(); }));
}

TEST_F(DesktopAudioPulse, OwnDescendantIsRefused) {
  // A player the test started itself (not detached) is a descendant of this
  // program: never listed, counted as own_process.
  const auto tone = server_->dir() / "own.wav";
  write_tone(tone, 300, 0.3);
  pid_t own = testing::spawn_process({"pacat", "--file-format=wav", "--property=application.name=Own Tone", tone.string()});
  ASSERT_TRUE(eventually([] { return SoundServer::index_of("Own Tone").has_value(); }));
  auto apps = discover_audio_apps();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(find_app(apps.value(), "Own Tone"), nullptr);
  auto handle = start_or_fail("desktop");
  ASSERT_TRUE(eventually([&] { return handle.shared->ready.load(); }));
  const auto diagnostics = handle.shared->read_diagnostics();
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->rejected.count("own_process"), 1U);
  EXPECT_EQ(diagnostics->excluded, 1U);
  EXPECT_GE(diagnostics->streams, 2U);  // Alpha and Beta
  stop_and_wait(handle);
  testing::stop_process(own);
}

TEST_F(DesktopAudioPulse, MutedStreamsAreListedButNotChosen) {
  TonePlayer delta(*server_, "Delta Tone", 900);
  const std::string id = id_of(delta);
  ASSERT_FALSE(id.empty());
  (void)std::system(("pactl set-sink-input-mute " + std::to_string(delta.index()) + " 1").c_str());
  auto apps = discover_audio_apps();
  ASSERT_TRUE(apps);
  EXPECT_NE(find_app(apps.value(), "Delta Tone"), nullptr);
  auto handle = start_or_fail(id);
  ASSERT_TRUE(eventually([&] { return handle.shared->ready.load(); }));
  EXPECT_EQ(handle.shared->read_diagnostics()->streams, 0U);
  // Unmuted, it gets its stream at a following cycle.
  (void)std::system(("pactl set-sink-input-mute " + std::to_string(delta.index()) + " 0").c_str());
  EXPECT_TRUE(eventually([&] {
    const auto d = handle.shared->read_diagnostics();
    return d && d->streams == 1;
  }));
  stop_and_wait(handle);
}

TEST_F(DesktopAudioPulse, PlayersJoiningAndLeavingADesktopCapture) {
  auto handle = start_or_fail("desktop");
  ASSERT_TRUE(eventually([&] { return handle.shared->ready.load(); }));
  const auto streams = [&] {
    const auto d = handle.shared->read_diagnostics();
    return d ? d->streams : 0;
  };
  ASSERT_TRUE(eventually([&] { return streams() == 2; }));  // Alpha and Beta
  {
    TonePlayer late(*server_, "Late Tone", 800);
    EXPECT_TRUE(eventually([&] { return streams() == 3; })) << streams();
    (void)collect(handle, 0.3);
    const auto samples = collect(handle, 1.0);
    EXPECT_GT(frame_tone_powers(samples, 800, kToneA).first, 0);
  }
  EXPECT_TRUE(eventually([&] { return streams() == 2; })) << streams();
  EXPECT_FALSE(handle.shared->failed.load());
  stop_and_wait(handle);
}

TEST_F(DesktopAudioPulse, MovedStreamIsReopenedOnTheNewMonitor) {
  (void)std::system("pactl load-module module-null-sink sink_name=second_sink rate=48000 channels=2 >/dev/null");
  const std::string id = id_of(*a_);
  auto handle = start_or_fail(id);
  ASSERT_TRUE(eventually([&] { return handle.shared->ready.load(); }));
  (void)collect(handle, 0.3);
  ASSERT_EQ(std::system(("pactl move-sink-input " + std::to_string(a_->index()) + " second_sink").c_str()), 0);
  // PulseAudio's capture of a stream is a recording of its sink's monitor and
  // is opened again on the new one; PipeWire's records the stream's own node,
  // which the move leaves as it is.
  if (!server_->pipewire()) {
    ASSERT_TRUE(eventually([] { return SoundServer::records_from("second_sink.monitor"); }, std::chrono::seconds(20)))
        << run_output("pactl list short sources; pactl -f json list source-outputs");
  }
  // The new recording's first sound comes about 2 s after the move, idle or
  // loaded (the moved player's sink serves it only from its next block on),
  // and the capture gives silence until then: the test waits for the sound
  // instead of taking a fixed stretch of capture for it.
  const auto heard = eventually([&] { return frame_tone_powers(collect(handle, 0.1), kToneA, kToneB).first > 0; },
                                std::chrono::seconds(20));
  ASSERT_TRUE(heard) << "nothing of A came from the new monitor";
  const auto samples = collect(handle, 1.5);
  EXPECT_FALSE(handle.shared->failed.load());
  const auto [a, b] = frame_tone_powers(samples, kToneA, kToneB);
  EXPECT_GT(a, 0);
  // A is still what arrives (the isolation proof itself is the test above;
  // PipeWire lets a little of the sink through around a move).
  EXPECT_GE(10 * std::log10(a / std::max(b, 1e-12)), 20.0) << "A " << a << " B " << b;
  (void)std::system(("pactl move-sink-input " + std::to_string(a_->index()) + " test_sink").c_str());
  stop_and_wait(handle);
}

TEST_F(DesktopAudioPulse, SandboxedPlayerIsFoundByItsNamespace) {
  TonePlayer sandboxed(*server_, "Sandboxed Tone", 600,
                       "unshare --user --map-root-user --pid --fork --mount-proc");
  auto apps = discover_audio_apps();
  ASSERT_TRUE(apps) << apps.error();
  const AudioApp* app = find_app(apps.value(), "Sandboxed Tone");
  ASSERT_NE(app, nullptr);
  // The id names the host pid, whose innermost pid is the one the player reported.
  const auto host_pid = static_cast<std::uint32_t>(std::stoul(app->id.substr(4)));
  const auto nspids = read_process_nspids({}, host_pid);
  ASSERT_TRUE(nspids);
  ASSERT_GE(nspids->size(), 2U);
  EXPECT_GT(nspids->back(), 1U);
  ::kill(static_cast<pid_t>(host_pid), SIGKILL);
}

// PipeWire only: run by share_audio_pipewire_tests, disabled in the PulseAudio run.
TEST_F(DesktopAudioPulse, DISABLED_NativePipeWirePlayerCountsFromServer) {
  ASSERT_TRUE(server_->pipewire()) << "PipeWire only";
  const auto tone = server_->dir() / "pw.wav";
  write_tone(tone, 500, 0.3);
  const auto pid_file = server_->dir() / "pw-play.pid";
  (void)std::system(("setsid -f sh -c 'echo $$ > \"$0\"; exec pw-play --properties=\"{ application.name = Pw_Tone }\" \"$1\"' '" +
                     pid_file.string() + "' '" + tone.string() + "' >/dev/null 2>&1").c_str());
  ASSERT_TRUE(eventually([] { return SoundServer::index_of("Pw_Tone").has_value(); }));
  auto handle = start_or_fail("desktop");
  ASSERT_TRUE(eventually([&] { return handle.shared->ready.load(); }));
  const auto diagnostics = handle.shared->read_diagnostics();
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->from_server, 1U);
  stop_and_wait(handle);
  testing::stop_foreign_process(std::atoi(read_all(pid_file).c_str()), tone.string(), std::chrono::seconds(5));
}

TEST_F(DesktopAudioPulse, ConnectionErrors) {
  {
    // A remote server (TCP) is refused even on loopback. The port is one the
    // kernel chose: this program's PulseAudio and PipeWire runs run side by
    // side, and a fixed one let one run's client reach the other's server.
    const std::string port = std::to_string(testing::free_loopback_port());
    ASSERT_NE(port, "0");
    const std::string module = run_output("pactl load-module module-native-protocol-tcp auth-anonymous=1 "
                                          "listen=127.0.0.1 port=" + port + " 2>/dev/null");
    ASSERT_FALSE(module.empty()) << "the server did not listen on port " << port;
    testing::ScopedEnv env("PULSE_SERVER", "tcp:127.0.0.1:" + port);
    auto handle = start_desktop_audio("desktop");
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle.value().start_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(handle.value().start_result.get().error(), "desktop audio requires a local server");
    EXPECT_TRUE(eventually([] { return !desktop_audio_capture_running(); }));
    if (!module.empty()) (void)std::system(("pactl unload-module " + module).c_str());
  }
  {
    // A socket that accepts but never answers: the 3 s wait runs out.
    const auto path = server_->dir() / "silent.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    testing::ScopedEnv env("PULSE_SERVER", "unix:" + path.string());
    auto handle = start_desktop_audio("desktop");
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle.value().start_result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(handle.value().start_result.get().error(), "desktop audio connection timed out or cancelled");
    EXPECT_TRUE(handle.value().shared->failed.load());
    ::close(listener);
    EXPECT_TRUE(eventually([] { return !desktop_audio_capture_running(); }));
  }
  EXPECT_EQ(start_desktop_audio(std::nullopt).error(), "select an audio app before sharing sound");
  EXPECT_EQ(start_desktop_audio("Desktop").error(), "invalid audio app");
}

} // namespace
} // namespace vorn::linux_share_audio
