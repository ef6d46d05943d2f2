#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "records/app_data_dir.h"
#include "crash_report/session.h"
#include "records/session_marker.h"
#include "test_support.h"

namespace vorn {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::test_session_deps;
using testing::write_file;

constexpr const char* kFullMarker =
    R"({"session_id":"abc","started_at":100,"app_version":"0.9.697","os":"linux","arch":"x86_64","pid":7,)"
    R"("windows_created_at":null,"software_rendering":false,"log_dir":"/l","frontend_ready":true,)"
    R"("renderer_termination":"crashed","renderer_reload_issued":false,"renderer_recovered":false,)"
    R"("renderer_detail":"d","renderer_died_at":5,"crash_record_done":false,"renderer_termination_at":5,)"
    R"("main_thread_hang":null,"main_thread_hang_recovered":false,"panic":null,"exit_was_clean":false,)"
    R"("exit_kind":"user-quit","exit_code":-3,"windows_at_exit":["main"],"window_closed_at":9})";

TEST(SessionMarkerFormat, RoundTripsWithKeysInOrder) {
  const auto m = parse_session_marker(kFullMarker);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->renderer_termination, RendererTermination::kCrashed);
  EXPECT_EQ(m->exit_code, -3);
  EXPECT_EQ(serialize_session_marker(*m), kFullMarker);
}

// Markers on disk were written by earlier versions: they must keep reading
// back, and a marker written now must have exactly the same bytes.
TEST(SessionMarkerFormat, WrittenBytesStayTheSame) {
  SessionMarker sparse;
  SessionMarker texts;
  texts.session_id = "q\"b\\s\x01t";
  texts.started_at = 18446744073709551615u;
  texts.app_version = "Grüße ✓";
  texts.os = kOsName;
  texts.arch = kArchName;
  texts.pid = 4294967295u;
  texts.windows_created_at = 0;
  texts.software_rendering = true;
  texts.log_dir = "/home/a\tb/\x7f";
  texts.renderer_termination = RendererTermination::kTerminatedByApi;
  texts.renderer_reload_issued = true;
  texts.renderer_recovered = true;
  texts.crash_record_done = true;
  texts.main_thread_hang = "";
  texts.main_thread_hang_recovered = true;
  texts.panic = "line\nnext";
  texts.exit_was_clean = true;
  texts.exit_code = -2147483647 - 1;
  texts.windows_at_exit = {"main", "popout-1", ""};
  const struct {
    const char* name;
    SessionMarker marker;
    std::string bytes;
  } cases[] = {
      {"every optional absent", sparse,
       R"({"session_id":"","started_at":0,"app_version":"","os":"","arch":"","pid":0,"windows_created_at":null,)"
       R"("software_rendering":false,"log_dir":null,"frontend_ready":false,"renderer_termination":null,)"
       R"("renderer_reload_issued":false,"renderer_recovered":false,"renderer_detail":null,"renderer_died_at":null,)"
       R"("crash_record_done":false,"renderer_termination_at":null,"main_thread_hang":null,)"
       R"("main_thread_hang_recovered":false,"panic":null,"exit_was_clean":false,"exit_kind":null,"exit_code":null,)"
       R"("windows_at_exit":[],"window_closed_at":null})"},
      {"escapes, extremes and non-ASCII text", texts,
       R"({"session_id":"q\"b\\s\u0001t","started_at":18446744073709551615,"app_version":"Grüße ✓","os":"linux",)"
       R"("arch":"x86_64","pid":4294967295,"windows_created_at":0,"software_rendering":true,"log_dir":"/home/a\tb/)"
       "\x7f"
       R"(","frontend_ready":false,"renderer_termination":"terminated-by-api","renderer_reload_issued":true,)"
       R"("renderer_recovered":true,"renderer_detail":null,"renderer_died_at":null,"crash_record_done":true,)"
       R"("renderer_termination_at":null,"main_thread_hang":"","main_thread_hang_recovered":true,)"
       R"("panic":"line\nnext","exit_was_clean":true,"exit_kind":null,"exit_code":-2147483648,)"
       R"("windows_at_exit":["main","popout-1",""],"window_closed_at":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_session_marker(c.marker), c.bytes) << c.name;
    const auto read = parse_session_marker(c.bytes);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, c.marker) << c.name;
    EXPECT_EQ(serialize_session_marker(*read), c.bytes) << c.name;
  }
  for (const auto termination :
       {RendererTermination::kCrashed, RendererTermination::kExceededMemoryLimit, RendererTermination::kUnresponsive,
        RendererTermination::kEngineCollapsed, RendererTermination::kSupportProcessCrashed}) {
    SessionMarker m;
    m.renderer_termination = termination;
    const std::string text = serialize_session_marker(m);
    EXPECT_NE(text.find("\"renderer_termination\":\"" + std::string(renderer_termination_name(termination)) + "\""),
              std::string::npos);
    EXPECT_EQ(parse_session_marker(text), m);
  }
}

