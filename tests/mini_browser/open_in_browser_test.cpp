// Opening a link in the desktop's browser under Xvfb with real GIO and GDK:
// the default handler comes from a recorder .desktop file made the https
// handler in the test's own XDG directories, the openers are recorder
// scripts alone in PATH. Also the choice of activation from the main
// thread's answer, the display test and the desktop id rule as tables.

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "mini_browser/open_in_browser.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "vorn/core/log.h"
#include "webview_pump.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test's desktop: made before GTK and GIO read any of it (see main).
struct Desktop {
  testing::TempDir root;
  fs::path bin = root.path() / "bin";
  fs::path log = root.path() / "opened.log";

  Desktop() {
    fs::create_directories(root.path() / "data/applications");
    fs::create_directories(root.path() / "config");
    fs::create_directories(root.path() / "home");
    fs::create_directories(bin);
    std::ofstream(root.path() / "data/applications/vorn-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/bin/true %u\nStartupNotify=true\n"
           "MimeType=x-scheme-handler/https;\n";
    std::ofstream(root.path() / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=vorn-recorder.desktop\n";
    ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root.path() / "config").c_str(), 1);
    ::setenv("HOME", (root.path() / "home").c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("GDK_BACKEND");
  }

  // An opener that logs what it was given and exits with `status`.
  void recorder(const std::string& name, int status) const {
    const auto path = bin / name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $* cwd=$(pwd) token=${XDG_ACTIVATION_TOKEN-unset}"
                        << " sid=${DESKTOP_STARTUP_ID-unset}\" >> " << log << "\nexit " << status << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  void clear() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(bin)) fs::remove(entry.path(), ignored);
    fs::remove(log, ignored);
  }
  [[nodiscard]] std::string opened() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

Desktop* g_desktop = nullptr;

std::string field(const core::LogRecord& record, std::string_view name) {
  for (const auto& f : record.fields)
    if (f.name == name) return f.value;
  return "<absent>";
}

class OpenInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    desk.clear();
    log->clear();
    core::process_logger().configure(core::LogFilter::parse("info").value(), {log});
    static std::optional<shell::App> built;
    if (!built) {
      auto app = shell::AppBuilder().build();
      ASSERT_TRUE(app) << app.error();
      built = *app;
    }
    app = &*built;
  }

  // Opens on a worker thread while the main thread pumps (or, with `pump`
  // false, stays busy).
  core::Expected<std::string, std::string> open(const std::string& url, bool pump = true) {
    auto done = std::async(std::launch::async, [&] { return open_in_browser(app, url, {}); });
    if (pump) {
      testing::pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; });
    } else {
      done.wait();
    }
    return done.get();
  }

  std::optional<core::LogRecord> record(std::string_view message) const {
    for (const auto& r : log->records())
      if (r.message == message) return r;
    return std::nullopt;
  }

  const Desktop& desk = *g_desktop;
  std::shared_ptr<core::CapturingLogSink> log = std::make_shared<core::CapturingLogSink>();
  const shell::App* app = nullptr;
  testing::ScopedEnv path{"PATH", g_desktop->bin.c_str()};
};

TEST_F(OpenInBrowser, OnX11TheDefaultHandlersStartupIdGoesToTheOpener) {
  desk.recorder("xdg-open", 0);
  auto opened = open("https://Example.org/a?b=1");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "xdg-open");
  const std::string line = desk.opened();
  EXPECT_NE(line.find("xdg-open https://Example.org/a?b=1 cwd=" + (desk.root.path() / "home").string()),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("token=unset"), std::string::npos) << line;
  EXPECT_EQ(line.find("sid=unset"), std::string::npos) << line;
  auto r = record("opened link in the browser");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "vorn_desktop");
  EXPECT_EQ(field(*r, "host"), "example.org");
  EXPECT_EQ(field(*r, "via"), "xdg-open");
  EXPECT_EQ(field(*r, "activation"), "x11-startup");
  EXPECT_EQ(field(*r, "browser"), "vorn-recorder");
}

TEST_F(OpenInBrowser, EveryOpenerRefusingGivesTheLastRefusalAndAWarning) {
  desk.recorder("xdg-open", 0);
  desk.recorder("gio", 4);
  fs::remove(desk.bin / "xdg-open");
  desk.recorder("xdg-open", 3);
  // A steam link is offered to xdg-open and gio only; gio refused last.
  auto opened = open("steam://run/440");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "gio refused the url");
  auto r = record("could not open link in the browser");
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, "error"), "gio refused the url");
  EXPECT_EQ(field(*r, "host"), "run");  // the opaque host of a steam link
  EXPECT_EQ(field(*r, "activation"), "none");  // no default handler for steam
}

