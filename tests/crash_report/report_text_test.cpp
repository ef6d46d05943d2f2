#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <vorn/core/runtime.h>

#include "crash_report/previous_run.h"
#include "crash_report/report_text.h"
#include "process_figures.h"
#include "test_support.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_sparse_file;

constexpr const char* kSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr std::uint64_t kStarted = 1700000000;
constexpr std::uint64_t kNow = 1700000300;
const std::string kShellText = "{\n  \"build_profile\": \"release\"\n}";

std::string fixture(const std::string& name) {
  const char* root = std::getenv("VORN_SOURCE_DIR");
  return read_file(std::filesystem::path(root != nullptr ? root : ".") / "tests/crash_report/fixtures" / name);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Compares a report with a fixture line by line; `<DATA>` in the fixture
// stands for the test's data directory. The report has no final newline.
void expect_matches_fixture(const std::string& report, const std::string& name, const std::filesystem::path& data) {
  std::string expected = fixture(name);
  ASSERT_FALSE(expected.empty()) << name;
  if (expected.back() == '\n') expected.pop_back();
  for (auto at = expected.find("<DATA>"); at != std::string::npos; at = expected.find("<DATA>", at)) {
    expected.replace(at, 6, data.string());
  }
  const auto want = split_lines(expected);
  const auto got = split_lines(report);
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
  EXPECT_EQ(got.size(), want.size());
  EXPECT_NE(report.back(), '\n');
}

ReportInputs inputs_for(const std::filesystem::path& data, std::optional<std::string> marker_log_dir = std::nullopt) {
  ReportInputs inputs;
  inputs.data_dir = data;
  inputs.marker_log_dir = std::move(marker_log_dir);
  inputs.clock = [] { return kNow; };
  inputs.home = "/home/ann";
  return inputs;
}

CrashRecord crashed_record() {
  CrashRecord r;
  r.session_id = kSession;
  r.kind = CrashKind::kCrash;
  r.started_at = kStarted;
  r.app_version = "0.9.697";
  r.os = "linux";
  r.reason = "renderer process crashed";
  r.webview_dump = "pid 600";
  r.detail = "signal 11 at /home/ann/lib/libwebkit.so";
  r.exit_code = 139;
  r.windows_at_exit = {"main", "chat-popout-\"x\""};
  r.software_rendering = true;
  r.unclean_streak = 2;
  return r;
}

TEST(CrashReportText, MatchesFixtureAndIsScrubbed) {
  TempDir data;
  write_file(data / kBreadcrumbFileName,
             "[1700000001] launch ok\n"
             "[1700000002] deep link https://x.test/cb?code=abc123&amp;state=xyz\r\n"
             "[1700000003] opened /home/ann/.config/vorn \"password\": \"hunter2\"\n");
  write_file(data / "logs/vorn-desktop.log",
             "line one\nAuthorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln\n");
  const ShellSnapshot snapshot{kStarted + 125, "{\n  \"package_version\": \"0.9.697\"\n}\n"};
  const auto report = build_crash_report_text(crashed_record(), snapshot, kShellText, inputs_for(data.path()));
  expect_matches_fixture(report, "crash_report.txt", data.path());
}

TEST(CrashReportText, HeaderLinesFollowTheRecord) {
  TempDir data;
  struct Case {
    const char* name;
    std::function<void(CrashRecord&)> change;
    std::vector<std::string> lines;  // expected among the report's lines
    std::vector<std::string> absent_prefixes;
  };
  const std::vector<Case> cases = {
      {"survived without intent",
       [](CrashRecord& r) {
         r.survived = true;
         r.exit_code.reset();
         r.windows_at_exit.clear();
       },
       {"exit kind:  clean, no intent stamped (OS shutdown or sign-out)", "exit code:  None", "windows:    []",
        "survived:   true"},
       {}},
      {"intent stamped",
       [](CrashRecord& r) {
         r.exit_kind = "user-quit";
         r.kind = CrashKind::kUnattributedExit;
       },
       {"exit kind:  user-quit", "kind:       UnattributedExit"},
       {}},
      {"no dump or detail",
       [](CrashRecord& r) {
         r.webview_dump.reset();
         r.detail.reset();
         r.kind = CrashKind::kStartupFailure;
       },
       {"kind:       StartupFailure"},
       {"webview dump:", "detail:"}},
  };
  for (const auto& c : cases) {
    auto record = crashed_record();
    c.change(record);
    const auto lines = split_lines(build_crash_report_text(record, std::nullopt, std::nullopt, inputs_for(data.path())));
    for (const auto& want : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << c.name << ": " << want;
    }
    for (const auto& prefix : c.absent_prefixes) {
      EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }))
          << c.name << ": " << prefix;
    }
    // Without a snapshot: no "last seen" line and no crashed-run section.
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("last seen:") || l.find("crashed run") != std::string::npos;
    }));
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("current run") != std::string::npos; }));
  }
}

