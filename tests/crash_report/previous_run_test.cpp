#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "crash_report/fatal_capture.h"
#include "crash_report/previous_run.h"
#include "test_support.h"

namespace vorn {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::test_session_deps;
using testing::write_file;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kBoot = kNow - 5000;
constexpr const char* kPrevId = "prev-session";

SessionMarker base_marker() {
  SessionMarker m;
  m.session_id = kPrevId;
  m.started_at = kNow - 3000;
  m.app_version = kAppVersion;
  m.os = "linux";
  m.arch = "x86_64";
  m.pid = 999;
  m.frontend_ready = true;
  return m;
}

struct Fixture {
  TempDir dir;
  FakeClock clock;
  SessionState session{test_session_deps(dir.path(), clock)};
  std::vector<std::uint64_t> lookups;
  std::function<bool(std::uint32_t, std::uint64_t)> alive = [](std::uint32_t, std::uint64_t) { return false; };
  PreviousRun run{session,
                  SystemProbe{[this](std::uint32_t p, std::uint64_t c) { return alive(p, c); },
                              [] { return std::optional<std::uint64_t>(kBoot); }},
                  [this](std::uint64_t t) -> std::optional<std::string> {
                    lookups.push_back(t);
                    return std::nullopt;
                  }};

  Fixture() { clock.set(kNow); }
  void marker(const SessionMarker& m) { write_file(dir / kSessionMarkerFileName, serialize_session_marker(m)); }
  std::string crumbs() { return read_file(dir / kBreadcrumbFileName); }
};

struct Case {
  const char* name;
  std::function<void(SessionMarker&)> change = [](SessionMarker&) {};
  std::optional<std::string> panic_file;
  std::optional<std::string> snapshot;
  std::optional<std::string> streak_file;
  std::optional<std::string> exit_signal_file;
  // Expected outcome: no kind means no crash record.
  std::optional<CrashKind> kind;
  std::string reason;
  std::optional<std::string> detail;
  std::string breadcrumb;
  std::optional<std::string> streak_after;  // absent: no streak file
  bool panicked = false;
  bool survived = false;
};

std::string snapshot_at(std::uint64_t last_alive) {
  return std::string(kPrevId) + "\n" + std::to_string(last_alive) + "\n{\"windows\":1}";
}

class ClassificationTable : public ::testing::TestWithParam<Case> {};

TEST_P(ClassificationTable, GivesCrashRecord) {
  const Case& c = GetParam();
  Fixture f;
  SessionMarker m = base_marker();
  c.change(m);
  f.marker(m);
  if (c.panic_file) write_file(f.dir / kPanicFileName, *c.panic_file);
  if (c.snapshot) write_file(f.dir / kShellSnapshotFileName, *c.snapshot);
  if (c.streak_file) write_file(f.dir / kUncleanStreakFileName, *c.streak_file);
  if (c.exit_signal_file) write_file(f.dir / kExitSignalFileName, *c.exit_signal_file);

  f.run.classify_previous_run(false);

  const auto record = f.run.previous_crash();
  ASSERT_EQ(record.has_value(), c.kind.has_value()) << (record ? record->reason : "no record");
  if (record) {
    EXPECT_EQ(record->kind, *c.kind);
    EXPECT_EQ(record->reason, c.reason);
    EXPECT_EQ(record->detail, c.detail);
    EXPECT_EQ(record->panicked, c.panicked);
    EXPECT_EQ(record->survived, c.survived);
    EXPECT_EQ(record->session_id, kPrevId);
    EXPECT_EQ(std::to_string(record->unclean_streak), c.streak_after.value_or("0"));
  }
  if (!c.breadcrumb.empty()) {
    EXPECT_NE(f.crumbs().find(c.breadcrumb), std::string::npos) << f.crumbs();
  }
  // Every case names how the previous run ended, before this run's start.
  const auto ended = f.run.classification();
  ASSERT_TRUE(ended);
  if (c.kind) {
    // An unclean end is told as a kill, the others as crashes.
    const std::string how = *c.kind == CrashKind::kUnclean ? "previous run was killed or died without a trace ("
                                                           : "previous run crashed (";
    EXPECT_EQ(*ended, how + std::string(crash_kind_name(*c.kind)) + "): " + c.reason);
  } else {
    EXPECT_EQ(*ended, c.breadcrumb);
  }
  const auto said = f.crumbs().find("] " + *ended + "\n");
  EXPECT_NE(said, std::string::npos) << f.crumbs();
  EXPECT_LT(said, f.crumbs().find("session start id=")) << f.crumbs();
  const bool streak_exists = std::filesystem::exists(f.dir / kUncleanStreakFileName);
  EXPECT_EQ(streak_exists, c.streak_after.has_value());
  if (c.streak_after && streak_exists) {
    EXPECT_EQ(read_file(f.dir / kUncleanStreakFileName), *c.streak_after);
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir / kPanicFileName));
  // This run's marker replaced the previous one.
  const auto now_marker = parse_session_marker(read_file(f.dir / kSessionMarkerFileName));
  ASSERT_TRUE(now_marker);
  EXPECT_EQ(now_marker->session_id, "11111111-2222-4333-8444-555555555555");
}

