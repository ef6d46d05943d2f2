// Attenuation against a real sound server (PulseAudio, or PipeWire's
// PulseAudio server): the commands are invoked from the page of `main`, other
// applications are paplay players, and volumes are read back with pactl.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "page_invoke_fixture.h"
#include "sound_server.h"
#include "voice/attenuation/app_volumes.h"
#include "voice/attenuation/commands.h"
#include "voice/seams.h"

namespace vorn {
namespace {

using testing::Player;
using testing::SoundServer;
using testing::eventually;

constexpr std::uint32_t kNormal = 65536;
// 65536 × ∛0.3, the server's value for a linear gain of 0.3.
constexpr std::uint32_t kDucked = 43872;

bool near(std::optional<std::uint32_t> volume, std::uint32_t wanted, std::uint32_t slack = 3) {
  return volume && *volume + slack >= wanted && *volume <= wanted + slack;
}

class AttenuationPulse : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new SoundServer();
    ASSERT_TRUE(SoundServer::ok()) << "no sound server";
    const bool on_pipewire = testing::run_output("pactl info").find("PipeWire") != std::string::npos;
    ASSERT_EQ(on_pipewire, server_->pipewire()) << "the sound server this run asked for";
    alpha_ = new Player(*server_, "Zed Player", "/usr/bin/Alpha ");
    beta_ = new Player(*server_, "beta tone", "betaplay");
    beta_second_ = new Player(*server_, "Beta other", "betaplay");
    gamma_ = new Player(*server_, "Gamma", "gammaplay");
    own_ = new Player(*server_, "Own Child", "ownplay", Player::Parent::this_process);
    for (const Player* p : {alpha_, beta_, beta_second_, gamma_, own_}) ASSERT_TRUE(p->volume()) << p->name();
    testing::PageHostSetup setup;
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path& data_dir) {
      AttenuationCommandDeps deps;
      deps.app_data_dir = [data_dir]() -> core::DirResult { return data_dir; };
      deps.runtime = &runtime;
      ASSERT_TRUE(register_attenuation_commands(bodies, deps).has_value());
    };
    start_page_host(setup);
  }
  static void TearDownTestSuite() {
    for (Player* p : {alpha_, beta_, beta_second_, gamma_, own_}) delete p;
    delete server_;
    remove_page_host_files();
  }

  static std::filesystem::path journal() { return data_dir() / "attenuation-journal.json"; }
  // Each player's volume as the server reports it, for a failure's message.
  static std::string volumes() {
    std::string text;
    for (const Player* p : {alpha_, beta_, beta_second_, gamma_, own_}) {
      const auto volume = p->volume();
      text += p->name() + "=" + (volume ? std::to_string(*volume) : std::string("none")) + " ";
    }
    return text;
  }

  static inline SoundServer* server_ = nullptr;
  static inline Player* alpha_ = nullptr;
  static inline Player* beta_ = nullptr;
  static inline Player* beta_second_ = nullptr;
  static inline Player* gamma_ = nullptr;
  static inline Player* own_ = nullptr;
};

TEST_F(AttenuationPulse, CapabilityAndTheApplicationsList) {
  EXPECT_EQ(invoke("attenuation_capability"), (nlohmann::json{{"ok", {{"supported", true}}}}));
  const auto apps = invoke("attenuation_apps");
  ASSERT_TRUE(apps.contains("ok")) << apps.dump();
  const nlohmann::json expected = nlohmann::json::array({{{"key", "betaplay"}, {"name", "beta tone"}},
                                                         {{"key", "gammaplay"}, {"name", "Gamma"}},
                                                         {{"key", "alpha"}, {"name", "Zed Player"}}});
  EXPECT_EQ(apps["ok"], expected) << "once per application, by lower-cased name, none of the host's own";
}

