#include "records/desktop_log.h"

#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::read_all;
using testing::TempDir;
using testing::write_plain;

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, std::chrono::seconds time_of_day = 0s) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + time_of_day;
}

core::LogRecord record_at(std::chrono::system_clock::time_point time, std::string message) {
  return core::LogRecord{time, core::LogLevel::info, "vorn_desktop", std::move(message), {}};
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(DesktopLogName, IsThePrefixAndTheUtcDate) {
  EXPECT_EQ(desktop_log_file_name(utc(2025, 3, 3, 23h + 59min)), "vorn-desktop.log.2025-03-03");
  EXPECT_EQ(desktop_log_file_name(utc(2025, 3, 4)), "vorn-desktop.log.2025-03-04");
}

TEST(DesktopLogSink, RecordsOnEitherSideOfUtcMidnightLandInTwoFiles) {
  TempDir dir;
  const auto before = utc(2025, 3, 3, 23h + 59min + 59s) + 500ms;
  const auto after = utc(2025, 3, 4) + 500ms;
  auto sink = DesktopLogSink::open(dir.path(), [&] { return before; }, {});
  ASSERT_TRUE(sink) << sink.error();
  sink.value()->start();
  sink.value()->write(record_at(before, "last of the day"));
  sink.value()->write(record_at(after, "first of the next"));
  // A late record from another thread does not send the day back.
  sink.value()->write(record_at(before, "late"));
  sink.value()->flush();

  EXPECT_EQ(testing::file_names(dir.path()),
            (std::set<std::string>{"vorn-desktop.log.2025-03-03", "vorn-desktop.log.2025-03-04"}));
  const std::string first = read_all(dir.path() / "vorn-desktop.log.2025-03-03");
  const std::string second = read_all(dir.path() / "vorn-desktop.log.2025-03-04");
  EXPECT_EQ(first, "2025-03-03T23:59:59.500000Z  INFO vorn_desktop: last of the day\n");
  EXPECT_EQ(count_lines(second), 2u);
  EXPECT_NE(second.find("first of the next"), std::string::npos);
  EXPECT_EQ(second.find('\x1b'), std::string::npos);
}

TEST(DesktopLogSink, KeepsTheNewestThirtyDailyFiles) {
  TempDir dir;
  for (unsigned day = 1; day <= 35; ++day) {
    write_plain(dir.path() / desktop_log_file_name(utc(2024, 12, 1) + std::chrono::days(day - 1)), "old\n");
  }
  write_plain(dir.path() / "vorn-desktop.log", "not a daily file\n");
  write_plain(dir.path() / "notes.txt", "kept\n");

  auto sink = DesktopLogSink::open(dir.path(), [] { return utc(2025, 2, 1); }, {});
  ASSERT_TRUE(sink);

  std::vector<std::string> daily;
  for (const auto& name : testing::file_names(dir.path())) {
    if (name.size() > 17 && name.starts_with("vorn-desktop.log.")) daily.push_back(name);
  }
  ASSERT_EQ(daily.size(), kDesktopLogMaxFiles);
  EXPECT_EQ(daily.front(), "vorn-desktop.log.2024-12-07");  // the six oldest are gone
  EXPECT_EQ(daily.back(), "vorn-desktop.log.2025-02-01");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vorn-desktop.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "notes.txt"));
}

