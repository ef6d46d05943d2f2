// The GlobalShortcuts portal session on a private session bus, against a
// stand-in portal served by this process on a connection of its own: the
// voice key commands invoked as a page does bind the shortcuts, the portal's
// signals press and release push-to-talk, a look-alike signal from another
// connection is ignored, and a change of the wanted keys reopens the session.
// The cases share the process's one portal worker and run in order.

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/global_keys/commands.h"
#include "desktop/global_keys/engine.h"
#include "invoke.h"
#include "recorder.h"

namespace vorn::global_keys {
namespace {

using namespace std::chrono_literals;
using vorn::test_invoke::invoke;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";

constexpr const char* kPortalXml = R"(<node>
  <interface name='org.freedesktop.host.portal.Registry'>
    <method name='Register'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>
  </interface>
  <interface name='org.freedesktop.portal.GlobalShortcuts'>
    <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
    <method name='BindShortcuts'>
      <arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/><arg type='s' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>
    </method>
    <method name='ConfigureShortcuts'>
      <arg type='o' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>
    </method>
    <property name='version' type='u' access='read'/>
  </interface>
</node>)";
constexpr const char* kSessionXml = R"(<node>
  <interface name='org.freedesktop.portal.Session'><method name='Close'/></interface>
</node>)";

// A private dbus-daemon, ended by pid.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr);
      ::_exit(127);
    }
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
    address_.assign(buffer, got > 0 && buffer[got - 1] == '\n' ? got - 1 : got);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The stand-in portal: answers every request at once with a Response signal.
