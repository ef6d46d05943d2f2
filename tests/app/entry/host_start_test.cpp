// Starts the real host as a user would, on the test's display, and checks that
// its main window comes up at its configured size showing the embedded page.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "entry_temp.h"
#include "host_process.h"

namespace vorn {
namespace {

using testing::HostProcess;
using testing::TempDir;
using testing::read_all;
using testing::shell_output;
using testing::visible_vorn_windows;
using testing::wait_until;
using testing::WindowGeometry;

// Guards against a host that never comes up; not measures.
constexpr auto kWindowGuard = std::chrono::seconds(20);
// A blank window is one colour; the page's text brings anti-aliased shades.
constexpr long kRenderedColours = 16;

// The viewable top-level window titled exactly "Vorn", once mapped.
std::optional<WindowGeometry> mapped_main_window() {
  auto windows = visible_vorn_windows();
  if (windows.empty()) return std::nullopt;
  return std::move(windows.front());
}

long colours_in(const std::string& png, const WindowGeometry& g) {
  const std::string out = shell_output("convert '" + png + "' -crop " + std::to_string(g.width) + "x" +
                                       std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
                                       std::to_string(g.y) + " -format %k info: 2>/dev/null");
  return out.empty() ? 0 : std::atol(out.c_str());
}

TEST(HostStart, ShowsTheMainWindowWithTheEmbeddedPage) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on the test display";
  TempDir root;
  HostProcess host(root.path());

  std::optional<WindowGeometry> window;
  (void)wait_until([&] { return (window = mapped_main_window()).has_value() || !host.running(); }, kWindowGuard);
  ASSERT_TRUE(window.has_value()) << "no mapped Vorn window; host output:\n"
                                  << read_all(root.path() / "host.log");
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 800);

  // The page paints a moment after the window maps.
  const std::string shot = std::string(ENTRY_SCREENSHOT_DIR) + "/entry_main_window.png";
  long colours = 0;
  (void)wait_until(
      [&] {
        std::filesystem::remove(shot);
        (void)shell_output("import -window root '" + shot + "' 2>/dev/null");
        colours = colours_in(shot, *window);
        return colours >= kRenderedColours;
      },
      kWindowGuard);
  EXPECT_GE(colours, kRenderedColours) << "the window looks blank: " << shot;

  const std::string crumbs = read_all(root.path() / "data" / "chat.vorn.desktop" / ".vorn-breadcrumbs.txt");
  EXPECT_NE(crumbs.find("=== STARTUP === version=0.9.697 software_rendering=false"), std::string::npos) << crumbs;
  EXPECT_NE(crumbs.find("setup: main window created with auth popup allowlist"), std::string::npos) << crumbs;
  EXPECT_NE(crumbs.find("main window shown ("), std::string::npos) << crumbs;

  EXPECT_TRUE(host.running());
  host.end_with(SIGTERM);
}

} // namespace
} // namespace vorn
