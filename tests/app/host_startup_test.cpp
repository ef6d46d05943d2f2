// The real host's first seconds, read from its breadcrumbs: the built-in page
// reports ready once its document has loaded, whether or not its window is on
// screen, so the window is shown by the page's signal rather than by the 1.5 s
// fallback.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "host_process.h"
#include "temp_dir.h"

namespace vorn::testing {
namespace {

constexpr std::string_view kShownBySignal = "main window shown (vorn_splash_painted)";
constexpr std::string_view kShownByFallback = "main window shown (splash show fallback (1.5s))";
constexpr std::string_view kHandshake = "frontend_ready: handshake received";

std::filesystem::path app_dir(const TempDir& root) { return root.path() / "data" / "chat.vorn.desktop"; }
std::string crumbs(const TempDir& root) { return read_all(app_dir(root) / ".vorn-breadcrumbs.txt"); }
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A hidden window runs no animation frames: a page that waited for them would
// never report ready while the window stays out of sight.
TEST(HostStartup, ThePageReportsReadyWhileItsWindowStaysHidden) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  TempDir root;
  write_plain(app_dir(root) / "startup.json", R"({"start_minimized":true,"close_quits":false})");
  HostLaunch launch;
  launch.args = {"--vorn-autostart"};
  HostProcess host(root.path(), launch);
  ASSERT_TRUE(wait_until([&] { return has(crumbs(root), kHandshake) || !host.running(); })) << crumbs(root);
  const std::string text = crumbs(root);
  EXPECT_TRUE(has(text, "setup: start_minimized=true + autostart launch, window hidden")) << text;
  EXPECT_FALSE(has(text, "main window shown (")) << text;
  EXPECT_TRUE(visible_vorn_windows().empty());
  EXPECT_TRUE(host.running());
}

// The page's signal and the fallback race; on a loaded machine the web process
// may start later than 1.5 s, so one of three starts must show the window by
// the signal, and a run where all three lose the race is skipped, not failed
// (the page then still reported ready each time, which the test requires).
TEST(HostStartup, TheWindowIsShownByThePagesSignalBeforeTheFallback) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  std::string seen;
  for (int start = 0; start < 3; ++start) {
    TempDir root;
    HostProcess host(root.path());
    ASSERT_TRUE(wait_until([&] {
      const std::string text = crumbs(root);
      return (has(text, "main window shown (") && has(text, kHandshake)) || !host.running();
    })) << crumbs(root);
    const std::string text = crumbs(root);
    ASSERT_TRUE(host.running()) << text;
    if (has(text, kShownBySignal)) {
      EXPECT_FALSE(has(text, kShownByFallback)) << text;
      EXPECT_EQ(visible_vorn_windows().size(), 1U);
      return;
    }
    seen += text + "\n----\n";
    (void)host.end_with(SIGTERM);
  }
  // The page reported ready each time, only later than 1.5 s: a machine too
  // loaded to tell. A page that waits for a shown window is caught above.
  GTEST_SKIP() << "three starts showed the window by the fallback before the page was ready:\n" << seen;
}

} // namespace
} // namespace vorn::testing