// The clock set forward during a run (by a day, a year, to the last year a
// clock reading holds) and back again: the records after it go to their own
// day's file, not to the far day's, whose one-day limit would otherwise end
// the log for the rest of the run; a record a moment late still stays where
// the latest went.
TEST(DesktopLogSink, AClockSetForwardAndBackReturnsToItsDay) {
  for (const auto ahead : {utc(2025, 3, 4, 12h), utc(2026, 3, 3, 12h), utc(2261, 12, 31, 12h)}) {
    TempDir dir;
    const auto day = utc(2025, 3, 3, 12h);
    DesktopLogSink::Options options;
    options.file_max_bytes = 1 << 16;
    auto sink = DesktopLogSink::open(dir.path(), [&] { return day; }, options);
    ASSERT_TRUE(sink);
    sink.value()->start();
    sink.value()->write(record_at(day, "before"));
    sink.value()->write(record_at(ahead, "ahead"));
    sink.value()->write(record_at(ahead - 2s, "a moment late"));
    // Back, and ten far days' limits of records.
    const std::string body(1000, 'x');
    const std::size_t lines = 10 * options.file_max_bytes / body.size();
    for (std::size_t i = 0; i < lines; ++i) sink.value()->write(record_at(day + 1min + std::chrono::seconds(i), body));
    sink.value()->write(record_at(day + 1h, "last"));
    sink.value()->flush();
    const auto far = dir.path() / desktop_log_file_name(ahead);
    const auto own = dir.path() / desktop_log_file_name(day);
    EXPECT_EQ(count_lines(read_all(far)), 2u) << "ahead, and a moment late";
    const std::string text = read_all(own);
    EXPECT_NE(text.find("before"), std::string::npos);
    EXPECT_NE(text.find("reached its limit"), std::string::npos) << "the own day's limit applies";
    EXPECT_LE(std::filesystem::file_size(own), options.file_max_bytes);
    // The next day's records start afresh in their own file.
    sink.value()->write(record_at(utc(2025, 3, 4, 1h), "next day"));
    sink.value()->flush();
    if (ahead != utc(2025, 3, 4, 12h)) {
      EXPECT_EQ(count_lines(read_all(dir.path() / "vorn-desktop.log.2025-03-04")), 1u);
    } else {
      EXPECT_NE(read_all(far).find("next day"), std::string::npos);
    }
  }
}

// Files dated after the day being opened come from a clock that ran ahead:
// they are the first to go, and however many there are (30, 300) the file
// just opened and the newest days before it stay.
TEST(DesktopLogSink, FilesDatedAheadOfTheClockGoFirst) {
  for (const unsigned ahead_files : {1u, 30u, 300u}) {
    SCOPED_TRACE(ahead_files);
    TempDir dir;
    for (unsigned i = 0; i < ahead_files; ++i) {
      write_plain(dir.path() / desktop_log_file_name(utc(2030, 1, 1) + std::chrono::days(i)), "ahead\n");
    }
    for (unsigned day = 1; day <= 40; ++day) {
      write_plain(dir.path() / desktop_log_file_name(utc(2024, 12, 1) + std::chrono::days(day - 1)), "old\n");
    }
    auto sink = DesktopLogSink::open(dir.path(), [] { return utc(2025, 2, 1); }, {});
    ASSERT_TRUE(sink);
    std::vector<std::string> daily;
    for (const auto& name : testing::file_names(dir.path())) {
      if (name.starts_with("vorn-desktop.log.")) daily.push_back(name);
    }
    ASSERT_EQ(daily.size(), kDesktopLogMaxFiles);
    EXPECT_EQ(daily.front(), "vorn-desktop.log.2024-12-12");  // the 29 newest days before, and the day itself
    EXPECT_EQ(daily.back(), "vorn-desktop.log.2025-02-01");
  }
}

TEST(DesktopLogSink, FullQueueDropsNewRecordsAndCountsThem) {
  TempDir dir;
  const auto now = utc(2025, 3, 3, 12h);
  auto sink = DesktopLogSink::open(dir.path(), [&] { return now; }, {});
  ASSERT_TRUE(sink);
  // The writer is not started yet, so nothing leaves the queue.
  for (std::size_t i = 0; i < kDesktopLogQueueCapacity + 7; ++i) {
    sink.value()->write(record_at(now, "r" + std::to_string(i)));
  }
  EXPECT_EQ(sink.value()->dropped_count(), 7u);
  sink.value()->start();
  sink.value()->flush();
  const std::string text = read_all(dir.path() / "vorn-desktop.log.2025-03-03");
  EXPECT_EQ(count_lines(text), kDesktopLogQueueCapacity);
  EXPECT_NE(text.find(" r127999\n"), std::string::npos);
  EXPECT_EQ(text.find(" r128000\n"), std::string::npos);
}

