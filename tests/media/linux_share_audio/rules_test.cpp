// The rules of desktop audio that need no sound server: the audio target,
// the /proc readers and the ancestry classifier on fixture process tables,
// the classification of a listed cycle, and the mixer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <variant>

#include "media/linux_share_audio/audio_target.h"
#include "media/linux_share_audio/classifier.h"
#include "media/linux_share_audio/connection.h"
#include "media/linux_share_audio/discovery.h"
#include "media/linux_share_audio/mixer.h"
#include "media/linux_share_audio/proc_readers.h"
#include "temp_dir.h"

namespace vorn::linux_share_audio {
namespace {

using testing::TempDir;
using testing::write_plain;

TEST(AudioTarget, ParsesOnlyTheTwoForms) {
  EXPECT_TRUE(parse_audio_target("desktop").value().kind == AudioTarget::Kind::desktop);
  const auto app = parse_audio_target("app:+2:5:3");
  ASSERT_TRUE(app);
  EXPECT_EQ(app.value(), (AudioTarget{AudioTarget::Kind::app, 2, 5, 3}));
  for (const char* bad : {"Desktop", " desktop", "desktop ", "app:1:5:3", "app:0:5:3", "app:2:0:3",
                          "app:2:5:4294967295", "app:2:5:3:9", "app:2:-5:3", "app:2::3", "app:", "app:4294967296:5:3",
                          "app:2:18446744073709551616:3", "app:2:5: 3", ""}) {
    const auto parsed = parse_audio_target(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), "invalid audio app") << bad;
  }
  EXPECT_EQ(parse_audio_target(std::nullopt).error(), "select an audio app before sharing sound");
  EXPECT_EQ(audio_app_id(12, 34, 5), "app:12:34:5");
}

TEST(AudioTarget, AliveOnlyWhileTheSameIncarnationRuns) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto start = parse_stat_start_time(testing::read_all("/proc/self/stat"));
  ASSERT_TRUE(start);
  EXPECT_TRUE(audio_target_alive({AudioTarget::Kind::app, self, *start, 1}));
  EXPECT_FALSE(audio_target_alive({AudioTarget::Kind::app, self, *start + 1, 1}));
  EXPECT_FALSE(audio_target_alive({AudioTarget::Kind::app, 4194304 + 7, *start, 1}));
  EXPECT_TRUE(audio_target_alive(AudioTarget::desktop()));
}

TEST(ProcReaders, ParseTheKernelsTexts) {
  // The command name may hold ")" and blanks; fields count from the last ")".
  const std::string stat = "77 (a) b) (c) S 1 77 77 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 +123456 0 0";
  EXPECT_EQ(parse_stat_start_time(stat), 123456U);
  EXPECT_EQ(parse_stat_line(stat).comm, "a) b) (c");
  EXPECT_EQ(parse_stat_line(stat).parent(), 1U);
  EXPECT_FALSE(parse_stat_start_time("77 (x) S 1 2 3"));
  EXPECT_FALSE(parse_stat_start_time("77 x S 1"));
  EXPECT_FALSE(parse_stat_start_time("1 (x) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 +"));
  EXPECT_FALSE(parse_stat_start_time("1 (x) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551616"));

  EXPECT_EQ(parse_status_uid("Name:\tx\r\nUid:\t1000\t1000\t1000\t1000\r\nUid:\t5\n"), 1000U);
  EXPECT_FALSE(parse_status_uid("Name:\tx\n"));
  EXPECT_EQ(parse_status_nspids("NSpid:\t4242\t7\t2\n"), (std::vector<std::uint32_t>{4242, 7, 2}));
  EXPECT_FALSE(parse_status_nspids("NSpid:\t4242\tx\n"));
  EXPECT_FALSE(parse_status_nspids("NSpid:\n"));
  EXPECT_FALSE(parse_status_nspids("Pid:\t3\n"));

  EXPECT_EQ(parse_reported_pid(" \t1234 "), 1234U);
  EXPECT_EQ(parse_reported_pid("+12"), 12U);
  for (const char* bad : {"0", "1", "-5", "+", "", "  ", "12a", "4294967296"}) EXPECT_FALSE(parse_reported_pid(bad)) << bad;

  EXPECT_TRUE(is_excluded_app_name("", "VoRn"));
  EXPECT_FALSE(is_excluded_app_name("", "vorney"));
  EXPECT_TRUE(is_excluded_app_name("WebKitWebProcess", ""));
  EXPECT_TRUE(is_excluded_app_name("vorn-desktop", "Player"));
  EXPECT_FALSE(is_excluded_app_name(" vorn", "Player"));  // no trimming
}

