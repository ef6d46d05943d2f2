// The kit's desktop capturer on a real X server: Xvfb at 3840×2160 with
// openbox (windows are listed only under a window manager) and a window of
// colour bars drawn by GTK.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "capture_run.h"
#include "child_process.h"
#include "media/native_video/kit_x_errors.h"

// Last: Xlib's macros (None, Bool, Status) would clash with what follows.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vorn::native_video {
namespace {

using testing::eventually;
using testing::run_output;
using testing::spawn_process;
using testing::stop_process;

// A title well past 15 bytes and beyond ASCII (GTK writes it as compound
// text and as _NET_WM_NAME).
constexpr const char* kTitle = "Vorn Test Bars — colour bars, über 長いタイトル";

// BT.601 limited range, as the converter computes it.
struct Yuv {
  int y, u, v;
};
Yuv yuv_of(int r, int g, int b) {
  return {((66 * r + 129 * g + 25 * b + 128) >> 8) + 16, ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128,
          ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128};
}

// Runs first, before any capturer has put its handler over this one.
TEST(KitDisplayGuard, DropsErrorsOfItsConnectionsAndPassesOthersOn) {
  static std::atomic<int> passed_on{0};
  XSetErrorHandler([](Display*, XErrorEvent*) -> int {
    ++passed_on;
    return 0;
  });
  Display* kit = XOpenDisplay(nullptr);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(kit, nullptr);
  ASSERT_NE(other, nullptr);
  // A property of a window that does not exist: BadWindow.
  const auto bad_request = [](Display* display) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, 0x3fffffe, XA_WM_NAME, 0, 16, False, AnyPropertyType, &type,
                                          &format, &items, &after, &data);
    if (data != nullptr) XFree(data);
    XSync(display, False);
    return status;
  };
  {
    KitDisplayGuard guard(kit);
    EXPECT_NE(bad_request(kit), Success);
    EXPECT_EQ(passed_on.load(), 0);
    EXPECT_NE(bad_request(other), Success);
    EXPECT_EQ(passed_on.load(), 1);
  }
  EXPECT_NE(bad_request(kit), Success);
  EXPECT_EQ(passed_on.load(), 2) << "a connection is spared only while its guard lives";
  XCloseDisplay(other);
  XCloseDisplay(kit);
}

// Runs first, on the fresh server, before any window manager or toolkit
// client has made WM_STATE: the kit reads each window's state under that atom
// without creating it, and the X error a request naming no atom gives would
// otherwise end the process.
TEST(BareX11, WindowsAreListedBeforeAnyClientMadeTheirAtoms) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  if (run_output("xlsatoms -name WM_STATE 2>/dev/null").find("WM_STATE") != std::string::npos) {
    GTEST_SKIP() << "WM_STATE exists already; this runs on a fresh server only";
  }
  pid_t bare = spawn_process({"xlogo", "-geometry", "60x60"});
  ASSERT_GT(bare, 0);
  ASSERT_TRUE(eventually([] { return run_output("xwininfo -root -tree 2>/dev/null").find("xlogo") != std::string::npos; },
                         std::chrono::seconds(20)));
  const auto list = list_screen_sources(kit_capturers());
  stop_process(bare);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list.value().front().kind, "screen");
}

class X11Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    openbox_ = spawn_process({"openbox", "--sm-disable"});
    ASSERT_GT(openbox_, 0);
    // The window manager owns the root window's _NET_SUPPORTING_WM_CHECK once it runs.
    ASSERT_TRUE(eventually([] { return run_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos; }));
    bars_ = spawn_process({"/usr/bin/python3", std::string(VORN_COLOUR_BARS), kTitle, "1600", "900"});
    ASSERT_TRUE(eventually([] { return !window_id().empty(); }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drawn
  }
  static void TearDownTestSuite() {
    stop_process(bars_);
    stop_process(openbox_);
  }
  static std::string window_id() {
    const std::string out = run_output("xdotool search --name 'Vorn Test Bars' 2>/dev/null");
    return out.substr(0, out.find('\n'));
  }
  static inline pid_t openbox_ = -1;
  static inline pid_t bars_ = -1;
};

TEST_F(X11Capture, SourcesAreScreensThenWindowsThenObs) {
  const auto list = list_screen_sources(kit_capturers());
  ASSERT_TRUE(list) << list.error();
  const auto& sources = list.value();
  ASSERT_GE(sources.size(), 3U);
  EXPECT_EQ(sources.front().kind, "screen");
  EXPECT_EQ(sources.back(), (ScreenSourceInfo{"obs", "obs", "OBS"}));
  std::size_t i = 0;
  while (i < sources.size() && sources[i].kind == "screen") ++i;
  bool found = false;
  for (; i < sources.size() && sources[i].kind == "window"; ++i) found = found || sources[i].title == kTitle;
  EXPECT_EQ(i, sources.size() - 1) << "only OBS after the windows";
  EXPECT_TRUE(found) << "the colour bars window is listed";
}