TEST(DiagnosticsReport, MatchesFixtureAndPrefersTheMarkersLogDir) {
  TempDir data;
  write_file(data / kBreadcrumbFileName, "");
  write_file(data / "custom-logs/vorn-desktop.log", "from the marker's log directory\n");
  write_file(data / "logs/vorn-desktop.log", "never read: the marker's directory had text\n");
  SessionMarker marker;
  marker.session_id = kSession;
  marker.started_at = kStarted;
  marker.renderer_termination = RendererTermination::kCrashed;
  marker.renderer_detail = "exit status 11";
  marker.main_thread_hang = "no main-thread heartbeat for 20s; pc=0x1";
  marker.main_thread_hang_recovered = true;
  const auto result = build_diagnostics_report(marker, kShellText, "Linux (Debian 12) (6.1.0-13-amd64)",
                                               inputs_for(data.path(), (data / "custom-logs").string()));
  expect_matches_fixture(result.report, "diagnostics_report.txt", data.path());
  EXPECT_EQ(result.byte_len, result.report.size());

  const auto summary = crash_record_json(result.summary);
  EXPECT_EQ(summary["session_id"], kSession);
  EXPECT_EQ(summary["kind"], "unclean");
  EXPECT_EQ(summary["reason"], "diagnostics attached to a user-filed report");
  EXPECT_EQ(summary["has_log"], true);
  EXPECT_EQ(summary["unclean_streak"], 0);
  EXPECT_EQ(summary["started_at"], kStarted);
  const auto json = crash_report_result_json(result);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "report", "byte_len"}));
}

