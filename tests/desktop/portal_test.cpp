// The portal colour scheme against python3-dbusmock playing the desktop
// portal on a private session bus: the shape of the Read reply, which
// SettingChanged signals become SetTheme requests (only those the portal's
// own connection sends), and windows answered from the listener's value.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_bus.h"
#include "log_capture.h"
#include "vorn/window_system/channel.h"
#include "vorn/window_system/portal.h"
#include "vorn/window_system/portal_sender.h"
#include "vorn/window_system/window_request.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using desktop_testing::run_shell;
using window_system::Theme;
using ::testing::ElementsAre;

constexpr const char* kMockCall =
    "gdbus call --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop -m ";

TEST(PortalBuses, DbusmockAsThePortal) {
  desktop_testing::ChildBus bus;
  const auto result = bus.run("portal", "PortalChild.*", "--config-file=" + bus.config_file("p.conf", false), "");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 2 tests")) << result.output;
}

TEST(PortalBuses, NoPortalOnTheBus) {
  desktop_testing::ChildBus bus;
  const auto result = bus.run("bare", "NoPortalChild.*", "--config-file=" + bus.config_file("b.conf", false), "");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << result.output;
}

TEST(PortalNoBus, TheListenerCannotStart) {
  auto [sender, receiver] = window_system::make_context_channel<window_system::WindowRequestItem>();
  EXPECT_FALSE(window_system::spawn_color_scheme_listener(sender));
  EXPECT_FALSE(window_system::read_portal_color_scheme());
}

// ---- inside the children ----