// A process table to classify against: `self` plus processes with the stat,
// status and exe link a test gives them.
class ProcFixture {
 public:
  explicit ProcFixture(std::uint32_t uid = 1000) {
    write_plain(dir_.path() / "self" / "status", "Name:\tvorn\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n");
  }
  // A process with a well-formed stat line.
  void add(std::uint32_t pid, const std::string& comm, std::uint32_t parent, std::uint64_t start = 1000,
           std::uint64_t flags = 0x400000, std::uint32_t uid = 1000, std::string nspid = {}) {
    const std::string stat = std::to_string(pid) + " (" + comm + ") S " + std::to_string(parent) + " 1 1 0 -1 " +
                             std::to_string(flags) + " 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) +
                             " 1000 100 18446744073709551615";
    write_plain(dir_.path() / std::to_string(pid) / "stat", stat);
    std::string status = "Name:\t" + comm + "\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n";
    if (nspid.empty()) nspid = std::to_string(pid);
    if (nspid != "-") status += "NSpid:\t" + nspid + "\n";
    write_plain(dir_.path() / std::to_string(pid) / "status", status);
  }
  void raw_stat(std::uint32_t pid, const std::string& text) {
    write_plain(dir_.path() / std::to_string(pid) / "stat", text);
  }
  void exe(std::uint32_t pid, const std::string& target) {
    std::filesystem::create_symlink(target, dir_.path() / std::to_string(pid) / "exe");
  }
  [[nodiscard]] ProcFs proc() const { return {dir_.path()}; }

 private:
  TempDir dir_;
};

std::string outcome(const Classification& result) {
  if (const auto* refusal = std::get_if<Refusal>(&result)) return std::string(refusal->reason);
  const auto& p = std::get<ClassifiedProcess>(result);
  return "pid " + std::to_string(p.pid) + " start " + std::to_string(p.start_time) + " " + p.comm +
         (p.from_server ? " server" : "") + (p.from_sandbox ? " sandbox" : "");
}

std::string classify(const ProcFixture& fixture, std::string_view pid, std::string_view binary = {},
                     std::string_view server = {}, std::uint32_t own = 900) {
  SandboxPidMap cache;
  return outcome(classify_audio_source_process(fixture.proc(), {pid, binary, server, own}, cache));
}

