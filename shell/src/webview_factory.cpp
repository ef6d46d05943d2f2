// Making webviews: the user content (page API, bridge, plugin scripts), the invoke
// handler, and the signals that feed the page-load, navigation and new-window hooks.

#include <filesystem>

#include <spdlog/spdlog.h>

#include "app_core.h"

namespace vorn::shell::detail {

namespace {

// Owned by a signal connection; released with it.
struct WebviewLink {
  std::weak_ptr<WebviewRecord> webview;
};

void free_link(gpointer data, GClosure*) { delete static_cast<WebviewLink*>(data); }

std::shared_ptr<WebviewRecord> lock(gpointer data) { return static_cast<WebviewLink*>(data)->webview.lock(); }

std::shared_ptr<AppCore> app_of(const std::shared_ptr<WebviewRecord>& webview) {
  return webview ? webview->app.lock() : nullptr;
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto webview = lock(data);
  auto core = app_of(webview);
  if (!core || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "Invoke message must be a string");
    return TRUE;
  }
  // Read in place: the text is freed once the message has been handled.
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  std::string_view message = text ? std::string_view(text.get()) : std::string_view();
  core->handle_ipc_message(webview, message, reply, jsc_value_get_context(value));
  return TRUE;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto webview = lock(data);
  auto core = app_of(webview);
  if (!core || webview->view == nullptr || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "Invoke token must be a string");
    return TRUE;
  }
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  core->register_invoke_token(*webview, text ? text.get() : "", reply, jsc_value_get_context(value));
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto webview = lock(data);
  auto core = app_of(webview);
  if (!core) return;
  if (load_event == WEBKIT_LOAD_STARTED) webview->load_committed = false;
  if (load_event == WEBKIT_LOAD_COMMITTED) {
    webview->load_committed = true;
    // The page before is gone, and its token with it: the new document's bridge
    // registers its own before the page's first call.
    webview->invoke_token.clear();
  }
  if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED) return;
  // Before the hooks: whatever they reset, a call that arrived from the
  // page being left can tell it came from before, and its channels go quiet.
  if (load_event == WEBKIT_LOAD_STARTED) {
    webview->page_loads.fetch_add(1);
    core->backlog->forget(webview->label);
  }
  const char* uri = webkit_web_view_get_uri(view);
  PageLoadEvent event{load_event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::started : PageLoadEvent::Kind::finished,
                      uri != nullptr ? uri : "", load_event == WEBKIT_LOAD_STARTED || webview->load_committed};
  if (load_event == WEBKIT_LOAD_FINISHED) webview->load_committed = true;
  // Copied: the handler may close the webview and drop its record.
  auto own = webview->handlers.page_load;
  if (own) own(Webview(webview), event);
  if (core->page_load) core->page_load(Webview(webview), event);
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto webview = lock(data);
  if (!webview || !webview->handlers.title) return;
  const char* title = webkit_web_view_get_title(view);
  auto own = webview->handlers.title;
  own(Webview(webview), title != nullptr ? title : "");
}