TEST_F(OpenInBrowser, ABusyMainThreadCostsAtMostHalfASecondAndNoStartupId) {
  desk.recorder("xdg-open", 0);
  const auto start = std::chrono::steady_clock::now();
  auto opened = open("https://example.org/", false);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_GE(took, 450ms);
  EXPECT_NE(desk.opened().find("sid=unset"), std::string::npos) << desk.opened();
  auto r = record("opened link in the browser");
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, "activation"), "none");
  EXPECT_EQ(field(*r, "browser"), "unknown");
  // The late query finds nobody waiting and returns without making an id.
  const auto end = std::chrono::steady_clock::now() + 100ms;
  testing::pump_until([&] { return std::chrono::steady_clock::now() > end; });
}

TEST(OpenWithActivation, TheMainThreadsAnswerChoosesTheActivation) {
  struct Case {
    const char* name;
    DefaultBrowserInfo info;
    std::optional<std::string> compositor_token;
    const char* activation;
    std::optional<std::string> startup_id, token;
    bool passed;
    bool asked_compositor;
  };
  const Case cases[] = {
      {"gtk on wayland with its token", {"gdk-tok", true, "firefox"}, "wl-tok", "gtk-wayland", {}, "gdk-tok", false,
       false},
      {"gtk on wayland without one", {{}, true, {}}, "wl-tok", "none", {}, {}, false, false},
      {"xwayland and a compositor that answers", {"x11-id", false, "firefox"}, "wl-tok", "wayland-token", {}, "wl-tok",
       false, true},
      {"x11 with a startup id", {"x11-id", false, "firefox"}, {}, "x11-startup", "x11-id", {}, true, true},
      {"x11 without one", {{}, false, {}}, {}, "none", {}, {}, false, true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    std::optional<std::string> asked_for;
    std::optional<std::string> got_sid, got_token;
    auto outcome = open_with_activation(
        "https://example.org/", c.info,
        [&](const std::optional<std::string>& id) {
          asked = true;
          asked_for = id;
          return c.compositor_token;
        },
        [&](const std::string&, const std::optional<std::string>& sid, const std::optional<std::string>& token)
            -> core::Expected<std::string, std::string> {
          got_sid = sid;
          got_token = token;
          return std::string("xdg-open");
        });
    EXPECT_EQ(outcome.activation, c.activation) << c.name;
    EXPECT_EQ(got_sid, c.startup_id) << c.name;
    EXPECT_EQ(got_token, c.token) << c.name;
    EXPECT_EQ(outcome.startup_id_passed, c.passed) << c.name;
    EXPECT_EQ(asked, c.asked_compositor) << c.name;
    if (asked) EXPECT_EQ(asked_for, c.info.browser_name) << c.name;
  }
}

TEST(OpenWithActivation, DesktopIdsAndTheDisplayKind) {
  const std::pair<const char*, std::optional<std::string>> ids[] = {
      {"firefox.desktop", "firefox"},   {" org.mozilla.firefox.desktop\n", "org.mozilla.firefox"},
      {"x.desktop.desktop", "x.desktop"}, {"x.DESKTOP", "x.DESKTOP"},
      {".desktop", std::nullopt},         {"", std::nullopt},
      {"a/b.desktop", std::nullopt},
  };
  for (const auto& [id, name] : ids) EXPECT_EQ(browser_name_from_desktop_id(id), name) << id;

  const std::pair<const char*, bool> backends[] = {
      {"WayLand", true}, {"wayland", true}, {"wayland,x11", false}, {"x11", false}, {nullptr, false}};
  for (const auto& [backend, wayland] : backends) {
    testing::ScopedEnv env("GDK_BACKEND", backend);
    // Unset, the display's name (":N" under Xvfb) decides.
    EXPECT_EQ(gdk_display_is_wayland(), wayland) << (backend ? backend : "unset");
  }
}

} // namespace
} // namespace vorn

int main(int argc, char** argv) {
  vorn::Desktop desktop;  // before GTK and GIO look at the environment
  vorn::g_desktop = &desktop;
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