TEST(Classifier, EveryReasonOnAFixtureTable) {
  ProcFixture f;
  f.add(1, "init", 0, 1);
  f.add(900, "vorn", 1);                       // the program
  f.add(901, "WebKitWebProces", 900);          // its web engine
  f.add(902, "helper", 900);                   // started by the program
  f.add(100, "player one", 1, 5000);           // blanks in the name
  f.add(101, "pipewire-pulse", 1);
  f.add(102, "pw-play", 1, 7000);
  f.add(103, "kworker/0:1", 2, 50, 0x00200000);  // a kernel thread
  f.add(104, "orphan", 555);                   // parent not in the table
  f.add(105, "loop", 105);                     // its own parent
  f.add(106, "zero", 0);
  f.add(107, "nostart", 1, 0);
  f.raw_stat(108, "108 no name here S 1");
  f.add(110, "bwrap-child", 1, 8000, 0x400000, 1000, "110\t2");  // nested: its host pid proves nothing
  f.add(111, "flatpak-app", 1, 8100, 0x400000, 1000, "111\t2");
  f.add(112, "other-user", 1, 8200, 0x400000, 2000, "112\t2");   // another user's sandbox
  f.add(120, "sandboxed", 1, 9000, 0x400000, 1000, "120\t3");
  f.add(130, "a_very_long_bin", 1, 9100);      // the kernel's 15-byte cut of a longer binary
  f.add(131, "plain", 1, 9200, 0x400000, 1000, "-");  // no NSpid line: an old kernel
  f.add(132, "replaced", 1, 9300);
  f.exe(132, "/usr/bin/replaced (deleted)");

  struct Row {
    const char* pid;
    const char* binary;
    const char* server;
    const char* want;
  } rows[] = {
      {"100", "", "", "pid 100 start 5000 player one"},
      {" +100 ", "", "", "pid 100 start 5000 player one"},
      {"", "", "", "missing_pid"},
      {"  ", "", "", "missing_pid"},
      {"1", "", "", "invalid_pid"},
      {"4294967296", "", "", "invalid_pid"},
      {"12a", "", "", "invalid_pid"},
      {"100", "", "1", "invalid_server_pid"},
      {"100", "", "x7", "invalid_server_pid"},
      {"100", "", "777", "server_process_unavailable"},
      {"100", "", "108", "invalid_process_stat"},
      {"100", "", "101", "pid 100 start 5000 player one"},        // the bridge's credential is ignored
      {"garbage", "", "102", "pid 102 start 7000 pw-play server"},  // an application's credential wins
      {"901", "", "", "excluded_process"},
      {"902", "", "", "own_process"},
      {"900", "", "", "excluded_process"},  // the name already excludes the program
      {"104", "", "", "unreadable_ancestry"},
      {"105", "", "", "unverifiable_ancestry"},
      {"106", "", "", "unverifiable_ancestry"},
      {"107", "", "", "invalid_process_stat"},
      {"108", "", "", "invalid_process_stat"},
      {"3", "", "", "pid 120 start 9000 sandboxed sandbox"},
      {"2", "", "", "sandbox_ambiguous"},        // two of the user's sandboxes have a pid 2
      {"2", "flatpak-app", "", "pid 111 start 8100 flatpak-app sandbox"},
      {"103", "", "", "sandbox_unmatched"},      // a kernel thread never becomes the app
      {"4000", "", "", "process_unavailable"},
      {"110", "", "", "sandbox_unmatched"},
      {"130", "a_very_long_binary_name", "", "pid 130 start 9100 a_very_long_bin"},
      {"100", "player", "", "pid 100 start 5000 player one"},  // a mismatch with no sandbox falls back
      {"131", "", "", "pid 131 start 9200 plain"},
      {"132", "replaced", "", "pid 132 start 9300 replaced"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(classify(f, row.pid, row.binary, row.server), row.want) << row.pid << " / " << row.binary << " / " << row.server;
  }
}

TEST(Classifier, AncestryOf63StepsPassesAnd64Fails) {
  ProcFixture f;
  f.add(1, "init", 0, 1);
  // A chain 2000 → 2001 → ... : process 2000+k has k+1 ancestors before init.
  for (std::uint32_t k = 0; k < 70; ++k) f.add(2000 + k, "link", k == 0 ? 1 : 2000 + k - 1);
  // 2062 takes 63 steps to reach init; 2063 needs 64.
  EXPECT_EQ(classify(f, "2062"), "pid 2062 start 1000 link");
  EXPECT_EQ(classify(f, "2063"), "unverifiable_ancestry");
}

TEST(Classifier, RealProcessesOfThisSystem) {
  const auto self = std::to_string(::getpid());
  SandboxPidMap cache;
  // This test itself, asked by itself: its own process.
  EXPECT_EQ(outcome(classify_audio_source_process({}, {self, "", "", static_cast<std::uint32_t>(::getpid())}, cache)),
            "own_process");
  // Asked by another program, this test process is a plain application.
  const auto accepted = classify_audio_source_process({}, {self, "", "", 4194304 + 9}, cache);
  ASSERT_TRUE(std::holds_alternative<ClassifiedProcess>(accepted)) << outcome(accepted);
  EXPECT_EQ(std::get<ClassifiedProcess>(accepted).start_time,
            parse_stat_start_time(testing::read_all("/proc/self/stat")));
}

TEST(ProcReaders, SandboxMapIsEmptyWithoutTheOwnUid) {
  ProcFixture f;
  std::filesystem::remove(f.proc().root / "self" / "status");
  f.add(120, "sandboxed", 1, 9000, 0x400000, 1000, "120\t3");
  SandboxPidMap map;
  EXPECT_TRUE(find_sandboxed_host_pids(f.proc(), map, 3).empty());
  ASSERT_TRUE(map.has_value());
  EXPECT_TRUE(map->empty());
}

// ---- a listed cycle, classified against this machine's own processes ----

DiscoveryState listed_cycle(const AudioTarget& target) {
  DiscoveryState state;
  state.target = target;
  state.own_pid = 4194304 + 3;  // not this test: the test process counts as another application
  state.sinks_done = state.clients_done = state.inputs_done = true;
  state.sinks[0] = "out.monitor";
  return state;
}

TEST(Discovery, MergesExcludesNamesAndChooses) {
  const std::string self = std::to_string(::getpid());
  const auto start = *parse_stat_start_time(testing::read_all("/proc/self/stat"));
  DiscoveryState state = listed_cycle(AudioTarget::desktop());
  state.clients[7] = {{"", "Client Name", self}, ""};
  state.clients[8] = {{"", "", self}, ""};
  state.clients[9] = {{"WebKitNetworkProcess", "", self}, ""};
  state.sink_inputs = {
      {{"", " ", ""}, 1, 7, 0, false, false},          // the client's name and pid
      {{"", "VORN", self}, 2, 8, 0, false, false},     // the program's name: excluded
      {{"", "", self}, 3, 9, 0, false, false},         // the client is the web engine
      {{"", "", self}, 4, 8, 0, true, false},          // muted: listed, not chosen
      {{"", std::string(130, 'x'), self}, 5, 8, 0, false, true},  // corked, long name
      {{"", "", "1"}, 6, 8, 1, false, false},          // invalid pid
  };
  ASSERT_TRUE(state.finish_cycle());
  EXPECT_TRUE(state.sink_inputs.empty());
  ASSERT_EQ(state.apps.size(), 2U);
  const auto client_app = state.apps.at(audio_app_id(::getpid(), start, 7));
  EXPECT_EQ(client_app.name, "Client Name");
  const auto other = state.apps.at(audio_app_id(::getpid(), start, 8));
  EXPECT_EQ(other.name, std::string(120, 'x'));  // the later stream of the same id replaced the earlier
  EXPECT_EQ(state.chosen, (std::map<std::uint32_t, std::uint32_t>{{1, 0}}));
  EXPECT_EQ(state.excluded, 2U);
  EXPECT_EQ(state.unidentified, 1U);
  EXPECT_EQ(state.from_client, 1U);
  EXPECT_EQ(state.rejected, (std::map<std::string, std::uint64_t>{{"excluded_process", 2}, {"invalid_pid", 1}}));

  const auto diagnostics = state.diagnostics(1);
  EXPECT_EQ(diagnostics_json(diagnostics).dump(),
            R"({"apps":2,"streams":1,"excluded":2,"unidentified":1,"from_client":1,"from_server":0,)"
            R"("from_sandbox":0,"missing_monitors":0,"excluded_process":2,"invalid_pid":1})");
}

TEST(Discovery, AppTargetChoosesOnlyItsClientAndSortsByName) {
  const std::string self = std::to_string(::getpid());
  const auto start = *parse_stat_start_time(testing::read_all("/proc/self/stat"));
  DiscoveryState state = listed_cycle({AudioTarget::Kind::app, static_cast<std::uint32_t>(::getpid()), start, 8});
  state.sink_inputs = {
      {{"", "beta", self}, 1, 7, 0, false, false},
      {{"", "alpha", self}, 2, 8, 0, false, false},
      {{"", "Alpha", self}, 3, 9, 5, false, false},
      {{"", "alpha", self}, 4, 8, 0, false, false},  // a second stream of the chosen client
  };
  ASSERT_TRUE(state.finish_cycle());
  EXPECT_EQ(state.chosen, (std::map<std::uint32_t, std::uint32_t>{{2, 0}, {4, 0}}));
  const auto sorted = sorted_apps(state.apps);
  ASSERT_EQ(sorted.size(), 3U);
  EXPECT_EQ(sorted[0].id, audio_app_id(::getpid(), start, 8));
  EXPECT_EQ(sorted[1].id, audio_app_id(::getpid(), start, 9));
  EXPECT_EQ(sorted[2].name, "beta");
  EXPECT_EQ(count_missing_monitors({{2, 0}, {3, 5}}, state.sinks), 1U);
  EXPECT_EQ(streams_to_release({{2, 0}, {3, 0}, {4, 1}}, {{2, 0}, {4, 0}}), (std::vector<std::uint32_t>{3, 4}));
}

TEST(Discovery, WaitsForAllThreeListings) {
  DiscoveryState state = listed_cycle(AudioTarget::desktop());
  state.clients_done = false;
  state.sink_inputs = {{{"", "x", "2"}, 1, 7, 0, false, false}};
  EXPECT_FALSE(state.finish_cycle());
  EXPECT_EQ(state.sink_inputs.size(), 1U);
}

// ---- the mixer ----

std::vector<float> ramp(std::size_t count, float from = 0) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = from + static_cast<float>(i) * 1e-5F;
  return samples;
}