// Long lines reach the byte bound long before the line count: a stalled disk
// never holds more than the bound, and what was held is written in order.
TEST(DesktopLogSink, LongLinesAreBoundedInBytesNotOnlyInCount) {
  TempDir dir;
  const auto now = utc(2025, 3, 3, 12h);
  auto sink = DesktopLogSink::open(dir.path(), [&] { return now; }, {});
  ASSERT_TRUE(sink);
  const std::string body(16384, 'x');  // the desktop log bridge's longest message
  const std::size_t lines = 10 * kDesktopLogQueueMaxBytes / body.size();
  ASSERT_LT(lines, kDesktopLogQueueCapacity);
  for (std::size_t i = 0; i < lines; ++i) {
    sink.value()->write(record_at(now, "r" + std::to_string(i) + " " + body));
    ASSERT_LE(sink.value()->held_bytes(), kDesktopLogQueueMaxBytes) << "after line " << i;
  }
  const std::uint64_t dropped = sink.value()->dropped_count();
  EXPECT_GT(dropped, lines * 8 / 10);
  sink.value()->start();
  sink.value()->flush();
  EXPECT_EQ(sink.value()->held_bytes(), 0u);
  const std::string text = read_all(dir.path() / "vorn-desktop.log.2025-03-03");
  EXPECT_EQ(count_lines(text), lines - dropped);
  EXPECT_LE(text.size(), kDesktopLogQueueMaxBytes);
  EXPECT_NE(text.find(" r0 x"), std::string::npos);

  // Room again once written; one line longer than the whole bound still goes
  // in when nothing else is held.
  sink.value()->write(record_at(now, std::string(kDesktopLogQueueMaxBytes + 1, 'y')));
  sink.value()->flush();
  EXPECT_EQ(sink.value()->dropped_count(), dropped);
}

// A runaway loop of records fills at most one file's limit a day, also across
// restarts of the same day; the next day's file starts with a new budget.
TEST(DesktopLogSink, ADailyFileStopsAtItsLimitWithOneNoteAndTheNextDayStartsAfresh) {
  TempDir dir;
  const auto day = utc(2025, 3, 3, 12h);
  const auto next_day = utc(2025, 3, 4, 1h);
  DesktopLogSink::Options options;
  options.file_max_bytes = 1 << 20;
  const std::string body(1000, 'x');
  const auto run = [&](std::chrono::system_clock::time_point at, std::size_t lines) {
    auto sink = DesktopLogSink::open(dir.path(), [&] { return at; }, options);
    EXPECT_TRUE(sink);
    if (!sink) return std::uint64_t{0};
    sink.value()->start();
    for (std::size_t i = 0; i < lines; ++i) sink.value()->write(record_at(at, body));
    sink.value()->flush();
    return sink.value()->over_limit_count();
  };
  const std::size_t ten_limits = 10 * options.file_max_bytes / body.size();
  const auto file = dir.path() / "vorn-desktop.log.2025-03-03";

  EXPECT_GT(run(day, ten_limits), ten_limits * 8 / 10);
  EXPECT_LE(std::filesystem::file_size(file), options.file_max_bytes);
  const std::string text = read_all(file);
  EXPECT_EQ(text.find("reached its limit"), text.rfind("reached its limit"));
  EXPECT_NE(text.find("reached its limit"), std::string::npos);

  // Restarts the same day find the file full: no new budget for any of them.
  for (int restart = 0; restart < 5; ++restart) {
    EXPECT_GE(run(day, ten_limits), ten_limits - 1);
    EXPECT_LE(std::filesystem::file_size(file), options.file_max_bytes);
  }

  EXPECT_EQ(run(next_day, 100), 0u);
  EXPECT_EQ(count_lines(read_all(dir.path() / "vorn-desktop.log.2025-03-04")), 100u);
}

