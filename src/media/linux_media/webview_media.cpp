/*
 * Prepares a WebKitGTK view for microphone and camera use and decides who may capture.
 * Configuration switches the settings on, reads them back into a report kept for the whole
 * process, then adds the script for foreign frames and the permission handler to the view. When a
 * capture request arrives, the handler compares the view's current address with the application's
 * origin. Start-up enters through the main window lookup, which moves the work to the main thread
 * if needed.
 */
#include "media/linux_media/webview_media.h"

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <vorn/core/log.h>
#include <vorn/shell/app.h>
#include <vorn/shell/assets.h>

namespace vorn {

namespace {

constexpr std::string_view kAppHost = "localhost";
constexpr std::string_view kSystemLibraryDirs[] = {"/usr/lib", "/usr/lib64", "/lib", "/lib64"};

std::mutex report_mutex;
std::optional<WebKitMediaReport> report_cell;  // guarded by report_mutex; written once

// Whether `prefix` is `path` or one of its leading components.
bool has_component_prefix(std::string_view path, std::string_view prefix) {
  // An empty prefix would match every path, so it is turned down before the comparison.
  if (prefix.empty() || !path.starts_with(prefix)) return false;
  if (path.size() == prefix.size() || prefix.back() == '/') return true;
  // The character after the prefix has to be a separator: "/usr/lib64/x" starts with "/usr/lib",
  // but the next character is "6", so only the "/usr/lib64" entry matches it.
  return path[prefix.size()] == '/';
}

// Uses the overload that reports through an error code, so a path that does not resolve is
// returned unchanged instead of throwing.
std::string canonical_or_same(const std::string& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical.string();
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Runs at document start in every frame that is not the application's own
// page: capture there is refused before it reaches the engine, because the
// engine's permission request does not say which frame asked.
constexpr const char* kForeignFrameGuard = R"((() => {
  const refuse = () => Promise.reject(new DOMException('Capture is reserved to the application', 'NotAllowedError'));
  const lock = (proto, name, value) => {
    if (proto && name in proto) Object.defineProperty(proto, name, {value, writable: false, configurable: false});
  };
  const devices = globalThis.MediaDevices && MediaDevices.prototype;
  lock(devices, 'getUserMedia', refuse);
  lock(devices, 'getDisplayMedia', refuse);
  const legacy = function () { throw new DOMException('Capture is reserved to the application', 'NotAllowedError'); };
  lock(globalThis.Navigator && Navigator.prototype, 'getUserMedia', legacy);
  lock(globalThis.Navigator && Navigator.prototype, 'webkitGetUserMedia', legacy);
})();)";

void guard_foreign_frames(WebKitWebView* view) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  if (manager == nullptr) return;
  const std::string own = std::string(shell::kAppScheme) + "://" + std::string(kAppHost) + "/*";
  // The block list names the application's own pages, the one place the script must not run, since
  // it would refuse their capture too. WebKit expects the list to end in a null pointer; the null
  // allow list passed below means every other address gets the script.
  const char* block[] = {own.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(kForeignFrameGuard, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, block);
  webkit_user_content_manager_add_script(manager, script);
  // The manager holds its own reference to the script, so the one from creation is dropped here.
  webkit_user_script_unref(script);
}

} // namespace

void offer_webkit_media_report(WebKitMediaReport report) {
  std::lock_guard lock(report_mutex);
  // The first report wins, so configuring another view later does not change what diagnostics
  // show.
  if (!report_cell) report_cell = std::move(report);
}

std::optional<WebKitMediaReport> webkit_media_report() {
  std::lock_guard lock(report_mutex);
  return report_cell;
}

// The numbers are those of WebKit's hardware acceleration policy enum. Taking an int lets a value
// outside the three known ones reach the default branch.
std::string hardware_acceleration_policy_name(int value) {
  switch (value) {
    case 0:
      return "on-demand";
    case 1:
      return "always";
    case 2:
      return "never";
    default:
      return "unrecognized";
  }
}

std::string classify_webkit_library(std::string_view library_path, std::optional<std::string> appdir) {
  // The AppImage directory is tested before the system ones. With APPDIR "/tmp/app", the library
  // "/tmp/app/usr/lib/x.so" gives "appimage". An unset, empty or relative APPDIR is ignored, and
  // the system directories then decide.
  if (appdir && !appdir->empty() && appdir->front() == '/' && has_component_prefix(library_path, *appdir)) {
    return "appimage";
  }
  for (std::string_view dir : kSystemLibraryDirs) {
    if (has_component_prefix(library_path, dir)) return "system";
  }
  return "other";
}

