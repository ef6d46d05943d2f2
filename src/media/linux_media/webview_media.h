#pragma once

// Media capture in the main window's web view: switches WebKitGTK's media
// stream, media source and WebRTC settings on, records what the settings
// read back as for diagnostics, and answers the engine's permission
// requests. Capture (microphone, camera) is for the application's own page
// in the main frame only. The engine's permission request does not say
// which frame asked, so two layers keep it there: every frame that is not
// the application's own page gets a document-start script that refuses
// capture in the page itself, and the handler denies (and logs) any request
// while the view's main frame shows another page.
//
// Thread: the web view functions run on the GTK main thread; the report
// cell and `webkit_library_source` may be used from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/json_record.h>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitPermissionRequest WebKitPermissionRequest;

namespace vorn::shell {
class App;
} // namespace vorn::shell

namespace vorn {

inline constexpr std::string_view kWebviewMediaLogTarget = "vorn_desktop";

// The settings' read-back, kept once per process for the diagnostics report.
struct WebKitMediaReport {
  bool media_stream_enabled = false;
  bool webrtc_setting_enabled = false;
  std::string hardware_acceleration_policy;
};
constexpr auto json_describe(const WebKitMediaReport*) {
  using core::json_field;
  using R = WebKitMediaReport;
  return core::json_record<R>("WebKitMediaReport", core::UnknownFields::skip,
                              json_field("media_stream_enabled", &R::media_stream_enabled),
                              json_field("webrtc_setting_enabled", &R::webrtc_setting_enabled),
                              json_field("hardware_acceleration_policy", &R::hardware_acceleration_policy));
}

// Keeps the first report offered; later ones are ignored.
void offer_webkit_media_report(WebKitMediaReport report);
// The kept report; none before the web view was configured.
[[nodiscard]] std::optional<WebKitMediaReport> webkit_media_report();

// "on-demand", "always", "never", or "unrecognized".
[[nodiscard]] std::string hardware_acceleration_policy_name(int value);

// Where the WebKitGTK library in use comes from: "system", "appimage",
// "other", or "unknown" when the loader cannot say.
[[nodiscard]] std::string webkit_library_source();
// The classification of a canonical library path, given the canonical
// APPDIR (if set); prefixes are compared by whole path components.
[[nodiscard]] std::string classify_webkit_library(std::string_view library_path, std::optional<std::string> appdir);

// Whether `uri` is a page of the application's own origin.
[[nodiscard]] bool is_app_origin(std::string_view uri);

// Turns media capture and WebRTC on, records and logs the read-back, and
// connects the permission handler (also when there are no settings).
void configure_webview_media(WebKitWebView* view);
// The "permission-request" handler: true when the request was handled.
int on_webview_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, void* unused);

// At start-up, on the main thread: finds the main window's web view and has
// it configured; logs and goes on without microphone when it cannot.
void enable_linux_media_capture(const shell::App& app);

} // namespace vorn