const std::string kOld = std::string("0.9.600");

INSTANTIATE_TEST_SUITE_P(
    Rules, ClassificationTable,
    ::testing::Values(
        Case{.name = "not_ready_even_with_intent",
             .change = [](SessionMarker& m) { m.frontend_ready = false; m.exit_kind = "user-quit"; },
             .kind = CrashKind::kStartupFailure, .reason = "the app closed before it finished starting",
             .streak_after = "1", .survived = true},
        Case{.name = "engine_collapse_beats_hang",
             .change = [](SessionMarker& m) {
               m.renderer_termination = RendererTermination::kEngineCollapsed;
               m.main_thread_hang = "main thread stuck 12s";
             },
             .kind = CrashKind::kCrash, .reason = "the display engine crashed and the window stopped working",
             .detail = "main thread stuck 12s", .streak_after = "1"},
        Case{.name = "hang_alone",
             .change = [](SessionMarker& m) { m.main_thread_hang = "stuck in futex"; },
             .kind = CrashKind::kCrash, .reason = "the app stopped responding and had to be closed",
             .detail = "stuck in futex", .streak_after = "1"},
        Case{.name = "recovered_renderer_crash_is_unclean",
             .change = [](SessionMarker& m) {
               m.renderer_termination = RendererTermination::kCrashed;
               m.renderer_recovered = true;
               m.renderer_detail = "rd";
             },
             .kind = CrashKind::kUnclean, .reason = "renderer process crashed", .detail = "rd", .streak_after = "1"},
        Case{.name = "startup_unresponsive",
             .change = [](SessionMarker& m) {
               m.frontend_ready = false;
               m.renderer_termination = RendererTermination::kUnresponsive;
               m.renderer_detail = "rd";
               m.renderer_termination_at = kNow - 2000;
             },
             .kind = CrashKind::kStartupFailure, .reason = "a screen stopped responding", .detail = "rd",
             .streak_after = "1"},
        Case{.name = "startup_unresponsive_long_before_last_sign",
             .change = [](SessionMarker& m) {
               m.frontend_ready = false;
               m.renderer_termination = RendererTermination::kUnresponsive;
               m.renderer_detail = "rd";
               m.renderer_termination_at = kNow - 2000;
             },
             .snapshot = snapshot_at(kNow - 2000 + 601), .kind = CrashKind::kStartupFailure,
             .reason = "the app closed before it finished starting", .streak_after = "1"},
        Case{.name = "startup_unresponsive_600s_before_last_sign",
             .change = [](SessionMarker& m) {
               m.frontend_ready = false;
               m.renderer_termination = RendererTermination::kUnresponsive;
               m.renderer_detail = "rd";
               m.renderer_termination_at = kNow - 2000;
             },
             .snapshot = snapshot_at(kNow - 2000 + 600), .kind = CrashKind::kStartupFailure,
             .reason = "a screen stopped responding", .detail = "rd", .streak_after = "1"},
        Case{.name = "intended_exit",
             .change = [](SessionMarker& m) { m.exit_kind = "user-quit"; },
             .breadcrumb = "previous run was an intended exit or update (0.9.697 -> 0.9.697); not a crash"},
        Case{.name = "older_version_without_exit",
             .change = [](SessionMarker& m) { m.app_version = "0.9.600"; },
             .breadcrumb = "previous run was an intended exit or update (0.9.600 -> 0.9.697); not a crash"},
        Case{.name = "machine_restart", .snapshot = snapshot_at(kBoot - 61),
             .breadcrumb = "previous run ended in a machine restart; not a crash"},
        Case{.name = "restart_boundary_is_unclean", .snapshot = snapshot_at(kBoot - 60), .kind = CrashKind::kUnclean,
             .reason = "the app closed without shutting down", .streak_after = "1"},
        Case{.name = "snapshot_at_the_far_end_is_no_restart",
             .snapshot = snapshot_at(std::numeric_limits<std::uint64_t>::max() - 10), .kind = CrashKind::kUnclean,
             .reason = "the app closed without shutting down", .streak_after = "1"},
        Case{.name = "window_closed_at_the_far_end",
             .change = [](SessionMarker& m) { m.window_closed_at = std::numeric_limits<std::uint64_t>::max() - 10; },
             .snapshot = snapshot_at(kNow - 100),
             .breadcrumb = "previous run was ended right after its window was closed; not a crash"},
        Case{.name = "window_closed_just_before",
             .change = [](SessionMarker& m) { m.window_closed_at = kNow - 130; },
             .snapshot = snapshot_at(kNow - 100),
             .breadcrumb = "previous run was ended right after its window was closed; not a crash"},
        Case{.name = "window_closed_60s_before", .change = [](SessionMarker& m) { m.window_closed_at = kNow - 160; },
             .snapshot = snapshot_at(kNow - 100), .kind = CrashKind::kUnclean,
             .reason = "the app closed without shutting down", .streak_after = "1"},
        Case{.name = "panic_file_of_other_session", .panic_file = std::string("other-id\n123\npanic at a:1:1"),
             .kind = CrashKind::kUnclean, .reason = "the app closed without shutting down",
             .breadcrumb = "discarded panic file from session other-id (current prev-session)", .streak_after = "1"},
        Case{.name = "panic_file_with_one_newline", .panic_file = std::string("prev-session\npanic at a:1:1"),
             .kind = CrashKind::kUnclean, .reason = "the app closed without shutting down", .streak_after = "1"},
        Case{.name = "panic", .panic_file = std::string("prev-session\n123\npanic at src/x.cpp:3:4 on thread 'main': boom"),
             .kind = CrashKind::kCrash, .reason = "the app hit an internal error and stopped",
             .detail = "panic at src/x.cpp:3:4 on thread 'main': boom", .streak_after = "1", .panicked = true},
        Case{.name = "fatal_signal",
             .panic_file = std::string("prev-session\n123\nSIGSEGV (invalid memory access)\npc=0x0000000000000001"),
             .kind = CrashKind::kCrash, .reason = "the app hit an internal error and stopped",
             .detail = "SIGSEGV (invalid memory access)\npc=0x0000000000000001", .streak_after = "1"},
        Case{.name = "streak_grows", .streak_file = std::string("7\n"), .kind = CrashKind::kUnclean,
             .reason = "the app closed without shutting down", .streak_after = "8"},
        Case{.name = "streak_with_text", .streak_file = std::string("seven"), .kind = CrashKind::kUnclean,
             .reason = "the app closed without shutting down", .streak_after = "1"},
        Case{.name = "crash_after_clean_exit",
             .change = [](SessionMarker& m) {
               m.renderer_termination = RendererTermination::kCrashed;
               m.exit_was_clean = true;
             },
             .streak_file = std::string("4"), .kind = CrashKind::kCrash, .reason = "renderer process crashed",
             .survived = true},
        Case{.name = "marker_too_old", .change = [](SessionMarker& m) { m.started_at = kNow - 1209601; },
             .streak_file = std::string("2"), .breadcrumb = kOldMarkerClassification},
        Case{.name = "sigterm_is_shutdown", .exit_signal_file = std::string("prev-session\n123\nSIGTERM"),
             .breadcrumb = "previous run was ended by SIGTERM (logout or system shutdown); not a crash"},
        Case{.name = "sigterm_of_other_session", .exit_signal_file = std::string("other\n123\nSIGTERM"),
             .kind = CrashKind::kUnclean, .reason = "the app closed without shutting down", .streak_after = "1"},
        Case{.name = "sigterm_after_hang_is_still_a_crash",
             .change = [](SessionMarker& m) { m.main_thread_hang = "stuck"; },
             .exit_signal_file = std::string("prev-session\n123\nSIGTERM"), .kind = CrashKind::kCrash,
             .reason = "the app stopped responding and had to be closed", .detail = "stuck", .streak_after = "1"},
        Case{.name = "windows_closed_exit", .change = [](SessionMarker& m) { m.exit_kind = "windows-closed"; },
             .kind = CrashKind::kUnattributedExit, .reason = "the app shut down after its last window went away",
             .streak_after = "1"},
        Case{.name = "unattributed_exit", .change = [](SessionMarker& m) { m.exit_kind = "unattributed"; },
             .kind = CrashKind::kUnattributedExit, .reason = "the app shut down on its own without being asked to",
             .streak_after = "1"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Classification, NoMarkerClearsStreakAndClaims) {
  Fixture f;
  write_file(f.dir / kUncleanStreakFileName, "5");
  f.run.classify_previous_run(false);
  EXPECT_FALSE(f.run.previous_crash());
  EXPECT_EQ(f.run.classification(), kNoMarkerClassification);
  EXPECT_NE(f.crumbs().find(kNoMarkerClassification), std::string::npos) << f.crumbs();
  EXPECT_FALSE(std::filesystem::exists(f.dir / kUncleanStreakFileName));
  EXPECT_TRUE(std::filesystem::exists(f.dir / kSessionMarkerFileName));
}

TEST(Classification, UnreadableMarkerCountsAsNone) {
  for (const std::string& text : {std::string("{\"session_id\":\"a\"}"), std::string("\xff\xfe{"),
                                 serialize_session_marker(base_marker()) + "x"}) {
    Fixture f;
    write_file(f.dir / kSessionMarkerFileName, text);
    f.run.classify_previous_run(false);
    EXPECT_FALSE(f.run.previous_crash());
    EXPECT_EQ(f.run.classification(), kUnreadableMarkerClassification);
    EXPECT_NE(f.crumbs().find(kUnreadableMarkerClassification), std::string::npos) << f.crumbs();
    EXPECT_EQ(parse_session_marker(read_file(f.dir / kSessionMarkerFileName))->session_id,
              "11111111-2222-4333-8444-555555555555");
  }
}

TEST(Classification, NonUtf8PanicFileStaysOnDisk) {
  Fixture f;
  f.marker(base_marker());
  write_file(f.dir / kPanicFileName, "prev-session\n1\n\xff\xfe");
  f.run.classify_previous_run(false);
  EXPECT_TRUE(std::filesystem::exists(f.dir / kPanicFileName));
  EXPECT_EQ(f.run.previous_crash()->kind, CrashKind::kUnclean);
}

TEST(Classification, LiveOwnerMakesThisASecondInstance) {
  Fixture f;
  f.alive = [](std::uint32_t pid, std::uint64_t) { return pid == 999; };
  const std::string marker_text = serialize_session_marker(base_marker());
  f.marker(base_marker());
  write_file(f.dir / kPanicFileName, "prev-session\n1\npanic at x");
  f.run.classify_previous_run(false);
  EXPECT_TRUE(f.session.is_second_instance());
  EXPECT_EQ(read_file(f.dir / kSessionMarkerFileName), marker_text);
  EXPECT_TRUE(std::filesystem::exists(f.dir / kPanicFileName));
  EXPECT_FALSE(f.run.previous_crash());
  EXPECT_NE(f.crumbs().find("second instance: leaving the live session marker alone"), std::string::npos);
  EXPECT_EQ(f.run.classification(), "second instance: leaving the live session marker alone");
  // Promotion in setup: the claim now writes this run's marker, and the cell stays empty.
  ASSERT_TRUE(f.session.take_second_instance());
  f.run.begin_session(false, std::nullopt);
  EXPECT_EQ(parse_session_marker(read_file(f.dir / kSessionMarkerFileName))->pid, 4242u);
  EXPECT_FALSE(f.run.previous_crash());
}

// Two instances that both reach set-up (no bus, or a hand-over the running
// one never took): the second claims the marker only once its owner is gone.
// Claiming beside a live owner overwrote the owner's marker, and the second's
// clean exit then deleted it, so the owner's crash went unrecorded.
TEST(Classification, PromotionBesideALiveOwnerLeavesItsMarkerAlone) {
  Fixture f;
  bool owner_alive = true;
  f.alive = [&](std::uint32_t pid, std::uint64_t) { return pid == 999 && owner_alive; };
  const std::string owner_marker = serialize_session_marker(base_marker());
  f.marker(base_marker());
  f.run.classify_previous_run(false);
  ASSERT_TRUE(f.session.is_second_instance());

  EXPECT_FALSE(f.run.promote_second_instance(false));
  EXPECT_TRUE(f.session.is_second_instance());
  f.session.mark_exit_intent("user-quit");
  f.session.note_clean_exit();
  EXPECT_EQ(read_file(f.dir / kSessionMarkerFileName), owner_marker);
  EXPECT_NE(f.crumbs().find("still holds the session marker"), std::string::npos);

  // Once the owner has gone, a later start's promotion claims the marker.
  Fixture later;
  later.alive = [&](std::uint32_t pid, std::uint64_t) { return pid == 999 && owner_alive; };
  later.marker(base_marker());
  later.run.classify_previous_run(false);
  ASSERT_TRUE(later.session.is_second_instance());
  owner_alive = false;
  EXPECT_TRUE(later.run.promote_second_instance(false));
  EXPECT_FALSE(later.session.is_second_instance());
  EXPECT_EQ(parse_session_marker(read_file(later.dir / kSessionMarkerFileName))->pid, 4242u);
  EXPECT_FALSE(later.run.promote_second_instance(false));  // once
}

TEST(Classification, PendingRendererCrashStartsLookupAndDismissHidesRecord) {
  Fixture f;
  SessionMarker m = base_marker();
  m.renderer_termination = RendererTermination::kCrashed;
  m.renderer_termination_at = kNow - 2500;
  f.marker(m);
  f.run.classify_previous_run(false);
  EXPECT_EQ(f.lookups, std::vector<std::uint64_t>{kNow - 2500});
  const auto json = crash_record_json(*f.run.previous_crash());
  EXPECT_EQ(json.dump(),
            R"({"session_id":"prev-session","kind":"crash","started_at":1699997000,"app_version":"0.9.697",)"
            R"("os":"linux","reason":"renderer process crashed","renderer_termination":"crashed","panicked":false,)"
            R"("software_rendering":false,"unclean_streak":1,"survived":false,"exit_kind":null,"exit_code":null,)"
            R"("windows_at_exit":[],"has_log":false,"detail":null})");
  f.run.dismiss_crash_report();
  EXPECT_FALSE(f.run.previous_crash());
  EXPECT_TRUE(f.run.recorded_crash());
  EXPECT_FALSE(std::filesystem::exists(f.dir / kUncleanStreakFileName));
}

TEST(Classification, HasLogLooksForDesktopLogFiles) {
  Fixture f;
  TempDir logs;
  write_file(logs / "vorn-desktop.log.2026-01-01", "x");
  write_file(logs / "other.log", "x");
  SessionMarker m = base_marker();
  m.log_dir = logs.path().string();
  f.marker(m);
  f.run.classify_previous_run(false);
  EXPECT_TRUE(f.run.previous_crash()->has_log);
  const auto files = list_log_files(logs.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, logs / "vorn-desktop.log.2026-01-01");
}

// The process table under a fixture proc root: a reused pid must not keep a
// dead run's marker alive.
TEST(ProcSystemProbe, ReusedPidDoesNotOwnMarker) {
  TempDir proc;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t boot = 1'700'000'000;
  write_file(proc / "stat", "cpu  1 2 3\nbtime " + std::to_string(boot) + "\nprocesses 9\n");
  auto stat_line = [&](std::uint64_t start_secs_after_boot) {
    std::string line = "77 (vorn desktop) S 1";
    for (int field = 5; field <= 21; ++field) line += " 0";
    return line + " " + std::to_string(start_secs_after_boot * static_cast<std::uint64_t>(hz)) + " 0 0\n";
  };
  write_file(proc / "77/stat", stat_line(100));
  const auto probe = proc_system_probe(proc.path());
  EXPECT_EQ(probe.boot_time(), boot);
  EXPECT_TRUE(probe.marker_owner_alive(77, boot + 100));    // started, then claimed
  EXPECT_FALSE(probe.marker_owner_alive(77, boot + 50));    // started after the claim
  EXPECT_FALSE(probe.marker_owner_alive(77, boot - 3600));  // claimed before this boot
  EXPECT_FALSE(probe.marker_owner_alive(78, boot + 100));   // no such process
  write_file(proc / "77/stat", "77 (trunc");
  EXPECT_TRUE(probe.marker_owner_alive(77, boot + 100));    // unreadable start: trust presence
}

// The boot and start times are read on the wall clock as it is now, the
// claim on the clock as it was: a clock set forward since the claim (by
// seconds, an hour, a day, years) makes the running owner look started after
// its claim, or the claim look older than the boot. A process running our
// program still owns the marker then; one running another program does not.
TEST(ProcSystemProbe, AnOwnerRunningOurProgramOutlivesAClockSetForward) {
  TempDir proc;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t boot_then = 1'700'000'000;
  const std::uint64_t claimed_at = boot_then + 40;  // claimed 40 s after boot, 1 s after it started
  std::filesystem::create_directories(proc / "77");
  std::filesystem::create_directories(proc / "self");
  std::string line = "77 (vorn-desktop) S 1";
  for (int field = 5; field <= 21; ++field) line += " 0";
  write_file(proc / "77/stat", line + " " + std::to_string(39 * hz) + " 0 0\n");
  std::filesystem::create_symlink("/opt/vorn/vorn-desktop", proc / "self/exe");
  struct Case {
    const char* name;
    const char* theirs;  // the owner's exe link, or none
    std::uint64_t step;  // how far the wall clock moved forward since the claim
    bool alive;
  };
  const std::vector<Case> cases = {
      {"no step", "/opt/vorn/vorn-desktop", 0, true},
      {"5 s forward, another mount of the image", "/tmp/.mount_vornAb12/usr/bin/vorn-desktop", 5, true},
      {"an hour forward, past the claim's time since boot", "/opt/vorn/vorn-desktop", 3600, true},
      {"a day forward, the program replaced since", "/opt/vorn/vorn-desktop (deleted)", 86'400, true},
      {"twenty years forward", "/opt/vorn/vorn-desktop", 20 * 365 * 86'400ull, true},
      {"another program, 5 s forward", "/usr/bin/python3", 5, false},
      {"another program, an hour forward", "/usr/bin/python3", 3600, false},
      {"an unreadable link, an hour forward", nullptr, 3600, false},
      {"another program, no step", "/usr/bin/python3", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(proc / "77/exe");
    if (c.theirs) std::filesystem::create_symlink(c.theirs, proc / "77/exe");
    // The kernel's boot time moves with the wall clock.
    write_file(proc / "stat", "cpu  1 2 3\nbtime " + std::to_string(boot_then + c.step) + "\nprocesses 9\n");
    const auto probe = proc_system_probe(proc.path());
    EXPECT_EQ(probe.marker_owner_alive(77, claimed_at), c.alive);
  }
}

TEST(CrashRecordJson, DumpKeySitsBeforeDetailOnlyWhenPresentAndRecordReadsBack) {
  CrashRecord r;
  r.session_id = "s";
  r.kind = CrashKind::kUnattributedExit;
  r.renderer_termination = RendererTermination::kEngineCollapsed;
  r.exit_code = -9;
  r.windows_at_exit = {"main"};
  r.webview_dump = "pid 600";
  r.detail = "d";
  const auto json = crash_record_json(r);
  EXPECT_EQ(json.dump(),
            R"({"session_id":"s","kind":"unattributed-exit","started_at":0,"app_version":"","os":"","reason":"",)"
            R"("renderer_termination":"engine-collapsed","panicked":false,"software_rendering":false,)"
            R"("unclean_streak":0,"survived":false,"exit_kind":null,"exit_code":-9,"windows_at_exit":["main"],)"
            R"("has_log":false,"webview_dump":"pid 600","detail":"d"})");
  EXPECT_EQ(core::json_read<CrashRecord>(json.dump()).value(), r);
  r.webview_dump.reset();
  EXPECT_FALSE(crash_record_json(r).contains("webview_dump"));
  EXPECT_EQ(core::json_read<CrashRecord>(crash_record_json(r).dump()).value(), r);
}

} // namespace
} // namespace vorn
