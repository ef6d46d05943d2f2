// The main web view's media capture in a real WebKitGTK view under Xvfb,
// with a private PulseAudio whose null source stands in for a microphone:
// the application's own page gets the microphone, other origins do not, the
// settings' read-back is recorded once, and the library source is named.

#include <webkit2/webkit2.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "media/linux_media/webview_media.h"
#include "pulse_daemon.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "vorn/core/log.h"
#include "webview_pump.h"

namespace vorn {
namespace {

// Both frames load the same page of another origin, and the second is also handed the microphone
// through its allow attribute. Each result is stored under the frame's query string: the first has
// none and lands under 'plain', the second under '?delegated'. The listener is installed ahead of
// the frames so that no answer is missed.
constexpr const char* kAppPage = R"(<!doctype html><html><body>
<script>
window.frameResults = {};
window.addEventListener('message', (e) => { window.frameResults[e.data.from || 'plain'] = e.data; });
</script>
<iframe id="other" src="vorn-other://elsewhere/frame.html"></iframe>
<iframe id="delegated" allow="microphone" src="vorn-other://elsewhere/frame.html?delegated"></iframe>
</body></html>)";

// A frame of another origin asks directly, through a fresh empty frame of
// its own, and through the prototype it could have kept.
constexpr const char* kOtherFrame = R"(<!doctype html><html><body><script>
const ask = (md) => md.getUserMedia({audio: true}).then((s) => 'got ' + s.getAudioTracks().length, (e) => e.name);
(async () => {
  const nested = document.createElement('iframe');
  document.body.append(nested);
  const answers = [await ask(navigator.mediaDevices), await ask(nested.contentWindow.navigator.mediaDevices)];
  parent.postMessage({from: location.search, answers}, '*');
})();
</script></body></html>)";

constexpr const char* kOtherPage = "<!doctype html><html><body>elsewhere</body></html>";

// Serves both schemes. Any vorn-app address gets the app page whatever its path; other addresses
// get the asking frame if they contain "frame.html" and the plain page if not, so a query such as
// "?unguarded" changes the address but not the content.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* body = uri.rfind("vorn-app://", 0) == 0 ? kAppPage
                     : uri.find("frame.html") != std::string::npos ? kOtherFrame
                                                                   : kOtherPage;
  // The stream owns the copy and frees it with g_free. The length -1 tells GLib to read up to the
  // terminating zero.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body), -1, g_free);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  // The request holds its own reference to the stream, so the local one is given up here.
  g_object_unref(stream);
}

