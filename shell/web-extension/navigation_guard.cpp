// The navigation guard: a web-process extension that stops a main-frame
// document request the application refused before it leaves the web process,
// so a refused site never hears of it (no request, no cookies), and the same
// for every redirect hop of a main-frame load.
//
// The application judges each navigation when WebKit asks for its policy, but
// at that point WebKit does not say which frame navigates; here, when the
// request is about to be sent, the page knows: a main-frame load has already
// made its address the page's address (a redirect hop: the hop's origin is
// still the page's address). The verdict for an address arrives as a message
// before WebKit lets the load (or the hop) go on, so it is here in time.
// Requests of frames and sub-resources are never stopped.
//
// Messages: "navigation-verdict" (s address, b refused) from the application;
// back to it "navigation-refused" (s address) when a request was stopped, and
// "navigation-allowed" (s address) when a main-frame document request the
// application allowed is sent on. Either is sent before the request (or the
// hop) leaves the web process, so the application speaks of a navigation
// before the site hears of it.
//
// Runs on the web process's main thread.

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

namespace {

constexpr const char* kVerdictMessage = "navigation-verdict";
constexpr const char* kRefusedMessage = "navigation-refused";
constexpr const char* kAllowedMessage = "navigation-allowed";
// Where a stopped first request goes instead: a scheme nothing handles.
constexpr const char* kRefusedAddress = "vorn-refused:";
// Verdicts of the addresses a page was asked about lately; older ones fall out.
constexpr std::size_t kMaxVerdicts = 256;

struct Verdicts {
  struct Verdict {
    bool refused = false;
    // An allowed main-frame request was told of: the page's later requests
    // for its own address (a ping, an image) are no navigation.
    bool told = false;
  };
  std::unordered_map<std::string, Verdict> verdicts;
  std::deque<std::string> order;

  // A new decision: its first main-frame request is told of again.
  void set(const std::string& address, bool refuse) {
    auto [it, inserted] = verdicts.insert_or_assign(address, Verdict{refuse, false});
    if (!inserted) return;
    order.push_back(address);
    if (order.size() <= kMaxVerdicts) return;
    verdicts.erase(order.front());
    order.pop_front();
  }
  // The verdict given for `address`, if one was.
  [[nodiscard]] Verdict* find(const std::string& address) {
    auto it = verdicts.find(address);
    return it != verdicts.end() ? &it->second : nullptr;
  }
};

Verdicts& verdicts_of(WebKitWebPage* page) {
  auto* verdicts = static_cast<Verdicts*>(g_object_get_data(G_OBJECT(page), "vorn-navigation-verdicts"));
  if (verdicts == nullptr) {
    verdicts = new Verdicts();
    g_object_set_data_full(G_OBJECT(page), "vorn-navigation-verdicts", verdicts,
                           [](gpointer data) { delete static_cast<Verdicts*>(data); });
  }
  return *verdicts;
}

bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const char* address = webkit_uri_request_get_uri(request);
  if (address == nullptr) return FALSE;
  const char* page_address = webkit_web_page_get_uri(page);
  const bool main_document = redirected != nullptr ? same(webkit_uri_response_get_uri(redirected), page_address)
                                                   : same(address, page_address);
  if (!main_document) return FALSE;
  Verdicts::Verdict* verdict = verdicts_of(page).find(address);
  // Unasked (no verdict came): the application judges it at its answer.
  if (verdict == nullptr) return FALSE;
  if (!verdict->refused) {
    if (!verdict->told) {
      verdict->told = true;
      webkit_web_page_send_message_to_view(page, webkit_user_message_new(kAllowedMessage, g_variant_new_string(address)),
                                           nullptr, nullptr, nullptr);
    }
    return FALSE;
  }
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kRefusedMessage, g_variant_new_string(address)),
                                       nullptr, nullptr, nullptr);
  if (redirected != nullptr) return TRUE;  // the hop is not sent; the load fails and the page stays
  // A load's first request stopped outright would leave an empty document in
  // place of the page; one that no handler can answer fails the load before
  // anything is sent, and the page stays.
  webkit_uri_request_set_uri(request, kRefusedAddress);
  return FALSE;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kVerdictMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return TRUE;
  const char* address = nullptr;
  gboolean refused = FALSE;
  g_variant_get(parameters, "(&sb)", &address, &refused);
  verdicts_of(page).set(address, refused != FALSE);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