TEST_F(AttenuationPulse, DucksOtherApplicationsAndReleasesThem) {
  auto configured = invoke("attenuation_configure",
                           {{"config", {{"strength", 0.7}, {"enabled", true}, {"excluded", {" GammaPlay "}}}}});
  EXPECT_EQ(configured, (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("attenuation_signal", {{"speaking", true}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([] { return near(alpha_->volume(), kDucked) && near(beta_->volume(), kDucked) &&
                                     near(beta_second_->volume(), kDucked); }))
      << alpha_->volume().value_or(0);
  EXPECT_EQ(gamma_->volume(), kNormal) << "excluded";
  EXPECT_EQ(own_->volume(), kNormal) << "a child of the host";
  struct stat metadata {};
  ASSERT_EQ(::stat(journal().c_str(), &metadata), 0);
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);

  EXPECT_EQ(invoke("attenuation_signal", {{"speaking", false}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([] { return alpha_->volume() == kNormal && beta_->volume() == kNormal &&
                                     beta_second_->volume() == kNormal; }));
}

TEST_F(AttenuationPulse, EndReleasesAtOnce) {
  (void)invoke("attenuation_signal", {{"speaking", true}});
  ASSERT_TRUE(eventually([] { return near(alpha_->volume(), kDucked); }));
  EXPECT_EQ(invoke("attenuation_end"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([] { return alpha_->volume() == kNormal && beta_->volume() == kNormal; }));
}

TEST_F(AttenuationPulse, ManualChangeWhileDuckedPinsTheStream) {
  (void)invoke("attenuation_signal", {{"speaking", true}});
  ASSERT_TRUE(eventually([] { return near(alpha_->volume(), kDucked) && near(beta_->volume(), kDucked); }));
  ASSERT_EQ(std::system(("pactl set-sink-input-volume " + std::to_string(alpha_->index()) + " 50000").c_str()), 0);
  EXPECT_TRUE(eventually([] {
    const std::string text = testing::read_all(journal());
    return !text.empty() && text.find("\"alpha\"") == std::string::npos;
  })) << testing::read_all(journal());
  (void)invoke("attenuation_signal", {{"speaking", false}});
  ASSERT_TRUE(eventually([] { return beta_->volume() == kNormal; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(alpha_->volume(), 50000u) << "a stream the user changed is never restored";
  ASSERT_EQ(std::system(("pactl set-sink-input-volume " + std::to_string(alpha_->index()) + " 65536").c_str()), 0);
}

TEST_F(AttenuationPulse, BadArgumentsFailToBind) {
  EXPECT_EQ(invoke("attenuation_configure", {{"config", {{"enabled", true}}}}),
            (nlohmann::json{{"error", "invalid args `config` for command `attenuation_configure`: missing field `strength`"}}));
  EXPECT_TRUE(invoke("attenuation_configure", {{"config", {{"strength", 1}}}})["error"].get<std::string>().find(
                  "missing field `enabled`") != std::string::npos);
  EXPECT_TRUE(invoke("attenuation_signal", {{"speaking", "yes"}}).contains("error"));
}

TEST_F(AttenuationPulse, BackendKeysGainsAndMutedBalance) {
  auto backend = attenuation::connect_app_volumes(audio::kPulseLibrary);
  ASSERT_TRUE(backend.has_value()) << backend.error();
  auto& volumes = *backend.value();
  auto listed = volumes.list_app_streams();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const std::string alpha = std::to_string(alpha_->index());
  for (const auto& stream : *listed) {
    if (stream.key != alpha) continue;
    EXPECT_EQ(stream.app, "alpha");
    EXPECT_EQ(stream.label, "Zed Player");
    EXPECT_FALSE(stream.own);
  }
  for (const auto& stream : *listed) EXPECT_EQ(stream.own, stream.app == "ownplay") << stream.app;

  ASSERT_TRUE(volumes.set_app_stream_volume("+" + alpha, 0.125f).has_value());
  EXPECT_TRUE(eventually([] { return alpha_->volume() == 32768u; }));
  for (const char* ignored : {"-1", "4294967296", "x"}) EXPECT_TRUE(volumes.set_app_stream_volume(ignored, 0.5f).has_value());
  ASSERT_TRUE(volumes.set_app_stream_volume(alpha, 1.0f).has_value());
  EXPECT_TRUE(eventually([] { return alpha_->volume() == kNormal; }));

  // Uneven channels, then nearly muted: raising it again brings the balance back.
  ASSERT_EQ(std::system(("pactl set-sink-input-volume " + alpha + " 40000 20000").c_str()), 0);
  ASSERT_TRUE(volumes.list_app_streams().has_value());
  ASSERT_TRUE(volumes.set_app_stream_volume(alpha, 0.0f).has_value());
  EXPECT_TRUE(eventually([] { return alpha_->volume() == 0u; }));
  ASSERT_TRUE(volumes.list_app_streams().has_value());
  ASSERT_TRUE(volumes.set_app_stream_volume(alpha, 1.0f).has_value());
  std::vector<std::uint32_t> channels;
  EXPECT_TRUE(eventually([&] {
    for (const auto& input : SoundServer::sink_inputs()) {
      if (input.index == alpha_->index()) channels = input.channels;
    }
    return channels == std::vector<std::uint32_t>{65536, 32768};
  })) << channels.size();
  ASSERT_EQ(std::system(("pactl set-sink-input-volume " + alpha + " 65536").c_str()), 0);
}

// The first line of `log` (an strace log) at or after `from` that matches.
std::size_t find_line(const std::vector<std::string>& log, const std::regex& pattern, std::size_t from = 0) {
  for (std::size_t i = from; i < log.size(); ++i) {
    if (std::regex_search(log[i], pattern)) return i;
  }
  return log.size();
}

TEST_F(AttenuationPulse, JournalIsDurableBeforeLoweringAndRepairsAfterAKill) {
  testing::TempDir host_data;
  const auto trace = host_data.path() / "strace.log";
  // Only the traced calls stop the helper (--seccomp-bpf): stopping it at
  // every call made it too slow to duck in time on a loaded machine.
  pid_t strace = testing::spawn_process({"strace", "-f", "--seccomp-bpf", "-x", "-s", "400", "-o", trace.string(), "-e",
                                         "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2,sendto,sendmsg",
                                         VORN_ATTENUATION_HOST_HELPER, "duck", host_data.path().string()});
  ASSERT_GT(strace, 0);
  EXPECT_TRUE(eventually([] { return near(alpha_->volume(), kDucked) && near(gamma_->volume(), kDucked); },
                         std::chrono::seconds(30)))
      << volumes();
  // The helper runs under strace: kill it (not strace) without warning.
  pid_t helper = -1;
  ASSERT_TRUE(eventually([&] {
    std::istringstream children(testing::read_all("/proc/" + std::to_string(strace) + "/task/" +
                                                  std::to_string(strace) + "/children"));
    return static_cast<bool>(children >> helper);
  }));
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  int status = 0;
  ::waitpid(strace, &status, 0);
  const auto journal_file = host_data.path() / "attenuation-journal.json";
  ASSERT_TRUE(std::filesystem::exists(journal_file));
  EXPECT_TRUE(near(alpha_->volume(), kDucked)) << "the server keeps what the killed host set";

  std::vector<std::string> log;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) log.push_back(line);
  }
  const std::size_t created = find_line(
      log, std::regex(R"(openat\(.*attenuation-journal\.json\.tmp", [^)]*O_CREAT[^)]*, 0600\) = \d+)"));
  ASSERT_LT(created, log.size()) << "the journal's temporary file, owner-only";
  std::smatch fd_match;
  std::regex_search(log[created], fd_match, std::regex(R"(= (\d+)$)"));
  const std::string fd = fd_match[1];
  const std::size_t written = find_line(log, std::regex("write\\(" + fd + R"(, "\{\\"entries)"), created);
  const std::size_t flushed = find_line(log, std::regex("f(data)?sync\\(" + fd + R"(\)\s+= 0)"), written);
  const std::size_t renamed =
      find_line(log, std::regex(R"(rename(at2?)?\(.*json\.tmp(\.commit)?".*attenuation-journal\.json".*=\s*0)"), flushed);
  const std::size_t dir_flushed = find_line(log, std::regex(R"(f(data)?sync\(\d+\)\s+= 0)"), renamed);
  // The first volume change of the client protocol (command 37, SET_SINK_INPUT_VOLUME).
  const std::size_t first_set = find_line(log, std::regex(R"(\\x4c\\x00\\x00\\x00\\x25\\x4c)"));
  EXPECT_LT(written, log.size()) << log[created] << "\n" << log[std::min(created + 1, log.size() - 1)] << "\n"
                                << log[std::min(created + 2, log.size() - 1)];
  EXPECT_LT(flushed, log.size());
  EXPECT_LT(renamed, log.size());
  EXPECT_LT(dir_flushed, log.size());
  ASSERT_LT(first_set, log.size());
  EXPECT_LT(dir_flushed, first_set) << "written, flushed and renamed before the first volume is set";

  // Started again, the host finds the journal and puts the originals back.
  pid_t repair = testing::spawn_process({VORN_ATTENUATION_HOST_HELPER, "repair", host_data.path().string()});
  EXPECT_TRUE(eventually([] {
    return alpha_->volume() == kNormal && gamma_->volume() == kNormal && beta_->volume() == kNormal &&
           own_->volume() == kNormal;
  })) << volumes();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(journal_file); }));
  testing::stop_process(repair, SIGKILL);
}

// Writes and removals of the journal in one directory, as they happen.
class JournalEvents {
 public:
  explicit JournalEvents(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) (void)::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_DELETE);
  }
  ~JournalEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  JournalEvents(const JournalEvents&) = delete;
  JournalEvents& operator=(const JournalEvents&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  // Waits until `count` journal events came or `guard` passed.
  void wait_for(int count, std::chrono::milliseconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (count > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return;
      count -= drain();
    }
  }
  // Reads what is queued; the number of journal events in it.
  int drain() {
    int seen = 0;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && std::string_view(event->name) == "attenuation-journal.json") ++seen;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  int fd_;
};

double linear(std::uint32_t raw) { return std::pow(raw / 65536.0, 3); }

TEST_F(AttenuationPulse, KilledDuckingReleasesAndRepairsLeaveEveryApplicationAtItsOwnVolume) {
  // Originals of their own, one as low as a volume that was once lost.
  const std::map<const Player*, std::uint32_t> originals = {
      {alpha_, 65536}, {beta_, 50000}, {beta_second_, 50000}, {gamma_, 20536}, {own_, 65536}};
  for (const auto& [player, volume] : originals) {
    ASSERT_EQ(std::system(("pactl set-sink-input-volume " + std::to_string(player->index()) + " " +
                           std::to_string(volume)).c_str()), 0);
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& [player, volume] : originals) {
      if (player->volume() != volume) return false;
    }
    return true;
  })) << volumes();
  testing::TempDir host_data;
  const auto journal_file = host_data.path() / "attenuation-journal.json";
  JournalEvents events(host_data.path());
  ASSERT_TRUE(events.ok());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Each round starts a stand-in host that ducks everything, ducks and then
  // releases, or, when a journal is left, repairs it, and kills it without
  // warning at one of its first journal writes or removals (the moments right
  // after a repair or a release included), now and then a few milliseconds
  // later.
  constexpr int kKills = 300;
  int repairs = 0;
  // A repair is only tried where a killed run left its journal, which a slow
  // machine's helpers reach less often before the kill: the loop goes on
  // (up to four times as long) until enough repairs were killed too.
  for (int round = 0; round < kKills || (repairs <= kKills / 5 && round < 4 * kKills); ++round) {
    const bool repair = std::filesystem::exists(journal_file) && random() % 2 == 0;
    repairs += repair ? 1 : 0;
    const char* mode = repair ? "repair" : random() % 3 == 0 ? "release" : "duck";
    (void)events.drain();
    pid_t helper = testing::spawn_process({VORN_ATTENUATION_HOST_HELPER, mode, host_data.path().string()});
    ASSERT_GT(helper, 0);
    if (std::string_view(mode) == "release") {
      events.wait_for(2, std::chrono::milliseconds(600));  // lowered, then released and forgotten
    } else {
      events.wait_for(1 + static_cast<int>(random() % 2), std::chrono::milliseconds(150));
    }
    if (random() % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    const pid_t killed = helper;
    testing::stop_process(helper, SIGKILL);
    // A loaded server may still carry out the killed helper's last volume
    // writes after the next one has read the volumes; a host started again
    // after a crash comes far later than that.
    ASSERT_TRUE(eventually([&] { return !SoundServer::has_client_of(killed); })) << "the server kept the killed helper";
    ASSERT_TRUE(server_->settle_volumes()) << "the server's listing did not catch up: " << volumes();
  }
  EXPECT_GT(repairs, kKills / 5) << "the loop killed repairs too";

  pid_t repair = testing::spawn_process({VORN_ATTENUATION_HOST_HELPER, "repair", host_data.path().string()});
  // What the repair promises: each application back within the 0.004 of
  // linear gain it tells the user's own changes by (the server rounds too).
  auto restored = [&] {
    for (const auto& [player, volume] : originals) {
      const auto now = player->volume();
      if (!now || std::fabs(linear(*now) - linear(volume)) > 0.004) return false;
    }
    return !std::filesystem::exists(journal_file);
  };
  EXPECT_TRUE(eventually(restored, std::chrono::seconds(20))) << volumes() << testing::read_all(journal_file);
  testing::stop_process(repair, SIGKILL);
  for (const auto& [player, volume] : originals) {
    EXPECT_TRUE(near(player->volume(), volume)) << player->name() << ": " << volumes();
    (void)std::system(("pactl set-sink-input-volume " + std::to_string(player->index()) + " 65536").c_str());
  }
}

// Runs last: the exit event's stop ends the worker for the rest of the process.
TEST_F(AttenuationPulse, ZzAfterTheExitEventAttenuationIsNotRunning) {
  (void)invoke("attenuation_signal", {{"speaking", true}});
  ASSERT_TRUE(eventually([] { return near(alpha_->volume(), kDucked); }));
  stop_attenuation();
  // The exit waits a bounded time for the restore; under a loaded machine the
  // sound server may take longer, and the worker still restores after it.
  EXPECT_TRUE(eventually([] { return alpha_->volume() == kNormal; })) << "the exit restores the volumes: " << volumes();
  EXPECT_EQ(invoke("attenuation_apps"), (nlohmann::json{{"error", "attenuation is not running"}}));
  EXPECT_EQ(invoke("attenuation_signal", {{"speaking", true}}), (nlohmann::json{{"ok", nullptr}}));
}

} // namespace
} // namespace vorn