TEST(DiagnosticsReport, WithoutMarkerOrDirectories) {
  ReportInputs inputs;
  inputs.clock = [] { return kNow; };
  const auto result = build_diagnostics_report(std::nullopt, std::nullopt, "unknown", inputs);
  const auto lines = split_lines(result.report);
  for (const std::string want : {"session:    unknown", "started at: 1700000300 (unix)", "uptime:     0s",
                                 "renderer:   no failures this session", "main thread: responsive",
                                 "===== DESKTOP LOG (tail) =====", "(empty)"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  EXPECT_EQ(result.report.find("BREADCRUMBS"), std::string::npos);
  EXPECT_EQ(result.report.find("SHELL DIAGNOSTICS"), std::string::npos);
}

TEST(DiagnosticsReport, StalledMainThreadAndNonAsciiLength) {
  TempDir data;
  write_file(data / kBreadcrumbFileName, "[1] Grüße aus Köln ✓\n");
  SessionMarker marker;
  marker.session_id = kSession;
  marker.started_at = kStarted;
  marker.main_thread_hang = "no main-thread heartbeat for 31s";
  marker.renderer_termination = RendererTermination::kUnresponsive;
  const auto result = build_diagnostics_report(marker, std::nullopt, "x", inputs_for(data.path()));
  EXPECT_NE(result.report.find("\nmain thread: stalled: no main-thread heartbeat for 31s\n"), std::string::npos);
  EXPECT_NE(result.report.find("\nrenderer:   a screen stopped responding\n"), std::string::npos);
  EXPECT_NE(result.report.find("Grüße aus Köln ✓"), std::string::npos);
  EXPECT_EQ(result.byte_len, result.report.size());
}

// A breadcrumb file another program grew to any length gives the report what
// a cut would read of it (its newest lines), not the whole file; a pipe put
// at its path gives the empty section instead of a wait.
TEST(DiagnosticsReport, BreadcrumbsOfAHugeFileAreItsTail) {
  TempDir data;
  const auto file = data / kBreadcrumbFileName;
  std::string lines = "\n";
  for (int i = 0; lines.size() <= kBreadcrumbCutReadBytes; ++i) lines += "[1] step " + std::to_string(i) + "\n";
  lines += "[1700000299] the newest line\n";
  ASSERT_TRUE(write_sparse_file(file, std::uint64_t{1} << 40, lines));
  const std::uint64_t before = testing::own_bytes_read();
  const auto result = build_diagnostics_report(std::nullopt, std::nullopt, "x", inputs_for(data.path()));
  const std::uint64_t read = testing::own_bytes_read() - before;
  EXPECT_LE(read, kBreadcrumbCutReadBytes + (1u << 20)) << "the report read " << read << " bytes";
  const std::string kept = lines.substr(lines.find('\n', lines.size() - kBreadcrumbCutReadBytes) + 1);
  EXPECT_NE(result.report.find("===== BREADCRUMBS =====\n" + kept), std::string::npos);

  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const auto piped = build_diagnostics_report(std::nullopt, std::nullopt, "x", inputs_for(data.path()));
  EXPECT_NE(piped.report.find("===== BREADCRUMBS =====\n(empty)"), std::string::npos);
}

TEST(ReportSections, SectionShapes) {
  std::string report;
  append_section(report, "A", "  body with leading space\n\n  \n");
  append_section(report, "B", " \n\t ");
  EXPECT_EQ(report, "\n===== A =====\n  body with leading space\n\n===== B =====\n(empty)\n");
}

TEST(OsBuildText, Combinations) {
  EXPECT_EQ(os_build_text("Linux (Debian 12)", "6.1.0"), "Linux (Debian 12) (6.1.0)");
  EXPECT_EQ(os_build_text(std::nullopt, "6.1.0"), "6.1.0");
  EXPECT_EQ(os_build_text("Linux", std::nullopt), "Linux");
  EXPECT_EQ(os_build_text(std::nullopt, std::nullopt), "unknown");
  EXPECT_TRUE(os_build_text().starts_with("Linux"));
}

// ---- desktop log tail ----

class LogTail : public ::testing::Test {
 protected:
  TempDir dir_;

  // A log file whose modification time lies `age` in the past.
  std::filesystem::path log(const std::string& name, const std::string& content, std::chrono::hours age) {
    const auto path = dir_ / name;
    write_file(path, content);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
    return path;
  }
  static std::string lines_of(char c, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += (s.size() % 100 == 99) ? '\n' : c;
    return s;
  }
  static std::string block(const std::filesystem::path& path, const std::string& kept) {
    return "--- " + path.string() + " ---\n" + kept + "\n";
  }
};

TEST_F(LogTail, CutLineThenOlderFileGetsTheRestOfTheBudget) {
  // The last 262144 bytes begin with 49 bytes and a newline: an incomplete line of 50.
  const std::size_t head = 300000 - kLogTailBudgetBytes;
  std::string newest = lines_of('a', head) + std::string(49, 'b') + "\n";
  newest += lines_of('c', 300000 - newest.size());
  ASSERT_EQ(newest.size(), 300000U);
  const auto p1 = log("vorn-desktop.log", newest, 0h);
  const auto p2 = log("vorn-desktop.log.1", std::string(1000, 'd'), 1h);  // no newline in its last 50 bytes
  const std::string kept1 = newest.substr(head + 50);
  ASSERT_EQ(kept1.size(), 262094U);
  EXPECT_EQ(desktop_log_tail({dir_.path()}), block(p1, kept1) + block(p2, std::string(50, 'd')));

  // With a newline among those 50 bytes the older file starts after it.
  const auto p3 = log("vorn-desktop.log.1", std::string(980, 'e') + "\n" + std::string(19, 'f'), 1h);
  EXPECT_EQ(desktop_log_tail({dir_.path()}), block(p1, kept1) + block(p3, std::string(19, 'f')));
}

TEST_F(LogTail, SmallNewestWholeThenTailOfOlder) {
  const std::string newest = lines_of('a', 100000);
  const std::string older = lines_of('b', 500000);
  const auto p1 = log("vorn-desktop.log", newest, 0h);
  const auto p2 = log("vorn-desktop.log.2024-01-01", older, 2h);
  std::string tail2 = older.substr(older.size() - 162144);
  tail2.erase(0, tail2.find('\n') + 1);
  EXPECT_EQ(desktop_log_tail({dir_.path()}), block(p1, newest) + block(p2, tail2));
}

TEST_F(LogTail, OnlyTheTwoNewestFilesAndFirstDirectoryWithText) {
  const auto p1 = log("vorn-desktop.log", "new\n", 0h);
  const auto p2 = log("vorn-desktop.log.1", "mid\n", 1h);
  log("vorn-desktop.log.2", "old\n", 2h);
  log("other.log", "not ours\n", 0h);
  EXPECT_EQ(desktop_log_tail({dir_.path()}), block(p1, "new\n") + block(p2, "mid\n"));
  TempDir empty;
  EXPECT_EQ(desktop_log_tail({empty.path(), dir_.path(), dir_.path()}), block(p1, "new\n") + block(p2, "mid\n"));
  EXPECT_EQ(desktop_log_tail({empty.path() / "missing"}), "");
}

// ---- command bodies ----

TEST(CrashReportCommand, NeedsARecordedCrash) {
  TempDir data;
  FakeClock clock;
  SessionState session(testing::test_session_deps(data.path(), clock));
  PreviousRun previous(session, SystemProbe{}, {});
  previous.begin_session(false, std::nullopt);
  const auto none = collect_crash_report_now(previous, session, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no previous crash recorded");
  // The diagnostics report still answers, from the live marker.
  const auto diag = collect_diagnostics_report(session, [] { return std::optional<std::string>("{}"); });
  EXPECT_EQ(diag.summary.session_id, "11111111-2222-4333-8444-555555555555");
  EXPECT_NE(diag.report.find("\nos build:   "), std::string::npos);
}

TEST(CrashReportCommand, AsyncBuildsOnTheBlockingPool) {
  TempDir data;
  FakeClock clock;
  SessionState session(testing::test_session_deps(data.path(), clock));
  PreviousRun previous(session, SystemProbe{}, {});
  previous.begin_session(false, PreviousRunOutcome{crashed_record(), false});
  previous.dismiss_crash_report();  // a dismissed record still makes a report

  core::Runtime runtime(core::RuntimeConfig{.worker_threads = 1});
  int shell_calls = 0;
  auto task = runtime.spawn(collect_crash_report(runtime, previous, session, [&] {
    ++shell_calls;
    return std::optional<std::string>(kShellText);
  }));
  auto done = task.wait_for(30s);
  ASSERT_TRUE(done && done->has_value());
  const auto& result = done->value();
  ASSERT_TRUE(result);
  EXPECT_EQ(shell_calls, 1);
  EXPECT_EQ(result.value().summary.session_id, kSession);
  EXPECT_EQ(result.value().summary.unclean_streak, 1U);
  EXPECT_TRUE(result.value().report.starts_with("Vorn desktop crash report\nsession:    " + std::string(kSession)));
  EXPECT_NE(result.value().report.find("\nunclean streak: 1\n"), std::string::npos);
  EXPECT_EQ(result.value().byte_len, result.value().report.size());
}

} // namespace
} // namespace vorn