// The sound server and the directory last for the whole suite, while the context, view, window and
// log sink are new for each test, so log counts start from zero. The recorded settings report
// belongs to the process and outlives a test.
class WebviewMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    pulse_pid_ = testing::start_pulseaudio(dir_->path() / "pulse", {"test_sink"});
    ASSERT_TRUE(testing::pulse_answers());
    // The exit status is zero only if both pactl commands succeed; a missing default source would
    // otherwise show up later as a puzzling microphone error.
    ASSERT_EQ(std::system("pactl load-module module-null-source source_name=test_source >/dev/null 2>&1 && "
                          "pactl set-default-source test_source"),
              0);
    // WebKit keeps its files under the XDG directories. They are redirected before SetUp creates
    // the first web context, which keeps the user's own directories out of the run.
    std::filesystem::create_directories(dir_->path() / "cache");
    std::filesystem::create_directories(dir_->path() / "data");
    ::setenv("XDG_CACHE_HOME", (dir_->path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The daemon is stopped first because its files lie in the directory deleted next.
    testing::stop_process(pulse_pid_);
    delete dir_;
  }

  void SetUp() override {
    sink_ = std::make_shared<core::CapturingLogSink>();
    // The logger is shared by the process, so each test puts in its own sink and TearDown goes
    // back to stderr.
    core::process_logger().configure(*core::LogFilter::parse("info"), {sink_});
    context_ = webkit_web_context_new();
    for (const char* scheme : {"vorn-app", "vorn-other"}) {
      webkit_web_context_register_uri_scheme(context_, scheme, serve, nullptr, nullptr);
      // Browsers offer navigator.mediaDevices only to secure contexts. Without this registration
      // the scripts would fail on a missing object instead of testing the permission.
      webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), scheme);
    }
    // A new widget has a floating reference. Sinking it gives the fixture a reference of its own,
    // so the view outlives the window's destruction in TearDown and is released by the unref
    // there.
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context_)));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    gtk_widget_destroy(window_);
    g_object_unref(view_);
    g_object_unref(context_);
    core::process_logger().configure(*core::LogFilter::parse("info"), {core::make_stderr_log_sink()});
  }

  // A failed ASSERT in here returns from this helper, not from the test, which carries on with
  // whatever page the view shows.
  void load(const char* uri) {
    webkit_web_view_load_uri(view_, uri);
    ASSERT_TRUE(testing::wait_page_loaded(view_));
  }

  // Keeps the GTK main loop running until the script's result arrives, since the page can't
  // progress while the test blocks. An empty result means the wait gave up; an error caught inside
  // the script comes back as an ordinary value.
  std::optional<nlohmann::json> run(const std::string& body) {
    auto result = testing::start_in_page(view_, body);
    if (!testing::pump_until([&] { return result->done; })) return std::nullopt;
    return result->value;
  }

  int count(core::LogLevel level, std::string_view message) {
    int n = 0;
    for (const auto& record : sink_->records()) n += record.level == level && record.message == message;
    return n;
  }
  // Merges the fields of all records with this message, a later one overwriting an earlier one, so
  // it is paired with a count where exactly one is expected. With no such record the map is empty
  // and looking up a field yields an empty string.
  std::map<std::string, std::string> fields_of(std::string_view message) {
    std::map<std::string, std::string> fields;
    for (const auto& record : sink_->records()) {
      if (record.message != message) continue;
      for (const auto& field : record.fields) fields[field.name] = field.value;
    }
    return fields;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline pid_t pulse_pid_ = -1;
  std::shared_ptr<core::CapturingLogSink> sink_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

// Records are matched by whole-string equality, so a change of wording in the application's log
// lines has to be made here too.
constexpr std::string_view kGranted = "Granting capture permission to main webview";
constexpr std::string_view kDenied = "Denying capture permission to a page outside the app";
constexpr std::string_view kReadBack = "Requested WebKitGTK media capture and WebRTC; recorded settings read-back";
constexpr std::string_view kNoWebrtc = "WebKitGTK did not enable peer connections; check this runtime's WebRTC build support";

TEST_F(WebviewMediaTest, TheAppPageGetsTheMicrophoneAndOtherOriginsDoNot) {
  // The frame guard is a user script, and those are injected as a page loads, so the view is
  // configured before its first load.
  configure_webview_media(view_);
  load("vorn-app://localhost/index.html");
  // The script returns the error's name and text instead of throwing, so a refusal is readable in
  // the failed comparison. It stops the tracks to free the microphone.
  auto tracks = run(R"(try { const s = await navigator.mediaDevices.getUserMedia({audio: true});
                       const n = s.getAudioTracks().length; s.getTracks().forEach((t) => t.stop()); return n; }
                       catch (e) { return e.name + ': ' + e.message; })");
  ASSERT_TRUE(tracks);
  EXPECT_EQ(*tracks, 1);
  EXPECT_EQ(count(core::LogLevel::info, kGranted), 1);
  EXPECT_EQ(fields_of(kGranted)["audio"], "true");
  EXPECT_EQ(fields_of(kGranted)["video"], "false");

  // Both frames of another origin answer; neither is granted.
  std::optional<nlohmann::json> frames;
  // The frames answer by message in their own time, so the page is asked again until both keys are
  // there.
  ASSERT_TRUE(testing::pump_until([&] {
    frames = run("return window.frameResults;");
    return frames && frames->is_object() && frames->size() == 2;
  }));
  for (const auto& [from, answer] : frames->items()) {
    // Each frame reports two refusals, one for its own mediaDevices and one for that of a fresh
    // frame inside it. The delegated frame does no better: the allow attribute must not open the
    // microphone.
    EXPECT_EQ(answer["answers"], nlohmann::json({"NotAllowedError", "NotAllowedError"})) << from << ": " << answer.dump();
  }
  EXPECT_EQ(count(core::LogLevel::info, kGranted), 1) << "no grant beyond the app page's own";

  // The same view showing a page of another origin: the frame guard refuses
  // in the page, and without the guard the handler refuses too.
  load("vorn-other://elsewhere/page.html");
  const std::string ask = R"(try { await navigator.mediaDevices.getUserMedia({audio: true}); return 'granted'; }
                             catch (e) { return e.name; })";
  auto guarded = run(ask);
  ASSERT_TRUE(guarded);
  EXPECT_EQ(*guarded, "NotAllowedError");
  // Takes the guard out for the next load, so that the request gets as far as the permission
  // handler. The changed query lets the logged address be tied to this very attempt.
  webkit_user_content_manager_remove_all_scripts(webkit_web_view_get_user_content_manager(view_));
  load("vorn-other://elsewhere/page.html?unguarded");
  auto refused = run(ask);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "NotAllowedError");
  EXPECT_EQ(count(core::LogLevel::info, kGranted), 1);
  // One warning in the whole test: the frames and the guarded page were refused before the handler
  // had anything to log.
  EXPECT_EQ(count(core::LogLevel::warn, kDenied), 1);
  EXPECT_EQ(fields_of(kDenied)["uri"], "vorn-other://elsewhere/page.html?unguarded");
}