// Schemes whose documents answer with a response, in whichever frame: their
// frame is known at the response.
bool answers_with_response(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "data:", "blob:", "file:"}) {
    if (uri.size() >= scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

// Requests the network sees, and so the navigation guard.
bool is_web_address(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:"}) {
    if (uri.size() >= scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

constexpr const char* kGuardVerdict = "navigation-verdict";
constexpr const char* kGuardRefused = "navigation-refused";
constexpr const char* kGuardAllowed = "navigation-allowed";
constexpr const char* kGuardRefusedAddress = "vorn-refused:";

// The navigation guard's folder: lib/vorn-desktop/web-extensions above the
// executable's folder (the build tree puts it at its top, packages under
// /usr/lib); the nearest one wins. Empty when there is none.
const std::string& guard_directory() {
  static const std::string found = [] {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path dir = fs::read_symlink("/proc/self/exe", error).parent_path();
    if (error) return std::string();
    for (int up = 0; up < 4 && !dir.empty(); ++up, dir = dir.parent_path()) {
      const fs::path candidate = dir / "lib" / "vorn-desktop" / "web-extensions";
      if (fs::exists(candidate / "libvorn-navigation-guard.so", error)) return candidate.string();
      if (dir == dir.root_path()) break;
    }
    return std::string();
  }();
  return found;
}

// A context's web processes load the guard only when told before the first
// of them starts; a context told once stays told.
void load_guard_in(WebKitWebContext* context) {
  if (g_object_get_data(G_OBJECT(context), "vorn-navigation-guard") != nullptr) return;
  g_object_set_data(G_OBJECT(context), "vorn-navigation-guard", GINT_TO_POINTER(1));
  const std::string& dir = guard_directory();
  if (dir.empty()) {
    spdlog::warn("No navigation guard found beside the executable: refused navigations are stopped at their answer");
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
}

// The guard saw a main-frame document request about to leave: stopped (the
// application refused it) or sent on. Either way the webview's handler hears
// of it as a main-frame navigation, for its events and counts, before the
// site hears of it.
gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  const char* name = webkit_user_message_get_name(message);
  const bool refused = g_strcmp0(name, kGuardRefused) == 0;
  if (!refused && g_strcmp0(name, kGuardAllowed) != 0) return FALSE;
  auto webview = lock(data);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!webview || !webview->handlers.navigation || parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    return TRUE;
  }
  NavigationRequest navigation;
  navigation.url = g_variant_get_string(parameters, nullptr);
  navigation.frame = NavigationRequest::Frame::main;
  if (!refused) webview->guard_allowed = navigation.url;
  auto own = webview->handlers.navigation;  // copied: the handler may close the webview
  (void)own(Webview(webview), navigation);
  return TRUE;
}

// A load the guard stopped fails at the address it put in place of the page's
// (see the guard); it shows no error page, so the page it would have left stays.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) {
  return g_str_has_prefix(failing_uri != nullptr ? failing_uri : "", kGuardRefusedAddress) ? TRUE : FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto webview = lock(data);
  auto core = app_of(webview);
  if (!core) return FALSE;
  const bool by_frame = webview->handlers.navigation && webview->handlers.main_frame_navigations;
  auto hook = webview->handlers.navigation ? webview->handlers.navigation : core->navigation;
  if (!hook) return FALSE;
  NavigationRequest navigation;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A navigation request does not say which frame it loads; the answer of a
    // document does, before anything of it is shown.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!by_frame || !webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    navigation.url = uri != nullptr ? uri : "";
    // Judged already, when the guard saw its request leave; once: a later
    // load of the same address the guard did not tell of is judged here.
    if (!webview->guard_allowed.empty() && navigation.url == webview->guard_allowed) {
      webview->guard_allowed.clear();
      return FALSE;
    }
    navigation.frame = NavigationRequest::Frame::main;
  } else {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    navigation.url = uri != nullptr ? uri : "";
    if (by_frame && answers_with_response(navigation.url)) {
      // Judged at its answer; a web address also now, before its request
      // leaves, for the guard to stop it should it be the main frame's.
      if (is_web_address(navigation.url) && webview->handlers.refuses_main_document && webview->view != nullptr) {
        const bool refused = webview->handlers.refuses_main_document(Webview(webview), navigation.url);
        // Sent before WebKit hears the decision, so it reaches the web
        // process before the request (or the redirect hop) goes on.
        webkit_web_view_send_message_to_page(
            webview->view, webkit_user_message_new(kGuardVerdict, g_variant_new("(sb)", navigation.url.c_str(), refused)),
            nullptr, nullptr, nullptr);
      }
      return FALSE;
    }
    const WebKitNavigationType cause = webkit_navigation_action_get_navigation_type(action);
    navigation.followed_link = cause == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                               cause == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                               cause == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
  }
  if (hook(Webview(webview), navigation)) return FALSE;  // default handling loads it
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto webview = lock(data);
  auto core = app_of(webview);
  if (!core) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  NewWindowRequest new_window{uri != nullptr ? uri : "", Webview(webview)};
  auto hook = webview->handlers.new_window ? webview->handlers.new_window : core->new_window;
  NewWindowResponse response = hook ? hook(new_window) : NewWindowResponse{};
  App app = core->handle();
  switch (response.kind) {
    case NewWindowResponse::Kind::deny:
      return nullptr;
    case NewWindowResponse::Kind::create: {
      auto made = response.window ? response.window->webview() : std::nullopt;
      return made ? GTK_WIDGET(made->native()) : nullptr;
    }
    case NewWindowResponse::Kind::allow: {
      WindowConfig config;
      config.label = "popup-" + std::to_string(core->next_popup++);
      config.title = new_window.url;
      auto window = app.create_window(config, CreateOptions{Webview(webview)});
      if (!window) {
        spdlog::warn("Could not open a pop-up window: {}", window.error());
        return nullptr;
      }
      auto made = window->webview();
      return made ? GTK_WIDGET(made->native()) : nullptr;
    }
  }
  return nullptr;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  // The address alone can be a data: URL of megabytes, or carry a token.
  std::string_view shown = uri != nullptr ? std::string_view(uri) : std::string_view();
  if (const auto cut = shown.find_first_of("?#"); cut != std::string_view::npos) shown = shown.substr(0, cut);
  if (shown.size() > 200) shown = shown.substr(0, 200);
  spdlog::info("A page's download was refused: {}", shown);
  webkit_download_cancel(download);
}

// Pages never save files by themselves. Left to the engine, an answer marked
// as an attachment, or a link with a download attribute, is written without
// asking into the Downloads folder (else the home folder) under the name the
// server chose, and a file already there under that name is removed. Files
// are saved only through the interface's own download commands, into a
// folder the user approved. Once for each context, whichever view made it.
void refuse_downloads_in(WebKitWebContext* context) {
  static constexpr const char* kRefusing = "vorn-refuses-downloads";
  if (context == nullptr || g_object_get_data(G_OBJECT(context), kRefusing) != nullptr) return;
  g_object_set_data(G_OBJECT(context), kRefusing, GINT_TO_POINTER(1));
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void add_user_script(WebKitUserContentManager* manager, std::string_view source, const char* world,
                     const std::vector<std::string>& allow_list) {
  std::vector<const char*> allow;
  for (const auto& pattern : allow_list) allow.push_back(pattern.c_str());
  allow.push_back(nullptr);
  std::string text(source);
  WebKitUserScript* script =
      world != nullptr
          ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow.data(), nullptr)
          : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

template <class Callback>
void connect(gpointer instance, const char* signal, Callback callback, const std::shared_ptr<WebviewRecord>& webview) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new WebviewLink{webview}, free_link, GConnectFlags(0));
}

} // namespace

