#include "general/notifications.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vorn {
namespace {

constexpr const char* kInSessionVariable = "VORN_TEST_IN_PRIVATE_DBUS";
constexpr const char* kMockPython = "/usr/bin/python3";

bool have_program(const char* path) { return ::access(path, X_OK) == 0; }

std::string self_exe() {
  std::vector<char> buffer(4096);
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

struct NotifyCall {
  std::string app_name;
  std::string icon;
  std::string title;
  std::string body;
};

// The Notify calls the mock daemon recorded, through its Mock interface.
std::vector<NotifyCall> recorded_notify_calls(GDBusConnection* bus) {
  std::vector<NotifyCall> calls;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
      "GetMethodCalls", g_variant_new("(s)", "Notify"), G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  if (reply == nullptr) return calls;
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* entry = g_variant_get_child_value(list, i);
    GVariant* args = g_variant_get_child_value(entry, 1);
    auto text_arg = [&](gsize index) {
      GVariant* boxed = g_variant_get_child_value(args, index);
      GVariant* value = g_variant_get_variant(boxed);
      std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
      g_variant_unref(value);
      g_variant_unref(boxed);
      return text;
    };
    if (g_variant_n_children(args) >= 5) calls.push_back({text_arg(0), text_arg(2), text_arg(3), text_arg(4)});
    g_variant_unref(args);
    g_variant_unref(entry);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return calls;
}

// How many calls of `method` the mock daemon recorded.
std::size_t recorded_call_count(GDBusConnection* bus, const char* method) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
      "GetMethodCalls", g_variant_new("(s)", method), G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  if (reply == nullptr) return 0;
  GVariant* list = g_variant_get_child_value(reply, 0);
  const std::size_t count = g_variant_n_children(list);
  g_variant_unref(list);
  g_variant_unref(reply);
  return count;
}

// Re-runs one of this binary's disabled D-Bus cases, which only the enabled
// case calling this runs, inside a private session bus.
void run_in_private_bus(const char* disabled_test) {
  if (!have_program("/usr/bin/dbus-run-session") || !have_program(kMockPython) ||
      ::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
    GTEST_SKIP() << "dbus-run-session or python3-dbusmock missing";
  }
  ::setenv(kInSessionVariable, "1", 1);
  const pid_t child = spawn({"/usr/bin/dbus-run-session", "--", self_exe(), "--gtest_also_run_disabled_tests",
                             std::string("--gtest_filter=NotificationsOnPrivateBus.") + disabled_test});
  ::unsetenv(kInSessionVariable);
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_exit(child), 0);
}

TEST(NotificationCommands, FixedAnswersOnLinux) {
  EXPECT_EQ(check_or_request_notification_permission(true), "granted");
  EXPECT_EQ(check_or_request_notification_permission(false), "granted");
  EXPECT_EQ(user_notification_state(), "unsupported");
  EXPECT_FALSE(user_notifications_suppressed());
  EXPECT_FALSE(desktop_session_locked());
}

TEST(NotificationCommands, DeliversOverAPrivateSessionBus) {
  run_in_private_bus("DISABLED_TitleBodyAndIconArriveAsSent");
}