TEST(Mixer, RingKeepsTheNewestAndSanitises) {
  SampleRing ring;
  const auto big = ramp(5000);  // 20,000 bytes: replaces the ring with its last 4800
  push_samples(ring, ramp(100).data(), 400);
  push_samples(ring, big.data(), big.size() * 4);
  ASSERT_EQ(ring.size(), 4800U);
  EXPECT_FLOAT_EQ(ring.pop(), big[200]);

  SampleRing exact;
  const auto chunk = ramp(4800, 0.5F);  // 19,200 bytes
  push_samples(exact, ramp(10).data(), 40);
  push_samples(exact, chunk.data(), 19200);
  EXPECT_EQ(exact.size(), 4800U);
  EXPECT_FLOAT_EQ(exact.pop(), chunk[0]);

  SampleRing odd;
  const float values[] = {NAN, INFINITY, 3.0F, -2.0F, 0.25F};
  push_samples(odd, values, sizeof values);  // 5 samples: 4 are taken, the last 4
  ASSERT_EQ(odd.size(), 4U);
  EXPECT_EQ(odd.pop(), 0.0F);
  EXPECT_EQ(odd.pop(), 1.0F);
  EXPECT_EQ(odd.pop(), -1.0F);
  EXPECT_EQ(odd.pop(), 0.25F);

  SampleRing hole;
  push_samples(hole, ramp(4).data(), 16);
  push_samples(hole, nullptr, 64);  // a hole is silence of its length
  EXPECT_EQ(hole.size(), 20U);
}

