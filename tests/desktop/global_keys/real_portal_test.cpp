// The GlobalShortcuts portal as users have it: Debian's xdg-desktop-portal
// frontend on a private session bus, choosing a python3-dbusmock back-end
// (shortcuts_backend.py) through a portal file of the test's own. The voice
// key commands bind through the real frontend, the back-end's Activated and
// Deactivated reach push-to-talk as the frontend forwards them, and a toggle
// repeated within 1.5 s counts once. Every process is stopped by its pid.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/global_keys/commands.h"
#include "desktop/global_keys/engine.h"
#include "invoke.h"
#include "recorder.h"
#include "temp_dir.h"
#include "child_process.h"

namespace vorn::global_keys {
namespace {

using namespace std::chrono_literals;
using vorn::test_invoke::invoke;

constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.vorntest";

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

bool owned(const std::string& name) {
  return shell("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
               "org.freedesktop.DBus.NameHasOwner " + name).find("true") != std::string::npos;
}

class RealPortal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // A bus that can start nothing: the frontend's optional neighbours stay away.
    testing::write_plain(dir_->path() / "bus.conf",
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bus_ = vorn::testing::spawn_process(
        {"/usr/bin/dbus-daemon", "--config-file=" + (dir_->path() / "bus.conf").string(), "--nofork", "--print-address=3"},
        {.fd3 = fds[1]});
    ::close(fds[1]);
    char buffer[512] = {};
    std::size_t got = 0;
    while (got < sizeof buffer - 1) {
      const auto n = ::read(fds[0], buffer + got, sizeof buffer - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (buffer[got - 1] == '\n') break;
    }
    ::close(fds[0]);
    std::string address(buffer, got > 0 && buffer[got - 1] == '\n' ? got - 1 : got);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-vorn-test", 1);

    const std::string source = std::getenv("VORN_SOURCE_DIR");
    backend_ = vorn::testing::spawn_process(
        {"/usr/bin/python3", "-m", "dbusmock", "-t", source + "/tests/desktop/global_keys/shortcuts_backend.py"});
    ASSERT_TRUE(vorn::testing::eventually([] { return owned(kBackendName); }, 30s));
    testing::write_plain(dir_->path() / "portals" / "vorntest.portal",
                         std::string("[portal]\nDBusName=") + kBackendName +
                             "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=vorntest\n");
    frontend_ = vorn::testing::spawn_process({"/usr/libexec/xdg-desktop-portal", "--replace"},
                                             {.environment = {{"XDG_DESKTOP_PORTAL_DIR", (dir_->path() / "portals").string()},
                                                              {"XDG_CURRENT_DESKTOP", "vorntest"}}});
    ASSERT_TRUE(vorn::testing::eventually([] { return owned("org.freedesktop.portal.Desktop"); }, 30s));

    bodies_ = new CommandBodies();
    auto registered = register_global_keys_commands(*bodies_, GlobalKeysCommandDeps{nullptr, recorder_.sink()});
    ASSERT_TRUE(registered) << registered.error();
  }
  static void TearDownTestSuite() {
    vorn::testing::stop_process(frontend_);
    vorn::testing::stop_process(backend_);
    vorn::testing::stop_process(bus_);
    delete dir_;
  }

  static bool wait_state(const std::string& state) {
    return vorn::testing::eventually([&] {
      const auto status = to_json(voice_keys().status());
      return status["portal"].is_object() && status["portal"]["state"] == state;
    }, 30s);
  }
  static std::string backend(const std::string& method) {
    return shell(std::string("gdbus call --session -d ") + kBackendName + " -o /org/freedesktop/portal/desktop -m " +
                 "org.freedesktop.impl.portal.GlobalShortcuts." + method);
  }
  // The newest session, as the back-end was given it.
  static std::string session() {
    const std::string reply = backend("LastSession");
    const auto open = reply.find('\'');
    const auto close = reply.rfind('\'');
    return open == std::string::npos || close <= open ? std::string() : reply.substr(open + 1, close - open - 1);
  }
  // The back-end reports a shortcut of the session, as the compositor would.
  static void backend_emits(const char* member, const std::string& id) {
    const std::string out = shell(std::string("gdbus call --session -d ") + kBackendName +
                                  " -o /org/freedesktop/portal/desktop -m org.freedesktop.DBus.Mock.EmitSignal "
                                  "org.freedesktop.impl.portal.GlobalShortcuts " + member +
                                  " osta{sv} \"[<objectpath '" + session() + "'>, <'" + id +
                                  "'>, <uint64 0>, <@a{sv} {}>]\"");
    ASSERT_EQ(out.find("Error"), std::string::npos) << out;
  }
  static std::vector<std::string> events(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : recorder_.named(prefix)) {
      out.push_back(name + " " + payload.value("action", std::string()) + payload.value("source", std::string()));
    }
    return out;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline pid_t bus_ = -1;
  static inline pid_t backend_ = -1;
  static inline pid_t frontend_ = -1;
  static inline CommandBodies* bodies_ = nullptr;
  static inline EventRecorder recorder_;
};

TEST_F(RealPortal, BindsThroughTheFrontendAndItsSignalsPressPushToTalk) {
  EXPECT_EQ(invoke(*bodies_, "global_keys_set_labels",
                   {{"ptt", "Talk"}, {"mute", "Mute"}, {"deafen", "Deafen"}, {"screenShare", "Share"}})
                .json_text(),
            "null");
  EXPECT_EQ(invoke(*bodies_, "ptt_bind", {{"codes", {"F13"}}}).json_text(), "null");
  ASSERT_TRUE(wait_state("bound")) << to_json(voice_keys().status()).dump();
  EXPECT_NE(backend("Binds").find("push-to-talk"), std::string::npos);
  const auto status = to_json(voice_keys().status());
  EXPECT_EQ(status["backend"], "portal");
  EXPECT_EQ(status["portal"]["canConfigure"], false) << "the frontend is version 1";
  EXPECT_NE(status["portal"]["triggers"].dump().find("\"Ctrl+M\""), std::string::npos) << status.dump();

  recorder_.take();
  backend_emits("Activated", "push-to-talk");
  ASSERT_TRUE(vorn::testing::eventually([] { return events("ptt://").size() == 1; }, 30s));
  backend_emits("Deactivated", "push-to-talk");
  ASSERT_TRUE(vorn::testing::eventually([] { return events("ptt://").size() == 2; }, 30s));
  EXPECT_EQ(events("ptt://"), (std::vector<std::string>{"ptt://press portal", "ptt://release portal"}));
}

// The repeat window itself runs on the engine's clock (engine_test.cpp):
// here the portal's repeated activation counts once, the deafen toggle's
// activation after it marking that the repeat was read.
TEST_F(RealPortal, AToggleRepeatedAtOnceCountsOnce) {
  const std::string before = backend("Binds");
  EXPECT_FALSE(invoke(*bodies_, "voice_hotkeys_bind", {{"mute", "Ctrl+KeyJ"}, {"deafen", "Ctrl+KeyK"}}).is_error());
  // The change reopens the session and binds the toggles in it.
  ASSERT_TRUE(vorn::testing::eventually([&] {
    const std::string binds = backend("Binds");
    return binds != before && binds.find("toggle-mute") != std::string::npos &&
           binds.find("toggle-deafen") != std::string::npos;
  }, 30s));
  ASSERT_TRUE(wait_state("bound"));
  recorder_.take();
  backend_emits("Activated", "toggle-mute");
  backend_emits("Activated", "toggle-mute");
  backend_emits("Activated", "toggle-deafen");
  ASSERT_TRUE(vorn::testing::eventually([] { return events("hotkey://").size() >= 2; }, 30s));
  EXPECT_EQ(events("hotkey://"),
            (std::vector<std::string>{"hotkey://toggle muteportal", "hotkey://toggle deafenportal"}));
}

} // namespace
} // namespace vorn::global_keys