// Run by DeliversOverAPrivateSessionBus: it starts its own notification
// service on the session bus, which must be the private one.
TEST(NotificationsOnPrivateBus, DISABLED_TitleBodyAndIconArriveAsSent) {
  ASSERT_NE(std::getenv(kInSessionVariable), nullptr) << "runs inside the private bus only";
  auto notifier = make_dbus_notifier();
  // No notification service yet: the delivery error's text is the answer.
  auto missing = show_notification(*notifier, "t", "b", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());

  // The mock's default capabilities include "body-markup", as the common desktops' servers do.
  const pid_t mock = spawn({kMockPython, "-m", "dbusmock", "--template", "notification_daemon"});
  ASSERT_GT(mock, 0);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  for (int i = 0; i < 200 && !name_has_owner(bus, "org.freedesktop.Notifications"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::string title = "Nia mentioned you \u2014 #general";
  const std::string body = "  line one\nline <b>two</b> \U0001F600  ";
  auto shown = show_notification(*notifier, title, body, std::string("/tmp/.mount_vorn/.DirIcon"));
  EXPECT_TRUE(shown) << shown.error();
  auto plain = show_notification(*notifier, "", "", std::nullopt);
  EXPECT_TRUE(plain) << plain.error();
  const std::string broken = "a\xE2\x82" "b\xF0\x9F\x98" "c";
  auto lossy = show_notification(*notifier, broken, broken, std::nullopt);
  EXPECT_TRUE(lossy) << lossy.error();

  const auto calls = recorded_notify_calls(bus);
  ::kill(mock, SIGTERM);
  wait_exit(mock);
  g_object_unref(bus);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].app_name, "Vorn");
  EXPECT_EQ(calls[0].title, title);
  // A server that reads markup gets the body escaped, so it shows as the page sent it.
  EXPECT_EQ(calls[0].body, "  line one\nline &lt;b&gt;two&lt;/b&gt; \U0001F600  ");
  EXPECT_EQ(calls[0].icon, "/tmp/.mount_vorn/.DirIcon");
  EXPECT_EQ(calls[1].title, "");
  EXPECT_EQ(calls[1].body, "");
  EXPECT_EQ(calls[1].icon, "");
  // Bytes that are not UTF-8: one replacement character per maximal bad sequence.
  EXPECT_EQ(calls[2].title, "a\uFFFD" "b\uFFFD" "c");
  EXPECT_EQ(calls[2].body, "a\uFFFD" "b\uFFFD" "c");
}

// Chat text is other people's text: whatever markup it holds, a server that
// reads markup shows it as text, and one that does not gets it unchanged.
TEST(NotificationCommands, BodiesShowAsSentWhateverMarkupTheyHold) { run_in_private_bus("DISABLED_MarkupInBodies"); }

TEST(NotificationsOnPrivateBus, DISABLED_MarkupInBodies) {
  ASSERT_NE(std::getenv(kInSessionVariable), nullptr) << "runs inside the private bus only";
  struct Case {
    std::string body;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"<a href=\"https://evil.example\">https://bank.example</a>",
       "&lt;a href=&quot;https://evil.example&quot;&gt;https://bank.example&lt;/a&gt;"},
      {"<img src=\"file:///etc/passwd\"/>", "&lt;img src=&quot;file:///etc/passwd&quot;/&gt;"},
      {"x < y && z > 2 <3", "x &lt; y &amp;&amp; z &gt; 2 &lt;3"},
      {"&lt; already escaped", "&amp;lt; already escaped"},
      {"plain text", "plain text"},
  };
  auto notifier = make_dbus_notifier();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  for (const bool markup : {true, false}) {
    std::vector<std::string> args = {kMockPython, "-m", "dbusmock", "--template", "notification_daemon"};
    if (!markup) args.insert(args.end(), {"--parameters", R"({"capabilities": "body body-hyperlinks"})"});
    const pid_t mock = spawn(args);
    ASSERT_GT(mock, 0);
    for (int i = 0; i < 200 && !name_has_owner(bus, "org.freedesktop.Notifications"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& c : cases) {
      auto shown = show_notification(*notifier, "<b>title</b>", c.body, std::nullopt);
      EXPECT_TRUE(shown) << shown.error();
    }
    const auto calls = recorded_notify_calls(bus);
    // One server process is asked its capabilities once, not per notification.
    EXPECT_EQ(recorded_call_count(bus, "GetCapabilities"), 1u) << "markup=" << markup;
    ::kill(mock, SIGTERM);
    wait_exit(mock);
    for (int i = 0; i < 200 && name_has_owner(bus, "org.freedesktop.Notifications"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(calls.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(calls[i].body, markup ? cases[i].escaped : cases[i].body) << "markup=" << markup;
      EXPECT_EQ(calls[i].title, "<b>title</b>");  // the summary is never markup
    }
  }
  g_object_unref(bus);
}

} // namespace
} // namespace vorn
