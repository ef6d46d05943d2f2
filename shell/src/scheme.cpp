// The application's URI schemes, answered by the pluggable asset functions.

#include "scheme.h"

#include <libsoup/soup.h>
#include <spdlog/spdlog.h>

#include <strings.h>

#include "app_core.h"

namespace vorn::shell::detail {

namespace {

struct SchemeLink {
  std::weak_ptr<AppCore> app;
  AssetHandler handler;
};

std::string webview_label_of(const AppCore& core, WebKitWebView* view) {
  for (const auto& [label, record] : core.webviews) {
    if (record->view == view) return label;
  }
  return {};
}

void answer(WebKitURISchemeRequest* request, const AssetResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(reply, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* link = static_cast<SchemeLink*>(data);
  auto core = link->app.lock();
  if (!core || !link->handler) {
    answer(request, AssetResponse{404, {{"Content-Type", "text/plain"}}, {}});
    return;
  }
  AssetRequest asset;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  asset.uri = uri != nullptr ? uri : "";
  asset.path = path != nullptr ? path : "";
  if (auto cut = asset.path.find_first_of("?#"); cut != std::string::npos) asset.path.resize(cut);
  if (auto scheme_end = asset.uri.find("://"); scheme_end != std::string::npos) {
    auto tail = asset.uri.find_first_of("/?#", scheme_end + 3);
    if (tail != std::string::npos) asset.url_tail = asset.uri.substr(tail);
  }
  asset.method = method != nullptr ? method : "GET";
  asset.webview_label = webview_label_of(*core, webkit_uri_scheme_request_get_web_view(request));
  answer(request, link->handler(asset));
}

void free_link(gpointer data) { delete static_cast<SchemeLink*>(data); }

} // namespace

void register_scheme(AppCore& core, const std::string& scheme, AssetHandler handler) {
  webkit_web_context_register_uri_scheme(core.context, scheme.c_str(), on_scheme_request,
                                         new SchemeLink{core.weak_from_this(), std::move(handler)}, free_link);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace vorn::shell::detail