// Windows named the legacy ways: raw UTF-8 bytes in WM_NAME as STRING (Tk,
// xdotool), which the kit alone would re-encode as Latin-1, and a long plain
// WM_NAME without _NET_WM_NAME (Xt), which only the kit can read.
TEST_F(X11Capture, LongTitlesArriveWhole) {
  const std::string utf8 = "Fenêtre de démonstration — 長いタイトル 🎨 end";
  const std::string ascii = "An Xt window whose title is long";
  pid_t named = spawn_process({"xmessage", "-title", "vorn-to-rename", "renamed"});
  pid_t plain = spawn_process({"xmessage", "-title", ascii, "plain"});
  std::string window;
  ASSERT_TRUE(eventually([&] {
    window = run_output("xdotool search --name vorn-to-rename 2>/dev/null");
    return !window.empty();
  }, std::chrono::seconds(20)));
  window = window.substr(0, window.find('\n'));
  ASSERT_EQ(std::system(("xdotool set_window --name '" + utf8 + "' " + window).c_str()), 0);
  ASSERT_NE(run_output("xprop -id " + window + " WM_NAME").find("WM_NAME(STRING)"), std::string::npos);
  std::map<std::string, std::string> titles;  // window id → title
  ASSERT_TRUE(eventually([&] {
    titles.clear();
    const auto list = list_screen_sources(kit_capturers());
    for (const auto& s : list.value()) {
      if (s.kind == "window") titles[s.id] = s.title;
    }
    return titles.contains(window) && titles[window] != "vorn-to-rename" &&
           std::any_of(titles.begin(), titles.end(), [&](const auto& t) { return t.second == ascii; });
  }, std::chrono::seconds(20))) << [&] {
    std::string all = "window " + window + ":";
    for (const auto& [id, title] : titles) all += " " + id + "=" + title;
    return all;
  }();
  EXPECT_EQ(titles[window], utf8);
  stop_process(named);
  stop_process(plain);
}

TEST_F(X11Capture, WindowArrivesFittedWithItsColours) {
  const auto list = list_screen_sources(kit_capturers()).value();
  std::string id;
  for (const auto& s : list) {
    if (s.kind == "window" && s.title == kTitle) id = s.id;
  }
  ASSERT_FALSE(id.empty());
  CaptureRun run(capture_options(id, "window"), accept_frame);
  const auto result = run.first_frame(std::chrono::seconds(20));
  ASSERT_TRUE(result) << "no first frame";
  ASSERT_TRUE(*result) << result->error();
  ASSERT_TRUE(eventually([&] { return run.capture()->preview->read().sequence >= 3; }));
  const auto view = run.capture()->preview->read();
  run.stop();
  ASSERT_TRUE(view.frame);
  const auto& frame = *view.frame->frame;
  EXPECT_TRUE(frame.width == 1280 || frame.height == 720) << frame.width << "x" << frame.height;
  EXPECT_LE(frame.width, 1280);
  EXPECT_LE(frame.height, 720);
  const int bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                          {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  const int row = frame.height / 2;
  for (int i = 0; i < 8; ++i) {
    const int x = frame.width * (2 * i + 1) / 16;
    const Yuv want = yuv_of(bars[i][0], bars[i][1], bars[i][2]);
    const int y = frame.y[static_cast<std::size_t>(row) * frame.width + x];
    const int u = frame.u[static_cast<std::size_t>(row / 2) * frame.chroma_width() + x / 2];
    const int v = frame.v[static_cast<std::size_t>(row / 2) * frame.chroma_width() + x / 2];
    EXPECT_NEAR(y, want.y, 2) << "bar " << i;
    EXPECT_NEAR(u, want.u, 2) << "bar " << i;
    EXPECT_NEAR(v, want.v, 2) << "bar " << i;
  }
}

TEST_F(X11Capture, VanishedAndClosedWindows) {
  {
    auto capture = std::make_shared<ScreenCaptureState>();
    FirstFrameSender sender;
    auto first = sender.get_future();
    start_native_capture(capture_options("4194303", "window"), kit_capturers(), nullptr, capture, std::move(sender));
    const auto result = first.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kSourceUnavailable);
    EXPECT_TRUE(capture->capture_failed);
  }
  // A window that closes after its first frame: the capture fails, the share goes on without frames.
  pid_t other = spawn_process({"/usr/bin/python3", std::string(VORN_COLOUR_BARS), "Vorn Closing", "640", "360"});
  ASSERT_TRUE(eventually([] { return !run_output("xdotool search --name 'Vorn Closing' 2>/dev/null").empty(); }, std::chrono::seconds(20)));
  std::string id;
  ASSERT_TRUE(eventually([&] {
    const auto list = list_screen_sources(kit_capturers());
    for (const auto& s : list.value()) {
      if (s.title == "Vorn Closing") id = s.id;
    }
    return !id.empty();
  }, std::chrono::seconds(20)));
  CaptureRun run(capture_options(id, "window"), nullptr);
  const auto result = run.first_frame(std::chrono::seconds(20));
  ASSERT_TRUE(result) << "no first frame";
  EXPECT_TRUE(*result);
  stop_process(other);
  EXPECT_TRUE(eventually([&] { return run.capture()->capture_failed.load(); }, std::chrono::seconds(20)));
}

} // namespace
} // namespace vorn::native_video