TEST(Mixer, PrimingGridAndDrops) {
  auto [sender, receiver] = core::make_bounded_queue<AudioFrame>(kFrameChannelCapacity);
  MixerState state;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  state.next_mix = t0;

  MixSource below;
  std::vector<float> half(1919, 0.5F);
  push_samples(below.ring, half.data(), 1918 * 4);  // 1918 samples (taken down to even)
  MixSource at;
  std::vector<float> quarter(1920, 0.25F);
  push_samples(at.ring, quarter.data(), quarter.size() * 4);

  const float rms = mix_frame({&below, &at}, state, sender, t0);
  EXPECT_NEAR(rms, 0.25F, 1e-6);
  EXPECT_FALSE(below.primed);
  EXPECT_TRUE(at.primed);
  EXPECT_EQ(at.ring.size(), 960U);
  const auto frame = receiver.try_receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[0], static_cast<std::int16_t>(0.25F * 32767.0F));
  EXPECT_EQ(state.next_mix, t0 + kMixPeriod);

  // Emptying mid-frame: 960 left, then 0 → the third frame finds it dry and unprimed.
  (void)mix_frame({&at}, state, sender, t0);
  EXPECT_TRUE(at.primed);
  EXPECT_EQ(at.ring.size(), 0U);
  (void)mix_frame({&at}, state, sender, t0);
  EXPECT_FALSE(at.primed);

  // A late loop resynchronises instead of bursting.
  state.next_mix = t0;
  (void)mix_frame({}, state, sender, t0 + std::chrono::seconds(1));
  EXPECT_EQ(state.next_mix, t0 + std::chrono::seconds(1) + kMixPeriod);

  // A consumer that stopped reading: 3 frames wait, each later one is dropped,
  // 100 a second on the 10 ms grid.
  while (receiver.try_receive()) {
  }
  state.dropped_total = 0;
  for (int i = 0; i < 103; ++i) (void)mix_frame({}, state, sender, t0);
  EXPECT_EQ(state.dropped_total, 100U);
  receiver.close();
  (void)mix_frame({}, state, sender, t0);
  EXPECT_EQ(state.dropped_total, 101U);
}

