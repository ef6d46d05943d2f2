// The colour scheme at start against the real portal frontend and its GTK
// back-end that are not running yet: a bus of its own lists them as
// activatable (the system's service files), GSettings in a private key file
// holds "prefer-dark", and the first window's read starts them, so the
// windows come up dark. The portals the bus started are stopped by the pids
// that own their names.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_bus.h"
#include "child_process.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "vorn/window_system/event_loop.h"
#include "vorn/window_system/portal.h"
#include "vorn/window_system/window.h"

namespace vorn {
namespace {

using desktop_testing::run_shell;

constexpr const char* kServiceDir = "/usr/share/dbus-1/services";

TEST(ActivatedPortal, TheFirstReadStartsThePortalAndWindowsStartDark) {
  desktop_testing::ChildBus bus;
  const auto config = bus.path() / "config";
  testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", config.c_str());
  testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  ASSERT_EQ(run_shell("gsettings set org.gnome.desktop.interface color-scheme prefer-dark").status, 0);
  testing::write_plain(bus.path() / "activating.conf", desktop_testing::bus_config(kServiceDir));
  // The activated portals inherit this environment through the bus daemon.
  const auto result =
      bus.run("activation", "ActivatedPortalChild.*", "--config-file=" + (bus.path() / "activating.conf").string(), "");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << result.output;
}

// ---- inside the child ----

bool owned(const std::string& name) {
  return run_shell("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                   "org.freedesktop.DBus.NameHasOwner " + name + " | grep -q true")
             .status == 0;
}

// Stops the process that owns `name` on the bus, by its pid.
void stop_owner(const std::string& name) {
  const auto pid = run_shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                             "org.freedesktop.DBus.GetConnectionUnixProcessID string:" + name +
                             " 2>/dev/null | awk '/uint32/ {print $2}'");
  // Not a child of the test: held by its pid while it is still this portal.
  if (pid.status == 0 && !pid.output.empty()) {
    if (auto owner = testing::ForeignProcess::find(static_cast<pid_t>(std::stol(pid.output)), "xdg-")) {
      owner->signal(SIGTERM);
    }
  }
}

TEST(ActivatedPortalChild, TheFirstReadStartsThePortalAndWindowsStartDark) {
  ASSERT_FALSE(owned("org.freedesktop.portal.Desktop")) << "the portal must not run before the read";
  auto loop = window_system::create_event_loop();
  GtkSettings* settings = gtk_settings_get_default();
  ASSERT_NE(settings, nullptr);
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);

  window_system::WindowAttributes attributes;
  attributes.title = "first";
  attributes.visible = false;
  auto window = window_system::create_window(loop.window_target(), attributes, {});
  ASSERT_TRUE(window) << window.error().message;
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  EXPECT_TRUE(dark);
  EXPECT_TRUE(owned("org.freedesktop.portal.Desktop"));
  auto read = window_system::read_color_scheme();
  ASSERT_TRUE(read) << read.error().name << ": " << read.error().message;
  EXPECT_EQ(read.value(), window_system::Theme::Dark);

  for (const char* name : {"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.gtk",
                           "org.freedesktop.impl.portal.PermissionStore", "org.freedesktop.portal.Documents"}) {
    stop_owner(name);
  }
}

} // namespace
} // namespace vorn