TEST_F(WebviewMediaTest, TheReadBackIsRecordedOnceAndLogged) {
  configure_webview_media(view_);
  const auto first = webkit_media_report();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->media_stream_enabled);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  EXPECT_TRUE(webkit_settings_get_enable_mediasource(settings));
  EXPECT_FALSE(webkit_settings_get_enable_smooth_scrolling(settings));
  EXPECT_EQ(count(core::LogLevel::info, kReadBack), 1);
  EXPECT_EQ(fields_of(kReadBack)["webkit_library_source"], "system");
  EXPECT_EQ(fields_of(kReadBack)["hardware_acceleration_policy"], first->hardware_acceleration_policy);
  // The error line appears exactly when WebRTC did not stick.
  EXPECT_EQ(count(core::LogLevel::error, kNoWebrtc), first->webrtc_setting_enabled ? 0 : 1);

  // A second run writes the settings again; the first report stays, and
  // with info lines off the error line still comes.
  core::process_logger().configure(*core::LogFilter::parse("warn"), {sink_});
  // Drops the records of the first run so that the counts below cover the second run alone.
  sink_->clear();
  // Changes the live settings between the runs; the report read afterwards must still hold the
  // first run's policy.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  configure_webview_media(view_);
  const auto second = webkit_media_report();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hardware_acceleration_policy, first->hardware_acceleration_policy);
  EXPECT_EQ(count(core::LogLevel::info, kReadBack), 0);
  EXPECT_EQ(count(core::LogLevel::error, kNoWebrtc), first->webrtc_setting_enabled ? 0 : 1);
  // Pins the order of the keys: sorted by name, hardware_acceleration_policy would come first, so
  // the encoding has to keep its own order.
  EXPECT_EQ(core::json_encode(*second).dump().find("{\"media_stream_enabled\""), 0u);
}

TEST(WebkitLibrarySource, ClassifiesByWholePathComponents) {
  struct Case {
    const char* library;
    std::optional<std::string> appdir;
    const char* expected;
  };
  // A plain prefix test would fail two rows: "/usr/lib64x" starts with "/usr/lib64", and
  // ".mount_Vornx" with ".mount_Vorn". APPDIR is checked before the system directories, so
  // "/usr/lib/app" counts as the AppImage, and a relative APPDIR is ignored.
  const std::vector<Case> cases = {
      {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0", std::nullopt, "system"},
      {"/usr/lib64/libwebkit2gtk-4.1.so.0", std::nullopt, "system"},
      {"/lib/libwebkit2gtk-4.1.so.0", std::nullopt, "system"},
      {"/usr/lib64x/libwebkit2gtk-4.1.so.0", std::nullopt, "other"},
      {"/opt/webkit/libwebkit2gtk-4.1.so.0", std::nullopt, "other"},
      {"/tmp/.mount_Vorn/usr/lib/libwebkit2gtk-4.1.so.0", std::string("/tmp/.mount_Vorn"), "appimage"},
      {"/tmp/.mount_Vornx/usr/lib/libwebkit2gtk-4.1.so.0", std::string("/tmp/.mount_Vorn"), "other"},
      {"/usr/lib/app/libwebkit2gtk-4.1.so.0", std::string("/usr/lib/app"), "appimage"},
      {"/usr/lib/libwebkit2gtk-4.1.so.0", std::string("relative/dir"), "system"},
      {"/usr/lib/libwebkit2gtk-4.1.so.0", std::string(""), "system"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_webkit_library(c.library, c.appdir), c.expected) << c.library;

  EXPECT_EQ(hardware_acceleration_policy_name(0), "on-demand");
  EXPECT_EQ(hardware_acceleration_policy_name(1), "always");
  EXPECT_EQ(hardware_acceleration_policy_name(2), "never");
  // A value outside the known policies gets a name of its own instead of borrowing a valid one.
  EXPECT_EQ(hardware_acceleration_policy_name(7), "unrecognized");
  EXPECT_TRUE(is_app_origin("vorn-app://localhost/index.html"));
  // Scheme, host and port must all match: the right host with a port added is already a different
  // origin.
  EXPECT_FALSE(is_app_origin("vorn-app://localhost:8080/index.html"));
  EXPECT_FALSE(is_app_origin("vorn-app://elsewhere/index.html"));
  EXPECT_FALSE(is_app_origin("https://localhost/index.html"));
}

TEST(WebkitLibrarySource, AppdirAroundTheLoadedLibraryMeansAppimage) {
  testing::TempDir dir;
  Dl_info info{};
  // dladdr finds the file that holds a function's address, here the WebKitGTK library this process
  // really loaded. It returns zero on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&webkit_get_major_version), &info), 0);
  const auto library = std::filesystem::canonical(info.dli_fname);
  {
    // Each block limits its change of APPDIR to its own scope. This expectation needs a WebKitGTK
    // installed in one of the system directories.
    testing::ScopedEnv unset("APPDIR", std::nullopt);
    EXPECT_EQ(webkit_library_source(), "system");
  }
  {
    // A link to the library's directory: APPDIR is compared in its canonical form.
    std::filesystem::create_directory_symlink(library.parent_path(), dir.path() / "mount");
    testing::ScopedEnv appdir("APPDIR", (dir.path() / "mount").string());
    EXPECT_EQ(webkit_library_source(), "appimage");
  }
  {
    testing::ScopedEnv relative("APPDIR", std::string("usr/lib"));
    EXPECT_EQ(webkit_library_source(), "system");
  }
}

} // namespace
} // namespace vorn
