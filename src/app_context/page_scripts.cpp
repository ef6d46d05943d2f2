#include "app_context/page_scripts.h"

#include "vorn/shell/page_api.h"

namespace vorn {

namespace {

// Shared head of every wrapper: bail out without the global object, otherwise
// build `m` from command specs and pin it on the object.
#define VORN_WRAPPER(PROPERTY, PLUGIN, BODY)                                          \
  "(function () {\n"                                                                  \
  "  \"use strict\";\n"                                                               \
  "  var api = window.__VORN__;\n"                                                    \
  "  if (!api || typeof api !== \"object\") return;\n"                               \
  "  function call(command, args) {\n"                                                \
  "    if (!api.core || typeof api.core.invoke !== \"function\") {\n"                 \
  "      return Promise.reject(new Error(\"invoke is not available\"));\n"           \
  "    }\n"                                                                           \
  "    return api.core.invoke(\"plugin:" PLUGIN "|\" + command, args || {});\n"       \
  "  }\n"                                                                             \
  "  var m = {};\n" BODY                                                              \
  "  Object.defineProperty(api, \"" PROPERTY "\", {\n"                                \
  "    value: Object.freeze(m), writable: false, enumerable: false, configurable: false\n" \
  "  });\n"                                                                           \
  "})();\n"

constexpr std::string_view kAutostart = VORN_WRAPPER("autostart", "autostart",
  "  m.enable = function () { return call(\"enable\"); };\n"
  "  m.disable = function () { return call(\"disable\"); };\n"
  "  m.isEnabled = function () { return call(\"is_enabled\"); };\n");

constexpr std::string_view kDeepLink = VORN_WRAPPER("deepLink", "deep-link",
  "  m.getCurrent = function () { return call(\"get_current\"); };\n"
  "  m.onOpenUrl = function (handler) {\n"
  "    if (!api.event || typeof api.event.listen !== \"function\") {\n"
  "      return Promise.reject(new Error(\"events are not available\"));\n"
  "    }\n"
  "    return api.event.listen(\"deep-link://new-url\", function (event) {\n"
  "      handler(event && event.payload);\n"
  "    });\n"
  "  };\n");

constexpr std::string_view kDialog = VORN_WRAPPER("dialog", "dialog",
  "  function opts(options) { return { options: options || {} }; }\n"
  "  m.message = function (message, options) {\n"
  "    var o = typeof options === \"string\" ? { title: options } : (options || {});\n"
  "    return call(\"message\", { message: String(message), title: o.title, kind: o.kind,\n"
  "                              okButtonLabel: o.okLabel });\n"
  "  };\n"
  "  m.open = function (options) { return call(\"open\", opts(options)); };\n"
  "  m.save = function (options) { return call(\"save\", opts(options)); };\n");

constexpr std::string_view kFs = VORN_WRAPPER("fs", "fs",
  "  function opt(options) { return options || {}; }\n"
  "  function path(p) { return p instanceof URL ? p.toString() : String(p); }\n"
  "  m.BaseDirectory = Object.freeze({ AppData: 14, AppLocalData: 15, AppCache: 16,\n"
  "                                    AppConfig: 13, AppLog: 17, Temp: 12 });\n"
  "  m.exists = function (p, o) { return call(\"exists\", { path: path(p), options: opt(o) }); };\n"
  "  m.mkdir = function (p, o) { return call(\"mkdir\", { path: path(p), options: opt(o) }); };\n"
  "  m.remove = function (p, o) { return call(\"remove\", { path: path(p), options: opt(o) }); };\n"
  "  m.stat = function (p, o) { return call(\"stat\", { path: path(p), options: opt(o) }); };\n"
  "  m.readFile = function (p, o) {\n"
  "    return call(\"read_file\", { path: path(p), options: opt(o) }).then(function (bytes) {\n"
  "      return bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : Uint8Array.from(bytes);\n"
  "    });\n"
  "  };\n"
  "  m.readTextFile = function (p, o) {\n"
  "    return m.readFile(p, o).then(function (bytes) { return new TextDecoder().decode(bytes); });\n"
  "  };\n"
  "  m.writeFile = function (p, data, o) {\n"
  "    var bytes = data instanceof Uint8Array ? data : new Uint8Array(data);\n"
  "    return call(\"write_file\", { path: path(p), data: Array.from(bytes), options: opt(o) });\n"
  "  };\n"
  "  m.writeTextFile = function (p, text, o) {\n"
  "    return m.writeFile(p, new TextEncoder().encode(String(text)), o);\n"
  "  };\n"
  "  m.open = function (p, o) {\n"
  "    return call(\"open\", { path: path(p), options: opt(o) }).then(function (rid) {\n"
  "      return {\n"
  "        rid: rid,\n"
  "        read: function (length) { return call(\"read\", { rid: rid, len: length }); },\n"
  "        write: function (data) {\n"
  "          return call(\"write\", { rid: rid, data: Array.from(new Uint8Array(data)) });\n"
  "        }\n"
  "      };\n"
  "    });\n"
  "  };\n");

constexpr std::string_view kGlobalShortcut = VORN_WRAPPER("globalShortcut", "global-shortcut",
  "  function list(s) { return Array.isArray(s) ? s : [s]; }\n"
  "  m.register = function (shortcuts, handler) {\n"
  "    var args = { shortcuts: list(shortcuts) };\n"
  "    if (handler && api.core && typeof api.core.Channel === \"function\") {\n"
  "      var channel = new api.core.Channel();\n"
  "      channel.onmessage = handler;\n"
  "      args.handler = channel;\n"
  "    }\n"
  "    return call(\"register\", args);\n"
  "  };\n"
  "  m.unregister = function (shortcuts) { return call(\"unregister\", { shortcuts: list(shortcuts) }); };\n"
  "  m.isRegistered = function (shortcut) { return call(\"is_registered\", { shortcut: shortcut }); };\n");

constexpr std::string_view kNotification = VORN_WRAPPER("notification", "notification",
  "  m.isPermissionGranted = function () { return call(\"is_permission_granted\"); };\n"
  "  m.requestPermission = function () { return call(\"request_permission\"); };\n"
  "  m.checkPermissions = function () { return call(\"check_permissions\"); };\n"
  "  m.permissionState = function () { return call(\"permission_state\"); };\n"
  "  m.sendNotification = function (options) {\n"
  "    var o = typeof options === \"string\" ? { title: options } : (options || {});\n"
  "    return call(\"notify\", { options: o });\n"
  "  };\n"
  "  m.show = function (options) { return call(\"show\", { options: options || {} }); };\n"
  "  m.batch = function (list) { return call(\"batch\", { notifications: list || [] }); };\n"
  "  m.cancel = function (ids) { return call(\"cancel\", { notifications: ids || [] }); };\n"
  "  m.getActive = function () { return call(\"get_active\"); };\n"
  "  m.getPending = function () { return call(\"get_pending\"); };\n"
  "  m.removeActive = function (list) { return call(\"remove_active\", { notifications: list || [] }); };\n"
  "  m.registerActionTypes = function (types) { return call(\"register_action_types\", { types: types || [] }); };\n"
  "  m.createChannel = function (channel) { return call(\"create_channel\", channel || {}); };\n"
  "  m.deleteChannel = function (id) { return call(\"delete_channel\", { id: id }); };\n"
  "  m.listChannels = function () { return call(\"list_channels\"); };\n");

constexpr std::string_view kProcess = VORN_WRAPPER("process", "process",
  "  m.exit = function (code) { return call(\"exit\", { code: code || 0 }); };\n"
  "  m.relaunch = function () { return call(\"restart\"); };\n");

constexpr std::string_view kShell = VORN_WRAPPER("shell", "shell",
  "  m.open = function (target, openWith) {\n"
  "    return call(\"open\", { path: String(target), \"with\": openWith });\n"
  "  };\n");

constexpr std::string_view kUpdater = VORN_WRAPPER("updater", "updater",
  "  function onEvent(handler) {\n"
  "    if (!handler || !api.core || typeof api.core.Channel !== \"function\") return undefined;\n"
  "    var channel = new api.core.Channel();\n"
  "    channel.onmessage = handler;\n"
  "    return channel;\n"
  "  }\n"
  "  m.check = function (options) { return call(\"check\", options || {}); };\n"
  "  m.download = function (rid, onProgress) {\n"
  "    return call(\"download\", { rid: rid, onEvent: onEvent(onProgress) });\n"
  "  };\n"
  "  m.install = function (rid) { return call(\"install\", { rid: rid }); };\n");

constexpr std::string_view kWindowState = VORN_WRAPPER("windowState", "window-state",
  "  m.StateFlags = Object.freeze({ SIZE: 1, POSITION: 2, MAXIMIZED: 4, VISIBLE: 8,\n"
  "                                 DECORATIONS: 16, FULLSCREEN: 32, ALL: 63 });\n"
  "  m.saveWindowState = function (flags) {\n"
  "    return call(\"save_window_state\", { flags: flags === undefined ? 63 : flags });\n"
  "  };\n"
  "  m.restoreState = function (label, flags) {\n"
  "    return call(\"restore_state\", { label: label, flags: flags === undefined ? 63 : flags });\n"
  "  };\n"
  "  m.filename = function () { return call(\"filename\"); };\n");

#undef VORN_WRAPPER

} // namespace

std::array<PageScript, kPageScriptCount> global_script_api() {
  return {{
      {"the window shell's core page API", "", "", shell::page_api_script()},
      {"autostart plugin wrapper", "autostart", "autostart", kAutostart},
      {"deep link plugin wrapper", "deepLink", "deep-link", kDeepLink},
      {"dialog plugin wrapper", "dialog", "dialog", kDialog},
      {"file system plugin wrapper", "fs", "fs", kFs},
      {"global shortcut plugin wrapper", "globalShortcut", "global-shortcut", kGlobalShortcut},
      {"notification plugin wrapper", "notification", "notification", kNotification},
      {"process plugin wrapper", "process", "process", kProcess},
      {"shell plugin wrapper", "shell", "shell", kShell},
      {"updater plugin wrapper", "updater", "updater", kUpdater},
      {"window state plugin wrapper", "windowState", "window-state", kWindowState},
  }};
}

} // namespace vorn
