#include "vorn/shell/single_instance.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include <gio/gio.h>

#include "vorn/core/utf8.h"
#include "vorn/shell/deep_link.h"

namespace vorn::shell {

namespace {

constexpr const char* kMethod = "SecondStart";
// org.freedesktop.DBus.RequestName: fail rather than queue behind the owner.
constexpr guint32 kNameFlagDoNotQueue = 4;
constexpr guint32 kNamePrimaryOwner = 1;
constexpr guint32 kNameAlreadyOwner = 4;

constexpr const char* kIntrospectionTemplate =
    "<node><interface name='%s'>"
    "<method name='SecondStart'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// What the exported method needs; lives as long as the connection's registration.
struct Owner {
  App app;
  SecondStartHandler handler;
};

void write_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string valid_utf8(std::string_view text) { return core::utf8_lossy(text); }

// The session bus is the user's own, but any local process may try to reach it; only a
// process of this user may steer the running instance.
bool caller_is_same_user(GDBusConnection* bus, const char* sender) {
  if (sender == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
      g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kSecondStartCallTimeoutMs,
      nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  guint32 uid = 0;
  g_variant_get(reply, "(u)", &uid);
  g_variant_unref(reply);
  return uid == static_cast<guint32>(::getuid());
}

void on_method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer user_data) {
  auto* owner = static_cast<Owner*>(user_data);
  if (g_strcmp0(method, kMethod) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such method");
    return;
  }
  if (!caller_is_same_user(bus, sender)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Only a process of the same user may start a second instance");
    return;
  }
  const gchar** strv = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(^a&s&s)", &strv, &cwd);
  std::vector<std::string> argv;
  for (const gchar** arg = strv; arg != nullptr && *arg != nullptr; ++arg) argv.emplace_back(*arg);
  std::string dir = cwd != nullptr ? cwd : "";
  g_free(strv);
  // Answer first: the second process only waits to know that its start was taken.
  g_dbus_method_invocation_return_value(invocation, nullptr);

  if (auto* links = owner->app.try_state<DeepLinks>()) (void)links->handle_second_start(owner->app, argv);
  if (owner->handler) owner->handler(owner->app, argv, dir);
}

const GDBusInterfaceVTable kVtable = {on_method_call, nullptr, nullptr, {nullptr}};

// Exports the method; 0 on failure.
guint export_method(GDBusConnection* bus, const SingleInstanceAddress& address, Owner* owner, std::string& error) {
  char* xml = g_strdup_printf(kIntrospectionTemplate, address.interface_name.c_str());
  GError* parse_error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &parse_error);
  g_free(xml);
  if (node == nullptr) {
    error = take_error(parse_error);
    return 0;
  }
  GError* register_error = nullptr;
  const guint id = g_dbus_connection_register_object(
      bus, address.object_path.c_str(), node->interfaces[0], &kVtable, owner,
      [](gpointer data) { delete static_cast<Owner*>(data); }, &register_error);
  g_dbus_node_info_unref(node);
  if (id == 0) error = take_error(register_error);
  return id;
}

// The bus's answer to our request for the name, or an error.
Result<guint32> request_name(GDBusConnection* bus, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kNameFlagDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kSecondStartCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return make_error(take_error(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer;
}

std::string current_dir() {
  gchar* dir = g_get_current_dir();
  std::string out = valid_utf8(dir != nullptr ? dir : "");
  g_free(dir);
  return out;
}

Result<void> claim_or_hand_over(App& app, const std::string& identifier, const SecondStartHandler& handler) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    write_stderr("[vorn] no session bus, so this start runs on its own: " + take_error(error) + "\n");
    return {};
  }
  const auto address = single_instance_address(identifier);
  // The method exists before the name does, so whoever finds the name finds the method.
  std::string export_error;
  const guint registration = export_method(bus, address, new Owner{app, handler}, export_error);
  if (registration == 0) {
    write_stderr("[vorn] single instance unavailable, this start runs on its own: " + export_error + "\n");
    g_object_unref(bus);
    return {};
  }
  auto answer = request_name(bus, address.bus_name);
  if (answer && (*answer == kNamePrimaryOwner || *answer == kNameAlreadyOwner)) {
    // The reference is kept for the life of the process: the name lives as long as the
    // connection does.
    return {};
  }
  g_dbus_connection_unregister_object(bus, registration);
  g_object_unref(bus);
  if (!answer) {
    write_stderr("[vorn] single instance unavailable, this start runs on its own: " + answer.error() + "\n");
    return {};
  }
  auto sent = send_second_start(identifier, own_command_line(), current_dir());
  if (!sent) {
    write_stderr("[vorn] the running instance did not take this start, so it runs on its own: " + sent.error() + "\n");
    return {};
  }
  // The running instance has the arguments. Nothing of this process was set up for the
  // user yet (no window, no session), so it ends here without running any clean-up; its
  // own output is the only record of the hand-over.
  write_stderr("[vorn] " + identifier + " is already running: handed this start over to it, and this process ends\n");
  std::fflush(nullptr);
  std::_Exit(0);
}

} // namespace

SingleInstanceAddress single_instance_address(std::string_view identifier) {
  SingleInstanceAddress address;
  address.bus_name = std::string(identifier) + ".SingleInstance";
  address.interface_name = address.bus_name;
  address.object_path = "/";
  for (char c : address.bus_name) {
    if (c == '.') {
      address.object_path += '/';
    } else if (g_ascii_isalnum(c) || c == '_') {
      address.object_path += c;
    } else {
      address.object_path += '_';
    }
  }
  return address;
}

Plugin single_instance_plugin(std::string identifier, SecondStartHandler handler) {
  Plugin plugin;
  plugin.name = std::string(kSingleInstancePluginName);
  plugin.setup = [identifier = std::move(identifier), handler = std::move(handler)](App& app) {
    return claim_or_hand_over(app, identifier, handler);
  };
  return plugin;
}

Result<void> send_second_start(std::string_view identifier, const std::vector<std::string>& argv,
                               const std::string& cwd) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return make_error(take_error(error));
  const auto address = single_instance_address(identifier);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& arg : argv) g_variant_builder_add(&args, "s", valid_utf8(arg).c_str());
  const std::string dir = valid_utf8(cwd);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, address.bus_name.c_str(), address.object_path.c_str(), address.interface_name.c_str(), kMethod,
      g_variant_new("(ass)", &args, dir.c_str()), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kSecondStartCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) return make_error(take_error(error));
  g_variant_unref(reply);
  return {};
}

std::vector<std::string> own_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

} // namespace vorn::shell
