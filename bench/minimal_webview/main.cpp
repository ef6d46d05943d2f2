// The yardstick of bench_host_startup: the least a GTK + WebKitGTK program
// does to show the same built-in page the way the host does. One hidden,
// undecorated 1280x800 window with one web view; the page's files come from
// the bundle folder under the host's own scheme; the page's two start-up
// signals arrive through script message handlers. The window is shown on
// "vorn_splash_painted", and "ready" is printed (and flushed) on
// "vorn_frontend_ready".
//
//   bench_minimal_webview DIST_DIR

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kScheme = "vorn-app";
constexpr const char* kPageApi =
    "window.__VORN__ = { event: { emit: function (name) {"
    "  var handler = window.webkit.messageHandlers[name];"
    "  if (handler) handler.postMessage(null);"
    "  return Promise.resolve(null); } } };";

const char* mime_of(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".js")) return "text/javascript";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const std::string path = *static_cast<std::string*>(data) + webkit_uri_scheme_request_get_path(request);
  gchar* body = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path.c_str(), &body, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(path));
  g_object_unref(stream);
}

void on_splash(WebKitUserContentManager*, gpointer, gpointer window) { gtk_widget_show(GTK_WIDGET(window)); }

void on_ready(WebKitUserContentManager*, gpointer, gpointer) {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_minimal_webview DIST_DIR\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  static std::string dist = argv[1];
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, &dist, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vorn minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_add_script(
      content, webkit_user_script_new(kPageApi, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  g_signal_connect(content, "script-message-received::vorn_splash_painted", G_CALLBACK(on_splash), window);
  g_signal_connect(content, "script-message-received::vorn_frontend_ready", G_CALLBACK(on_ready), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "vorn_splash_painted");
  webkit_user_content_manager_register_script_message_handler(content, "vorn_frontend_ready");

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "vorn-app://localhost/index.html");
  gtk_main();
  return 0;
}
