// The colour-scheme listener against the real portal frontend and its GTK
// back-end, with GSettings in a private key file: `gsettings set` of the
// desktop's colour scheme reaches the listener as SetTheme(Dark).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_bus.h"
#include "temp_dir.h"
#include "vorn/window_system/channel.h"
#include "vorn/window_system/portal.h"
#include "vorn/window_system/window_request.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using desktop_testing::run_shell;
using window_system::Theme;

pid_t start(const char* program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program, program, "--replace", nullptr);
    ::_exit(127);
  }
  return pid;
}

bool wait_name(const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (run_shell("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                  "org.freedesktop.DBus.NameHasOwner " + name + " | grep -q true")
            .status == 0) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(RealPortal, GsettingsColourSchemeReachesTheListener) {
  testing::TempDir config;
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ASSERT_EQ(run_shell("gsettings set org.gnome.desktop.interface color-scheme default").status, 0);

  std::vector<pid_t> portals{start("/usr/libexec/xdg-desktop-portal-gtk")};
  ASSERT_TRUE(wait_name("org.freedesktop.impl.portal.desktop.gtk"));
  portals.push_back(start("/usr/libexec/xdg-desktop-portal"));
  ASSERT_TRUE(wait_name("org.freedesktop.portal.Desktop"));

  auto [sender, receiver] = window_system::make_context_channel<window_system::WindowRequestItem>();
  std::vector<Theme> themes;
  receiver.attach(g_main_context_default(), G_PRIORITY_DEFAULT, [&](window_system::WindowRequestItem&& item) {
    if (auto* set = std::get_if<window_system::request::SetTheme>(&item.request); set && set->theme) {
      themes.push_back(*set->theme);
    }
    return true;
  });
  ASSERT_TRUE(window_system::spawn_color_scheme_listener(sender));
  auto first = window_system::read_color_scheme();
  ASSERT_TRUE(first) << first.error().name << ": " << first.error().message;
  EXPECT_EQ(first.value(), Theme::Light);

  ASSERT_EQ(run_shell("gsettings set org.gnome.desktop.interface color-scheme prefer-dark").status, 0);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (themes.empty() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  for (pid_t pid : portals) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_FALSE(themes.empty());
  EXPECT_EQ(themes.back(), Theme::Dark);
  EXPECT_EQ(window_system::read_color_scheme().value(), Theme::Dark);
}

} // namespace
} // namespace vorn