// Two instances appending the same day's file share its limit: each measures
// the file before a batch instead of counting only its own writes.
TEST(DesktopLogSink, TwoInstancesAppendingOneDayShareItsLimit) {
  TempDir dir;
  const auto day = utc(2025, 3, 3, 12h);
  DesktopLogSink::Options options;
  options.file_max_bytes = 1 << 20;
  const std::string body(1000, 'x');
  auto first = DesktopLogSink::open(dir.path(), [&] { return day; }, options);
  auto second = DesktopLogSink::open(dir.path(), [&] { return day; }, options);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  first.value()->start();
  second.value()->start();
  const std::size_t batches = 20 * options.file_max_bytes / body.size() / 100;
  for (std::size_t b = 0; b < batches; ++b) {
    auto& sink = b % 2 == 0 ? first.value() : second.value();
    for (int i = 0; i < 100; ++i) sink->write(record_at(day, body));
    sink->flush();
  }
  const auto file = dir.path() / "vorn-desktop.log.2025-03-03";
  EXPECT_LE(std::filesystem::file_size(file), options.file_max_bytes);
  EXPECT_GT(first.value()->over_limit_count() + second.value()->over_limit_count(), batches * 100 * 8 / 10);
}

// Two instances writing the same day's file at the same moment: every line
// reaches the file whole, never cut by the other's lines.
TEST(DesktopLogSink, TwoInstancesWritingAtOnceNeverCutALine) {
  TempDir dir;
  const auto day = utc(2025, 3, 3, 12h);
  auto first = DesktopLogSink::open(dir.path(), [&] { return day; }, {});
  auto second = DesktopLogSink::open(dir.path(), [&] { return day; }, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  first.value()->start();
  second.value()->start();
  constexpr int kLines = 2000;
  auto feed = [&](DesktopLogSink& sink, char fill) {
    // Lines of several sizes around the size of a write buffer.
    for (int i = 0; i < kLines; ++i) sink.write(record_at(day, std::string(900 + (i % 7) * 700, fill)));
    sink.flush();
  };
  std::thread a([&] { feed(*first.value(), 'a'); });
  std::thread b([&] { feed(*second.value(), 'b'); });
  a.join();
  b.join();
  const std::string text = read_all(dir.path() / "vorn-desktop.log.2025-03-03");
  const std::string prefix = "2025-03-03T12:00:00.000000Z  INFO vorn_desktop: ";
  std::size_t lines = 0;
  std::size_t cut = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line); ++lines) {
    const bool whole = line.starts_with(prefix) && line.size() > prefix.size() &&
                       line.find_first_not_of(line[prefix.size()], prefix.size()) == std::string::npos;
    cut += whole ? 0 : 1;
  }
  EXPECT_EQ(lines, 2u * kLines);
  EXPECT_EQ(cut, 0u);
}

struct SetupReports {
  std::vector<std::string> breadcrumbs;
  std::string stderr_text;

  DesktopLogSetup setup() {
    DesktopLogSetup s;
    s.breadcrumb = [this](std::string_view line) { breadcrumbs.emplace_back(line); };
    s.write_stderr = [this](std::string_view text) { stderr_text += text; };
    s.clock = [] { return utc(2025, 3, 3, 12h); };
    return s;
  }
  std::size_t failures() const {
    return static_cast<std::size_t>(std::count_if(breadcrumbs.begin(), breadcrumbs.end(), [](const auto& b) {
      return b.find("FAILED") != std::string::npos;
    }));
  }
};

TEST(DesktopLogSetupTest, LostLogLeavesOneFailureBreadcrumbAndOneStderrLine) {
  TempDir dir;
  write_plain(dir.path() / "file-not-dir", "x");
  // A directory where the day's file must go: the log directory takes no file.
  std::filesystem::create_directories(dir.path() / "busy" / "vorn-desktop.log.2025-03-03");

  struct Case {
    const char* name;
    std::optional<std::filesystem::path> shell_log_dir;
    std::optional<std::filesystem::path> app_data_dir;
    const char* breadcrumb_start;
    const char* stderr_start;
  };
  const Case cases[] = {
      {"unresolved", std::nullopt, std::nullopt, "logging: FAILED to resolve log directory",
       "[Vorn] Could not resolve desktop log directory\n"},
      {"cannot create", dir.path() / "file-not-dir" / "logs", std::nullopt, "logging: FAILED create_dir_all: ",
       "[Vorn] Could not create desktop log directory "},
      {"cannot open", dir.path() / "busy", std::nullopt, "logging: FAILED to open log file: ",
       "[Vorn] Could not open desktop log file in "},
  };
  for (const auto& c : cases) {
    SetupReports reports;
    auto setup = reports.setup();
    setup.shell_log_dir = c.shell_log_dir;
    setup.app_data_dir = c.app_data_dir;
    EXPECT_EQ(prepare_desktop_log(setup), nullptr) << c.name;
    EXPECT_EQ(reports.failures(), 1u) << c.name;
    ASSERT_FALSE(reports.breadcrumbs.empty());
    EXPECT_TRUE(reports.breadcrumbs.back().starts_with(c.breadcrumb_start)) << reports.breadcrumbs.back();
    EXPECT_TRUE(reports.stderr_text.starts_with(c.stderr_start)) << reports.stderr_text;
    EXPECT_EQ(count_lines(reports.stderr_text), 1u) << c.name;
  }
}