// Text that is not UTF-8 is written with replacement characters rather than
// losing the whole marker.
TEST(SessionMarkerFormat, InvalidUtf8IsReplacedOnWrite) {
  SessionMarker m;
  m.renderer_detail = "a\xff" "b\xe2\x82" "c";
  m.windows_at_exit = {"\xc0"};
  const std::string text = serialize_session_marker(m);
  EXPECT_NE(text.find(R"("renderer_detail":"a)" "\xef\xbf\xbd" "b\xef\xbf\xbd" R"(c")"), std::string::npos);
  EXPECT_NE(text.find(R"("windows_at_exit":[")" "\xef\xbf\xbd" R"("])"), std::string::npos);
  const auto read = parse_session_marker(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->renderer_detail, "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c");
}

TEST(SessionMarkerFormat, OptionalKeysDefault) {
  const auto m = parse_session_marker(
      R"({"session_id":"a","started_at":1,"app_version":"v","os":"linux","arch":"x86_64","pid":2,)"
      R"("software_rendering":true,"frontend_ready":false,"unknown_key":[1,2]})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->crash_record_done);
  EXPECT_FALSE(m->exit_was_clean);
  EXPECT_TRUE(m->windows_at_exit.empty());
  EXPECT_FALSE(m->renderer_termination);
}

TEST(SessionMarkerFormat, RejectsUnreadableMarkers) {
  const std::string base =
      R"("session_id":"a","started_at":1,"app_version":"v","os":"linux","arch":"x86_64","software_rendering":true,"frontend_ready":false)";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"missing pid", "{" + base + "}"},
      {"duplicate key", "{" + base + R"(,"pid":2,"pid":3})"},
      {"duplicate optional key", "{" + base + R"(,"pid":2,"exit_kind":null,"exit_kind":"x"})"},
      {"trailing text", "{" + base + R"(,"pid":2} tail)"},
      {"unknown termination", "{" + base + R"(,"pid":2,"renderer_termination":"exploded"})"},
      {"negative started_at", R"({"session_id":"a","started_at":-1,"app_version":"v","os":"linux","arch":"x86_64","pid":2,"software_rendering":true,"frontend_ready":false})"},
      {"pid too large", "{" + base + R"(,"pid":4294967296})"},
      {"non-UTF-8 text", "{" + base + ",\"pid\":2,\"log_dir\":\"\xff\xfe\"}"},
      {"not an object", "[1]"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_session_marker(c.text)) << c.name;
}

class SessionTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeClock clock_;
  SessionState session_{test_session_deps(dir_.path(), clock_)};

  [[nodiscard]] std::optional<SessionMarker> on_disk() const {
    return parse_session_marker(read_file(dir_ / kSessionMarkerFileName));
  }
  [[nodiscard]] bool marker_exists() const { return std::filesystem::exists(dir_ / kSessionMarkerFileName); }
};