Result<std::shared_ptr<WebviewRecord>> AppCore::make_webview(const WindowConfig& config, const std::string& window_label,
                                                             const CreateOptions& options) {
  const std::optional<Webview>& related_to = options.related_to;
  auto record = std::make_shared<WebviewRecord>();
  record->label = config.label;
  record->window_label = window_label;
  record->app = weak_from_this();
  record->handlers = options.handlers;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  for (const auto& script : options.init_scripts) add_user_script(manager, script, nullptr, {});
  // A profile of its own never reaches the application's schemes: its pages get
  // neither the page API nor a handler to see.
  if (options.profile.kind == WebviewProfile::Kind::application) {
    // Pages of the application's own schemes only, top frame only.
    std::vector<std::string> allow_list;
    for (const auto& scheme : local_schemes) allow_list.push_back(scheme + "://*/*");
    const std::string world(kBridgeWorld);
    add_user_script(manager, bridge_script(), world.c_str(), allow_list);
    add_user_script(manager, page_api_script(), nullptr, allow_list);
    for (const auto& plugin : plugins) {
      if (!plugin.page_script.empty()) add_user_script(manager, plugin.page_script, nullptr, allow_list);
    }
    // The bridge's handler lives in its world; the invoke handler in the page's, where
    // the page API posts to it directly and the token keeps other frames out.
    const std::string bridge_handler(kBridgeHandlerName), invoke_handler(kInvokeHandlerName);
    connect(manager, ("script-message-with-reply-received::" + bridge_handler).c_str(), on_bridge_message, record);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridge_handler.c_str(),
                                                                           world.c_str());
    connect(manager, ("script-message-with-reply-received::" + invoke_handler).c_str(), on_ipc_message, record);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, invoke_handler.c_str(), nullptr);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());

  const bool guarded = options.handlers.navigation && options.handlers.main_frame_navigations &&
                       options.handlers.refuses_main_document;
  GObject* object = nullptr;
  if (options.profile.kind == WebviewProfile::Kind::ephemeral) {
    if (guarded) load_guard_in(webkit_web_context_get_default());
    // The engine's default context: these pages never reach the application's schemes,
    // and an ephemeral view gets a store of its own that lives in memory only.
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-ephemeral", TRUE, "user-content-manager", manager,
                                   "settings", settings, nullptr));
  } else if (options.profile.kind == WebviewProfile::Kind::directory) {
    // One context per profile directory, without the application's schemes.
    auto& shared = profile_contexts[options.profile.directory];
    if (shared == nullptr) {
      const std::string& dir = options.profile.directory;
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                       "base-cache-directory", dir.c_str(), nullptr);
      shared = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    }
    if (guarded) load_guard_in(shared);
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared, "user-content-manager", manager,
                                   "settings", settings, nullptr));
  } else if (related_to && related_to->native() != nullptr) {
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related_to->native(), "user-content-manager",
                                   manager, "settings", settings, nullptr));
  } else {
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                   "settings", settings, nullptr));
  }
  g_object_unref(settings);
  g_object_unref(manager);
  record->view = WEBKIT_WEB_VIEW(object);
  refuse_downloads_in(webkit_web_view_get_context(record->view));

  if (config.background_color) {
    const auto& c = *config.background_color;
    GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(record->view, &rgba);
  }
  connect(record->view, "load-changed", on_load_changed, record);
  connect(record->view, "decide-policy", on_decide_policy, record);
  connect(record->view, "create", on_create, record);
  connect(record->view, "notify::title", on_title_changed, record);
  if (guarded) {
    connect(record->view, "user-message-received", on_page_message, record);
    connect(record->view, "load-failed", on_load_failed, record);
  }
  return record;
}

void AppCore::forget_webview(const std::string& label) {
  webviews.erase(label);
  backlog->forget(label);
}

} // namespace vorn::shell::detail