TEST(DesktopLogSetupTest, FallsBackToTheDataDirectoryLogsFolder) {
  TempDir dir;
  SetupReports reports;
  auto setup = reports.setup();
  setup.app_data_dir = dir.path() / "chat.vorn.desktop";
  auto sink = prepare_desktop_log(setup);
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->dir(), dir.path() / "chat.vorn.desktop" / "logs");
  EXPECT_EQ(reports.breadcrumbs,
            std::vector<std::string>{"logging: resolved dir=" + sink->dir().string()});
  EXPECT_TRUE(reports.stderr_text.empty());
}

TEST(DesktopLogFiles, ListingKeepsOnlyDesktopLogNames) {
  TempDir dir;
  for (const char* name : {"vorn-desktop.log", "vorn-desktop.log.2025-03-03", "vorn-desktop.logx",
                           "vorn-desktop.lo", "other.log"}) {
    write_plain(dir.path() / name, "x");
  }
  std::filesystem::create_symlink(dir.path() / "missing-target", dir.path() / "vorn-desktop.log.dangling");
  std::set<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (auto file = list_desktop_log_files(dir.path(), entry)) {
      EXPECT_EQ(file->path.parent_path(), dir.path());
      EXPECT_GT(file->modified.time_since_epoch().count(), 0);
      listed.insert(file->path.filename().string());
    }
  }
  // A dangling link's own metadata is readable, so it is listed too.
  EXPECT_EQ(listed, (std::set<std::string>{"vorn-desktop.log", "vorn-desktop.log.2025-03-03",
                                           "vorn-desktop.logx", "vorn-desktop.log.dangling"}));
}

TEST(DesktopLogInit, InstallsTheProcessLogOnce) {
  // The process log is installed once per process, so only the first run counts.
  static bool ran = false;
  if (std::exchange(ran, true)) GTEST_SKIP() << "the process log is already installed";
  ::unsetenv(core::kLogFilterEnv);
  TempDir dir;
  SetupReports reports;
  auto setup = reports.setup();
  setup.clock = [] { return std::chrono::system_clock::now(); };
  setup.shell_log_dir = dir.path() / "logs";
  std::vector<std::filesystem::path> bound;
  auto sink = init_logging(setup, [&](const std::filesystem::path& p) { bound.push_back(p); });
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(bound, std::vector<std::filesystem::path>{dir.path() / "logs"});
  EXPECT_EQ(reports.breadcrumbs.back(), "logging: tracing subscriber initialized OK");

  VORN_DEBUG("vorn_desktop", "debug record is filtered");
  VORN_ERROR(kScreenCaptureUtilityTarget, "capture utility noise");
  VORN_INFO("vorn_desktop", "info record is kept");
  sink->flush();
  const std::string text = read_all(dir.path() / "logs" / desktop_log_file_name(std::chrono::system_clock::now()));
  EXPECT_NE(text.find("Desktop diagnostics logging initialized log_dir="), std::string::npos) << text;
  EXPECT_NE(text.find("info record is kept"), std::string::npos);
  EXPECT_EQ(text.find("debug record is filtered"), std::string::npos);
  EXPECT_EQ(text.find("capture utility noise"), std::string::npos);

  EXPECT_EQ(init_logging(setup, [&](const std::filesystem::path& p) { bound.push_back(p); }), nullptr);
  EXPECT_EQ(bound.size(), 1u);
  // Later tests log into a directory that is about to go away; send them back.
  core::process_logger().configure(core::LogFilter{}, {});
}

} // namespace
} // namespace vorn