TEST_F(SessionTest, ClaimWritesMarkerAndBreadcrumbs) {
  session_.claim_session(true);
  const auto m = on_disk();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session_id, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(m->started_at, 1'700'000'000u);
  EXPECT_EQ(m->pid, 4242u);
  EXPECT_TRUE(m->software_rendering);
  EXPECT_EQ(session_.session_id(), m->session_id);
  const std::string crumbs = read_file(dir_ / kBreadcrumbFileName);
  EXPECT_NE(crumbs.find("] session start id=11111111-2222-4333-8444-555555555555 version=0.9.697 os=linux "
                        "software_rendering=true\n"),
            std::string::npos);
  EXPECT_NE(crumbs.find("] launch: autostart=false system uptime=321s\n"), std::string::npos);
}

TEST_F(SessionTest, IntendedExitWithoutProblemDeletesMarkerAndStreak) {
  session_.claim_session(false);
  write_file(dir_ / kUncleanStreakFileName, "3");
  session_.mark_exit_intent("user-quit");
  EXPECT_TRUE(session_.exit_intended());
  session_.note_clean_exit();
  EXPECT_FALSE(marker_exists());
  EXPECT_FALSE(std::filesystem::exists(dir_ / kUncleanStreakFileName));
}

TEST_F(SessionTest, CleanExitKeepsMarkerWhenProblemOrUnknownIntent) {
  const struct {
    std::optional<RendererTermination> termination;
    const char* intent;
    bool kept;
  } cases[] = {
      {RendererTermination::kCrashed, "user-quit", true},
      {RendererTermination::kUnresponsive, "user-quit", false},
      {RendererTermination::kSupportProcessCrashed, "user-quit", false},
      {std::nullopt, "something-else", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    SessionState session(test_session_deps(dir.path(), clock_));
    session.claim_session(false);
    session.update_live_marker([&](SessionMarker& m) { m.renderer_termination = c.termination; });
    session.mark_exit_intent(c.intent);
    session.note_clean_exit();
    const bool kept = std::filesystem::exists(dir / kSessionMarkerFileName);
    EXPECT_EQ(kept, c.kept) << c.intent;
    if (kept) {
      const auto m = parse_session_marker(read_file(dir / kSessionMarkerFileName));
      ASSERT_TRUE(m);
      EXPECT_TRUE(m->exit_was_clean);
      EXPECT_EQ(m->exit_kind, c.intent);
    }
  }
}

TEST_F(SessionTest, UnknownIntentLeavesFlagClear) {
  session_.claim_session(false);
  session_.mark_exit_intent("");
  EXPECT_FALSE(session_.exit_intended());
  EXPECT_EQ(on_disk()->exit_kind, "");
  session_.mark_exit_intent("updater-relaunch");
  session_.clear_exit_intent();
  EXPECT_FALSE(session_.exit_intended());
  EXPECT_FALSE(on_disk()->exit_kind);
}

// The kind is the page's text: whatever its length or content, the marker
// stays small and the breadcrumb one line that forges no other.
TEST_F(SessionTest, ExitKindsOfAnyLengthOrContentStayBounded) {
  const std::string at_bound(kMaxExitKindBytes, 'k');
  const std::string accents = std::string(kMaxExitKindBytes - 1, 'k') + "\u00e9\u00e9";
  const struct {
    std::string kind;
    std::string kept;
    bool intended;
  } cases[] = {
      {"user-quit", "user-quit", true},
      {at_bound, at_bound, false},
      {at_bound + "k", at_bound, false},
      {std::string(16 << 20, 'k'), at_bound, false},
      {accents, std::string(kMaxExitKindBytes - 1, 'k'), false},  // not cut inside a character
      {"user-quit\n[1700000000] panic at forged", "user-quit\n[1700000000] panic at forged", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    SessionState session(test_session_deps(dir.path(), clock_));
    session.claim_session(false);
    session.mark_exit_intent(c.kind);
    EXPECT_EQ(session.exit_intended(), c.intended) << c.kept;
    const auto m = parse_session_marker(read_file(dir / kSessionMarkerFileName));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->exit_kind, c.kept);
    EXPECT_LT(std::filesystem::file_size(dir / kSessionMarkerFileName), 2048u);
    const std::string crumbs = read_file(dir / kBreadcrumbFileName);
    const auto line = crumbs.find("] exit intent: ");
    ASSERT_NE(line, std::string::npos);
    const std::string last = crumbs.substr(line);
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
    EXPECT_EQ(crumbs.find("\n[1700000000] panic"), std::string::npos);
  }
}

TEST_F(SessionTest, ExitRequestAttributesOnlyWithoutIntent) {
  session_.claim_session(false);
  session_.note_exit_requested(std::nullopt, {"main", "twitch-chat"});
  EXPECT_EQ(on_disk()->exit_kind, "windows-closed");
  EXPECT_EQ(on_disk()->windows_at_exit, (std::vector<std::string>{"main", "twitch-chat"}));

  SessionState other(test_session_deps(dir_.path(), clock_));
  other.claim_session(false);
  other.note_exit_requested(0, {});
  EXPECT_EQ(on_disk()->exit_kind, "unattributed");
  EXPECT_EQ(on_disk()->exit_code, 0);

  other.clear_exit_intent();
  other.mark_exit_intent("user-quit");
  other.note_exit_requested(1, {});
  EXPECT_EQ(on_disk()->exit_kind, "user-quit");
  EXPECT_NE(read_file(dir_ / kBreadcrumbFileName).find("exit requested: code=None windows=[\"main\", \"twitch-chat\"]"),
            std::string::npos);
  EXPECT_NE(read_file(dir_ / kBreadcrumbFileName).find("exit requested: code=Some(1) windows=[]"), std::string::npos);
}

TEST_F(SessionTest, CleanExitRunsOnce) {
  session_.claim_session(false);
  session_.note_clean_exit();
  session_.note_clean_exit();
  const std::string crumbs = read_file(dir_ / kBreadcrumbFileName);
  EXPECT_EQ(crumbs.find("clean exit"), crumbs.rfind("clean exit"));
}

TEST_F(SessionTest, CrashRecordDoneWaitsForNewerDeath) {
  session_.claim_session(false);
  session_.update_live_marker([](SessionMarker& m) { m.renderer_died_at = 101; });
  session_.mark_crash_record_done(100);
  EXPECT_TRUE(on_disk()->crash_record_done);
  session_.update_live_marker([](SessionMarker& m) {
    m.renderer_died_at = 102;
    m.crash_record_done = false;
  });
  session_.mark_crash_record_done(100);
  EXPECT_FALSE(on_disk()->crash_record_done);
}

TEST_F(SessionTest, FrontendReadyNotesPageComingBack) {
  session_.claim_session(false);
  session_.update_live_marker([&](SessionMarker& m) {
    m.renderer_died_at = clock_.now->load() - 30;
    m.renderer_detail = "web process crashed";
    m.renderer_reload_issued = true;
  });
  session_.mark_frontend_ready();
  auto m = on_disk();
  EXPECT_TRUE(m->frontend_ready);
  EXPECT_TRUE(m->renderer_recovered);
  EXPECT_FALSE(m->renderer_reload_issued);
  EXPECT_FALSE(m->renderer_died_at);
  EXPECT_EQ(m->renderer_detail, "web process crashed; page came back after 30s");

  session_.update_live_marker([&](SessionMarker& mm) {
    mm.renderer_died_at = clock_.now->load() - 5;
    mm.renderer_detail.reset();
  });
  session_.mark_frontend_ready();
  m = on_disk();
  EXPECT_FALSE(m->renderer_died_at);
  EXPECT_FALSE(m->renderer_detail);
}

TEST_F(SessionTest, SecondInstanceWritesNothing) {
  session_.set_second_instance();
  session_.claim_session(false);
  EXPECT_FALSE(marker_exists());
  session_.note_clean_exit();
  EXPECT_FALSE(session_.clean_exit_started());
  EXPECT_TRUE(session_.take_second_instance());
  EXPECT_FALSE(session_.is_second_instance());
}

TEST_F(SessionTest, NonBlockingStampsAnswerFalseWithoutMarker) {
  EXPECT_FALSE(session_.note_main_thread_hang("stuck"));
  EXPECT_FALSE(session_.engine_collapsed());
  session_.claim_session(false);
  EXPECT_TRUE(session_.note_main_thread_hang("stuck 5s"));
  EXPECT_EQ(on_disk()->main_thread_hang, "stuck 5s");
  session_.update_live_marker([](SessionMarker& m) { m.renderer_termination = RendererTermination::kEngineCollapsed; });
  EXPECT_TRUE(session_.engine_collapsed());
}

TEST_F(SessionTest, MarkerWriteLeavesNoTemporaryFiles) {
  session_.claim_session(false);
  session_.mark_frontend_ready();
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// The marker is renamed into place before the stamp returns, which is what the
// next run reads after this process crashes; its flush to disk waits on the
// session's own thread, and destroying the session finishes it.
TEST(SessionMarkerFlush, MarkerIsInPlaceWhileItsFlushWaitsOnAnotherThread) {
  TempDir dir;
  FakeClock clock;
  SessionDeps deps = test_session_deps(dir.path(), clock);
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::filesystem::path> flushed;
  std::vector<std::thread::id> flushers;
  deps.flush_marker = [&](const std::filesystem::path& file) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
    flushed.push_back(file);
    flushers.push_back(std::this_thread::get_id());
  };
  {
    SessionState session(std::move(deps));
    session.claim_session(false);
    session.mark_frontend_ready();
    const auto marker = parse_session_marker(read_file(dir / kSessionMarkerFileName));
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->frontend_ready);
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(flushed.empty());
      released = true;
    }
    changed.notify_all();
  }
  ASSERT_FALSE(flushed.empty());
  for (const auto& file : flushed) EXPECT_EQ(file, dir / kSessionMarkerFileName);
  for (const auto id : flushers) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(AppDataDir, ResolvesFromEnvironment) {
  TempDir home;
  auto env = [&](std::optional<std::string> xdg) {
    return [&, xdg](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "XDG_DATA_HOME") return xdg;
      if (std::string(name) == "HOME") return home.path().string();
      return std::nullopt;
    };
  };
  EXPECT_EQ(resolve_app_data_dir(env(std::string())), home.path() / ".local/share/chat.vorn.desktop");
  EXPECT_EQ(resolve_app_data_dir(env((home / "xdg").string())), home.path() / "xdg/chat.vorn.desktop");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "xdg/chat.vorn.desktop"));
  EXPECT_FALSE(resolve_app_data_dir([](const char*) { return std::optional<std::string>(); }));
}

} // namespace
} // namespace vorn