class PortalChild : public ::testing::Test {
 protected:
  PortalChild() {
    mock_ = ::fork();
    if (mock_ == 0) {
      // The full path as argv[0]: Python finds its home from it, not from a PATH that names another Python first.
      ::execl("/usr/bin/python3", "/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.portal.Desktop",
              "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", nullptr);
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (run_shell("gdbus introspect --session -d org.freedesktop.portal.Desktop -o /").status != 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~PortalChild() override {
    ::kill(mock_, SIGTERM);
    ::waitpid(mock_, nullptr, 0);
  }

  // The portal's Read answers `python` (dbus-python code setting `ret`).
  static void answer_read_with(const std::string& python) {
    ASSERT_EQ(run_shell(std::string(kMockCall) +
                        "org.freedesktop.DBus.Mock.AddMethod org.freedesktop.portal.Settings Read ss v '" + python +
                        "'")
                  .status,
              0);
  }
  // SettingChanged from the portal's own connection.
  static void portal_emits(const std::string& name_space, const std::string& key, const std::string& value) {
    const auto shell = run_shell(std::string(kMockCall) +
                                 "org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.portal.Settings "
                                 "SettingChanged ssv \"[<'" +
                                 name_space + "'>, <'" + key + "'>, <" + value + ">]\"");
    ASSERT_EQ(shell.status, 0) << shell.output;
  }

  pid_t mock_ = -1;
};

TEST_F(PortalChild, ReadAcceptsOnlyAVariantInAVariantOfUint32) {
  const struct {
    std::string python;
    std::optional<Theme> theme;
  } cases[] = {
      {"ret = dbus.UInt32(1, variant_level=2)", Theme::Dark},
      {"ret = dbus.UInt32(0, variant_level=2)", Theme::Light},
      {"ret = dbus.UInt32(2, variant_level=2)", Theme::Light},
      {"ret = dbus.UInt32(7, variant_level=2)", Theme::Light},
      {"ret = dbus.UInt32(1, variant_level=1)", std::nullopt},
      {"ret = dbus.Int32(1, variant_level=2)", std::nullopt},
      {"ret = dbus.String(\"1\", variant_level=2)", std::nullopt},
  };
  for (const auto& c : cases) {
    answer_read_with(c.python);
    auto read = window_system::read_portal_color_scheme();
    if (c.theme) {
      ASSERT_TRUE(read) << c.python << ": " << read.error().message;
      EXPECT_EQ(read.value(), *c.theme) << c.python;
    } else {
      ASSERT_FALSE(read) << c.python;
      EXPECT_EQ(read.error().name, "org.freedesktop.DBus.Error.Failed");
    }
  }
}

TEST_F(PortalChild, OnlyThePortalsColourSchemeSignalsBecomeSetTheme) {
  answer_read_with("ret = dbus.UInt32(1, variant_level=2)");
  auto [sender, receiver] = window_system::make_context_channel<window_system::WindowRequestItem>();
  std::vector<Theme> themes;
  receiver.attach(g_main_context_default(), G_PRIORITY_DEFAULT, [&](window_system::WindowRequestItem&& item) {
    EXPECT_EQ(item.window_id, window_system::kDummyWindowId);
    auto* set = std::get_if<window_system::request::SetTheme>(&item.request);
    EXPECT_TRUE(set != nullptr && set->theme.has_value());
    if (set != nullptr && set->theme) themes.push_back(*set->theme);
    return true;
  });
  ASSERT_TRUE(window_system::spawn_color_scheme_listener(sender));
  // Read once at start: windows are answered from it, not from the bus.
  answer_read_with("ret = dbus.UInt32(0, variant_level=2)");
  ASSERT_TRUE(window_system::read_color_scheme());
  EXPECT_EQ(window_system::read_color_scheme().value(), Theme::Dark);

  portal_emits("org.freedesktop.appearance", "color-scheme", "uint32 0");
  portal_emits("org.freedesktop.appearance", "accent-color", "uint32 1");
  portal_emits("org.freedesktop.appearanceX", "color-scheme", "uint32 1");
  portal_emits("org.freedesktop.Appearance", "color-scheme", "uint32 1");
  portal_emits("org.freedesktop.appearance", "color-scheme", "int32 1");
  // The same signal from another connection of the session.
  ASSERT_EQ(run_shell("gdbus emit --session -o /org/freedesktop/portal/desktop -s "
                      "org.freedesktop.portal.Settings.SettingChanged \"'org.freedesktop.appearance'\" "
                      "\"'color-scheme'\" '<uint32 1>'")
                .status,
            0);
  portal_emits("org.freedesktop.appearance", "color-scheme", "uint32 2");
  portal_emits("org.freedesktop.appearance", "color-scheme", "uint32 7");
  portal_emits("org.freedesktop.appearance", "color-scheme", "uint32 1");
  portal_emits("org.freedesktop.appearance", "color-scheme", "uint32 1");

  const auto end = std::chrono::steady_clock::now() + 20s;
  while (themes.size() < 5 && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
  EXPECT_THAT(themes, ElementsAre(Theme::Light, Theme::Light, Theme::Light, Theme::Dark, Theme::Dark));
  EXPECT_EQ(window_system::read_color_scheme().value(), Theme::Dark);
}

class NoPortalChild : public ::testing::Test {};

// A bus without a portal answers each read at once with a failure, and the
// failure is not kept: once a portal has come up, the next read gets its
// scheme, and later reads are answered from that.
TEST_F(NoPortalChild, AFailedReadIsAskedAgainOnceAPortalIsThere) {
  auto [sender, receiver] = window_system::make_context_channel<window_system::WindowRequestItem>();
  receiver.attach(g_main_context_default(), G_PRIORITY_DEFAULT, [](auto&&) { return true; });
  ASSERT_TRUE(window_system::spawn_color_scheme_listener(sender));
  for (int i = 0; i < 3; ++i) {
    auto read = window_system::read_color_scheme();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().name, "org.freedesktop.DBus.Error.ServiceUnknown") << read.error().message;
  }

  const pid_t mock = ::fork();
  if (mock == 0) {
    // The full path as argv[0]: Python finds its home from it, not from a PATH that names another Python first.
    ::execl("/usr/bin/python3", "/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.portal.Desktop",
            "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", nullptr);
    ::_exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (run_shell("gdbus introspect --session -d org.freedesktop.portal.Desktop -o /").status != 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  const auto answer = [](const std::string& python) {
    return run_shell(std::string(kMockCall) +
                     "org.freedesktop.DBus.Mock.AddMethod org.freedesktop.portal.Settings Read ss v '" + python + "'")
        .status;
  };
  EXPECT_EQ(answer("ret = dbus.UInt32(1, variant_level=2)"), 0);
  auto dark = window_system::read_color_scheme();
  EXPECT_TRUE(dark && dark.value() == Theme::Dark) << (dark ? "light" : dark.error().message);
  EXPECT_EQ(answer("ret = dbus.UInt32(0, variant_level=2)"), 0);
  auto kept = window_system::read_color_scheme();
  EXPECT_TRUE(kept && kept.value() == Theme::Dark) << "answered from the listener's value";
  ::kill(mock, SIGTERM);
  ::waitpid(mock, nullptr, 0);
}

} // namespace
} // namespace vorn