std::string webkit_library_source() {
  Dl_info info{};
  // Asks the loader which file holds the address of a WebKit function, which gives the library
  // actually loaded. dladdr answers 0 when it finds no match.
  if (dladdr(reinterpret_cast<void*>(&webkit_get_major_version), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return "unknown";
  }
  // The library and APPDIR are both resolved, because a link in just one of them would make the
  // prefix comparison fail.
  const std::string library = canonical_or_same(info.dli_fname);
  std::optional<std::string> appdir;
  if (const char* value = std::getenv("APPDIR")) appdir = canonical_or_same(value);
  return classify_webkit_library(library, appdir);
}

bool is_app_origin(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  // Scheme and host must match as a whole, ignoring case, and there must be no user info and no
  // port (GLib gives -1 for none). So "localhost" passes, while "localhost:8080" or
  // "localhost.example" does not. The result is worked out before the unref, because scheme and
  // host point into the parsed URI.
  const bool own = scheme != nullptr && g_ascii_strcasecmp(scheme, std::string(shell::kAppScheme).c_str()) == 0 &&
                   host != nullptr && g_ascii_strcasecmp(host, std::string(kAppHost).c_str()) == 0 &&
                   g_uri_get_userinfo(parsed) == nullptr && g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return own;
}

void configure_webview_media(WebKitWebView* view) {
  // The extra reference keeps the view alive until its handler is connected.
  g_object_ref(view);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (settings == nullptr) {
    VORN_ERROR(kWebviewMediaLogTarget, "WebKitGTK settings unavailable; microphone will not work on this build");
  } else {
    g_object_ref(settings);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_mediasource(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    WebKitMediaReport report;
    // The values are read back rather than assumed from the setters, so the report and the WebRTC
    // check below reflect what the settings object really holds.
    report.media_stream_enabled = webkit_settings_get_enable_media_stream(settings) != FALSE;
    report.webrtc_setting_enabled = webkit_settings_get_enable_webrtc(settings) != FALSE;
    report.hardware_acceleration_policy =
        hardware_acceleration_policy_name(static_cast<int>(webkit_settings_get_hardware_acceleration_policy(settings)));
    // Passes a copy, as the log line and the check below still need the report.
    offer_webkit_media_report(report);
    // The smooth-scrolling read-back and the library lookup are made only
    // when the line is written.
    VORN_INFO(kWebviewMediaLogTarget, "Requested WebKitGTK media capture and WebRTC; recorded settings read-back",
              {"media_stream_enabled", bool_text(report.media_stream_enabled)},
              {"webrtc_setting_enabled", bool_text(report.webrtc_setting_enabled)},
              {"hardware_acceleration_policy", report.hardware_acceleration_policy},
              {"smooth_scrolling", bool_text(webkit_settings_get_enable_smooth_scrolling(settings) != FALSE)},
              {"webkit_library_source", webkit_library_source()});
    if (!report.webrtc_setting_enabled) {
      VORN_ERROR(kWebviewMediaLogTarget,
                 "WebKitGTK did not enable peer connections; check this runtime's WebRTC build support");
    }
    g_object_unref(settings);
  }
  // Stands outside the settings branch so that foreign frames are guarded even when no settings
  // were available. Each call adds another script and another handler to the view.
  guard_foreign_frames(view);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_webview_permission_request), nullptr);
  g_object_unref(view);
}

int on_webview_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, void*) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* audio = bool_text(webkit_user_media_permission_is_for_audio_device(media) != FALSE);
    const char* video = bool_text(webkit_user_media_permission_is_for_video_device(media) != FALSE);
    // This is the address of the view's main page, not of the frame that asked; requests from
    // embedded foreign frames are left to the injected script.
    const char* uri = webkit_web_view_get_uri(view);
    // Only the application's own page may open the microphone or camera
    // without asking; any other page the view shows is refused.
    if (uri == nullptr || !is_app_origin(uri)) {
      VORN_WARN(kWebviewMediaLogTarget, "Denying capture permission to a page outside the app", {"audio", audio},
                {"video", video}, {"uri", uri != nullptr ? uri : ""});
      webkit_permission_request_deny(request);
      return TRUE;
    }
    VORN_INFO(kWebviewMediaLogTarget, "Granting capture permission to main webview", {"audio", audio}, {"video", video});
    webkit_permission_request_allow(request);
    return TRUE;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    VORN_DEBUG(kWebviewMediaLogTarget, "Granting device-info permission to main webview");
    webkit_permission_request_allow(request);
    return TRUE;
  }
  if (WEBKIT_IS_INSTALL_MISSING_MEDIA_PLUGINS_PERMISSION_REQUEST(request)) {
    VORN_ERROR(kWebviewMediaLogTarget,
               "WebKitGTK reports missing GStreamer plugins — audio/video capture will not work. Install "
               "gstreamer1.0-plugins-good and the PipeWire or PulseAudio GStreamer element.");
    webkit_permission_request_deny(request);
    return TRUE;
  }
  // Other kinds of request are left unhandled, and WebKit's default handling then denies them.
  return FALSE;
}

void enable_linux_media_capture(const shell::App& app) {
  auto window = app.window("main");
  if (!window) {
    VORN_WARN(kWebviewMediaLogTarget, "No main window when enabling Linux media capture; microphone will be unavailable");
    return;
  }
  auto webview = window->webview();
  if (!webview || webview->native() == nullptr) {
    VORN_ERROR(kWebviewMediaLogTarget, "Could not reach the WebKitGTK webview; microphone will be unavailable",
               {"error", "the main window has no web view"});
    return;
  }
  // The view lives on the main thread; start-up calls from there, anyone
  // else has the enabling posted to it.
  auto configure = [view = *webview] {
    // The native view is fetched again when this runs, because a posted call may come after the
    // view checked above has gone.
    if (WebKitWebView* native = view.native()) configure_webview_media(native);
  };
  // On the main thread the view is configured before this function returns; elsewhere a copy of
  // the closure, holding its own view handle, is passed on.
  if (app.on_main_thread()) {
    configure();
  } else {
    app.run_on_main_thread(configure);
  }
}

} // namespace vorn