class FakePortal {
 public:
  explicit FakePortal(const std::string& address) {
    std::promise<void> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, address, &ready] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      connection_ = connect_to(address);
      portal_info_ = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
      session_info_ = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, &FakePortal::on_get_property, nullptr, {}};
      for (int i = 0; i < 2; ++i) {
        g_dbus_connection_register_object(connection_, kPortalPath, portal_info_->interfaces[i], &vtable, this,
                                          nullptr, nullptr);
      }
      g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kPortalName, 4u),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      ready.set_value();
      while (!stop_) g_main_context_iteration(context_, TRUE);
    });
    up.wait();
  }
  ~FakePortal() {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
  }

  // Emits a shortcut signal from the portal's own connection.
  void emit(const char* member, const std::string& session, const char* id) const {
    emit_from(connection_, member, session, id);
  }
  static void emit_from(GDBusConnection* connection, const char* member, const std::string& session, const char* id) {
    g_dbus_connection_emit_signal(connection, nullptr, kPortalPath, kShortcuts, member,
                                  g_variant_new("(ost@a{sv})", session.c_str(), id, std::uint64_t{0},
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  // Tells of new triggers for the session, from the portal's own connection.
  void emit_triggers_changed(const std::string& session, const char* id, const char* trigger) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(trigger));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(s@a{sv})", id, g_variant_builder_end(&props));
    g_dbus_connection_emit_signal(connection_, nullptr, kPortalPath, kShortcuts, "ShortcutsChanged",
                                  g_variant_new("(o@a(sa{sv}))", session.c_str(), g_variant_builder_end(&shortcuts)),
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  struct Seen {
    int sessions = 0;
    int closes = 0;
    std::vector<std::string> binds;  // the shortcut arrays, printed
    std::string session;             // the latest session path
  };
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void answer_binds_with(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    bind_code_ = code;
  }
  // Waits (generously) until `done` holds for what the portal has seen.
  bool wait(const std::function<bool(const Seen&)>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (done(seen())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer) {
    return std::string_view(name) == "version" ? g_variant_new_uint32(2) : nullptr;
  }

  static void on_call(GDBusConnection* connection, const gchar*, const gchar* path, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const std::string_view name = method;
    if (name == "Register" || name == "ConfigureShortcuts") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Close") {
      {
        std::lock_guard lock(self->mutex_);
        ++self->seen_.closes;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_unregister_object(connection, self->session_objects_[path]);
    } else if (name == "CreateSession") {
      GVariant* options = g_variant_get_child_value(parameters, 0);
      const gchar* handle = nullptr;
      g_variant_lookup(options, "handle_token", "&s", &handle);
      const std::string request = std::string(kPortalPath) + "/request/1_0/" + handle;
      std::string session;
      {
        std::lock_guard lock(self->mutex_);
        session = std::string(kPortalPath) + "/session/1_0/s" + std::to_string(++self->seen_.sessions);
        self->seen_.session = session;
      }
      g_variant_unref(options);
      static const GDBusInterfaceVTable session_vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
      self->session_objects_[session] = g_dbus_connection_register_object(
          connection, session.c_str(), self->session_info_->interfaces[0], &session_vtable, self, nullptr, nullptr);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_object_path(session.c_str()));
      respond(connection, request, 0, g_variant_builder_end(&results));
    } else if (name == "BindShortcuts") {
      GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
      GVariant* options = g_variant_get_child_value(parameters, 3);
      const gchar* handle = nullptr;
      g_variant_lookup(options, "handle_token", "&s", &handle);
      const std::string request = std::string(kPortalPath) + "/request/1_0/" + handle;
      gchar* printed = g_variant_print(shortcuts, FALSE);
      std::uint32_t code = 0;
      {
        std::lock_guard lock(self->mutex_);
        self->seen_.binds.emplace_back(printed);
        code = self->bind_code_;
      }
      g_free(printed);
      // Every shortcut comes back bound to a trigger with white space around it.
      GVariantBuilder bound;
      g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
      GVariantIter iter;
      g_variant_iter_init(&iter, shortcuts);
      const gchar* id = nullptr;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(" Ctrl+M "));
        g_variant_builder_add(&bound, "(s@a{sv})", id, g_variant_builder_end(&props));
        g_variant_unref(properties);
      }
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
      g_variant_unref(shortcuts);
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      respond(connection, request, code, g_variant_builder_end(&results));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  static void respond(GDBusConnection* connection, const std::string& request, std::uint32_t code, GVariant* results) {
    g_dbus_connection_emit_signal(connection, nullptr, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* portal_info_ = nullptr;
  GDBusNodeInfo* session_info_ = nullptr;
  std::map<std::string, guint> session_objects_;  // on the portal's thread only
  std::mutex mutex_;
  Seen seen_;                  // guarded by mutex_
  std::uint32_t bind_code_ = 0;  // guarded by mutex_
};

class PortalSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new PrivateBus();
    ASSERT_FALSE(bus_->address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-vorn-test", 1);
    portal_ = new FakePortal(bus_->address());
    bodies_ = new CommandBodies();
    auto registered = register_global_keys_commands(*bodies_, GlobalKeysCommandDeps{nullptr, recorder_.sink()});
    ASSERT_TRUE(registered) << registered.error();
  }
  static void TearDownTestSuite() {
    delete portal_;
    delete bus_;
  }

  // Waits (generously) until the published portal state is `state`.
  static bool wait_state(const std::string& state) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      const auto status = to_json(voice_keys().status());
      if (status["portal"].is_object() && status["portal"]["state"] == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The push-to-talk events recorded so far, as "name source".
  static std::vector<std::string> ptt_events() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : recorder_.named("ptt://")) {
      out.push_back(name + " " + payload.value("source", std::string()));
    }
    return out;
  }
  static bool wait_ptt_events(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (ptt_events().size() < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return ptt_events().size() >= count;
  }

  static inline PrivateBus* bus_ = nullptr;
  static inline FakePortal* portal_ = nullptr;
  static inline CommandBodies* bodies_ = nullptr;
  static inline EventRecorder recorder_;
};

TEST_F(PortalSession, BindsPushToTalkWithTheLabelsAndReportsTheTriggers) {
  EXPECT_EQ(invoke(*bodies_, "global_keys_set_labels",
                   {{"ptt", "Talk"}, {"mute", "Mute"}, {"deafen", "Deafen"}, {"screenShare", "Share"}})
                .json_text(),
            "null");
  EXPECT_EQ(invoke(*bodies_, "ptt_bind", {{"codes", {"F13"}}}).json_text(), "null");
  ASSERT_TRUE(wait_state("bound"));
  const auto seen = portal_->seen();
  EXPECT_EQ(seen.sessions, 1);
  ASSERT_EQ(seen.binds.size(), 1u);
  EXPECT_NE(seen.binds[0].find("('push-to-talk', {'description': <'Talk'>, 'preferred_trigger': <'F13'>})"),
            std::string::npos)
      << seen.binds[0];
  EXPECT_EQ(seen.binds[0].find("toggle-"), std::string::npos) << seen.binds[0];
  const auto status = to_json(voice_keys().status());
  EXPECT_EQ(status["backend"], "portal");
  EXPECT_EQ(status["portal"]["canConfigure"], true);
  EXPECT_NE(status["portal"]["triggers"].dump().find("\"Ctrl+M\""), std::string::npos) << status.dump();
}

TEST_F(PortalSession, OnlyThePortalsOwnSignalsPressPushToTalk) {
  const std::string session = portal_->seen().session;
  recorder_.take();
  portal_->emit("Activated", session, "push-to-talk");
  ASSERT_TRUE(wait_ptt_events(1));
  EXPECT_EQ(ptt_events(), std::vector<std::string>{"ptt://press portal"});

  // Another connection of the session imitates the portal: nothing happens.
  GDBusConnection* other = connect_to(bus_->address());
  ASSERT_NE(other, nullptr);
  FakePortal::emit_from(other, "Deactivated", session, "push-to-talk");
  FakePortal::emit_from(other, "Activated", session, "toggle-mute");
  // A round trip to the bus: the look-alikes have been routed before anything
  // the portal sends next.
  g_variant_unref(g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  // A signal for an older session is ignored too.
  portal_->emit("Deactivated", session + "x", "push-to-talk");
  // The portal's next signal comes after those: once it is seen, they were read.
  portal_->emit_triggers_changed(session, "push-to-talk", "Fence");
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (to_json(voice_keys().status()).dump().find("\"Fence\"") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(to_json(voice_keys().status()).dump().find("\"Fence\""), std::string::npos);
  EXPECT_EQ(ptt_events(), std::vector<std::string>{"ptt://press portal"});
  EXPECT_TRUE(recorder_.named("hotkey://").empty());
  g_object_unref(other);

  portal_->emit("Deactivated", session, "push-to-talk");
  ASSERT_TRUE(wait_ptt_events(2));
  EXPECT_EQ(ptt_events(), (std::vector<std::string>{"ptt://press portal", "ptt://release portal"}));
}

TEST_F(PortalSession, AChangeReopensTheSessionOnceAndReleasesAHeldKey) {
  const auto before = portal_->seen();
  recorder_.take();
  portal_->emit("Activated", before.session, "push-to-talk");
  ASSERT_TRUE(wait_ptt_events(1));
  // Three changes 100 ms apart: one new session after the last.
  for (const char* deafen : {"Ctrl+KeyD", "Ctrl+KeyE", "Ctrl+KeyF"}) {
    EXPECT_EQ(invoke(*bodies_, "voice_hotkeys_bind", {{"deafen", deafen}}).is_error(), false);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(portal_->wait([&](const FakePortal::Seen& s) { return s.binds.size() == before.binds.size() + 1; }));
  ASSERT_TRUE(wait_state("bound"));
  std::this_thread::sleep_for(600ms);
  const auto after = portal_->seen();
  EXPECT_EQ(after.sessions, before.sessions + 1);
  EXPECT_EQ(after.closes, before.closes + 1);
  EXPECT_NE(after.binds.back().find("'push-to-talk'"), std::string::npos) << after.binds.back();
  EXPECT_NE(after.binds.back().find("('toggle-deafen', {'description': <'Deafen'>"), std::string::npos)
      << after.binds.back();
  ASSERT_TRUE(wait_ptt_events(2));
  EXPECT_EQ(ptt_events(), (std::vector<std::string>{"ptt://press portal", "ptt://release rebind"}));
}

TEST_F(PortalSession, ABindTheUserCancelsIsDeclinedAndAFailureFailed) {
  const struct {
    std::uint32_t code;
    const char* state;
    const char* mute;
  } cases[] = {{1, "declined", "Ctrl+KeyJ"}, {2, "failed", "Ctrl+KeyK"}};
  for (const auto& [code, state, mute] : cases) {
    portal_->answer_binds_with(code);
    const auto before = portal_->seen().binds.size();
    const auto answer = invoke(*bodies_, "voice_hotkeys_bind", {{"mute", mute}});
    EXPECT_FALSE(answer.is_error()) << answer.text();
    ASSERT_TRUE(portal_->wait([&](const FakePortal::Seen& s) { return s.binds.size() == before + 1; }))
        << to_json(voice_keys().status()).dump();
    EXPECT_TRUE(wait_state(state)) << code;
  }
  portal_->answer_binds_with(0);
}

} // namespace
} // namespace vorn::global_keys