// Chunks and frames that cross the end of the ring's storage keep their order.
TEST(Mixer, ChunksAndFramesAcrossTheRingsWrap) {
  // Sample k is (k + 0.5) / 32767, which the frame turns back into exactly k.
  auto counting = [](int from, int count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      samples[static_cast<std::size_t>(i)] = (static_cast<float>(from + i) + 0.5F) / 32767.0F;
    }
    return samples;
  };
  MixSource source;
  const auto old = counting(0, 4000);
  push_samples(source.ring, old.data(), old.size() * 4);
  source.ring.drop_front(3000);  // 3000..3999 left, at the end of the storage
  const auto fresh = counting(4000, 1000);
  push_samples(source.ring, fresh.data(), fresh.size() * 4);  // 800 before the wrap, 200 after
  ASSERT_EQ(source.ring.size(), 2000U);

  auto [sender, receiver] = core::make_bounded_queue<AudioFrame>(kFrameChannelCapacity);
  MixerState state;
  (void)mix_frame({&source}, state, sender, {});  // 3000..3959
  (void)mix_frame({&source}, state, sender, {});  // 3960..4919: 840 before the wrap, 120 after
  ASSERT_TRUE(receiver.try_receive());
  const auto frame = receiver.try_receive();
  ASSERT_TRUE(frame);
  for (std::size_t i = 0; i < kFrameSamples; ++i) ASSERT_EQ((*frame)[i], static_cast<int>(3960 + i)) << i;
  ASSERT_EQ(source.ring.size(), 80U);
  for (int k = 4920; k < 5000; ++k) ASSERT_EQ(static_cast<int>(source.ring.pop() * 32767.0F), k);
}

TEST(Mixer, FullScaleAndSilence) {
  EXPECT_EQ(loudest_dbfs(0), -120.0);
  EXPECT_EQ(loudest_dbfs(0.000001F), -120.0);
  EXPECT_EQ(loudest_dbfs(1.0F), 0.0);
  EXPECT_EQ(loudest_dbfs(0.5F), -6.0);
  auto [sender, receiver] = core::make_bounded_queue<AudioFrame>(kFrameChannelCapacity);
  MixerState state;
  MixSource square;
  std::vector<float> samples(1920);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 48) % 2 == 0 ? 1.5F : -1.5F;
  push_samples(square.ring, samples.data(), samples.size() * 4);
  EXPECT_NEAR(mix_frame({&square}, state, sender, {}), 1.0F, 1e-6);
  EXPECT_EQ((*receiver.try_receive())[0], 32767);
  EXPECT_EQ(mix_frame({}, state, sender, {}), 0.0F);
}

} // namespace
} // namespace vorn::linux_share_audio
