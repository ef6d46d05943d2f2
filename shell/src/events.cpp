// Events from the host and from pages, delivered to host listeners and page listeners.

#include <spdlog/spdlog.h>

#include "app_core.h"
#include "vorn/shell/event_name.h"

namespace vorn::shell {

namespace detail {

std::string to_script_literal(const nlohmann::json& value) {
  // JSON is a subset of JavaScript literals (U+2028/2029 included since ES2019).
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ordered_script_literal(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The page has run a push (or will not): its backlog ticket goes.
void on_push_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<BacklogTicket>> ticket(static_cast<std::shared_ptr<BacklogTicket>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
}

} // namespace

void AppCore::push_to_webview(const WebviewRecord& webview, const std::string& push_json,
                              std::shared_ptr<BacklogTicket> ticket) const {
  if (webview.view == nullptr) return;
  const char* uri = webkit_web_view_get_uri(webview.view);
  // Only the application's own pages carry the bridge; nothing is sent anywhere else.
  if (uri == nullptr || !is_local_url(uri)) return;
  std::string script = "window.__vornBridge&&window.__vornBridge.push(" + to_script_literal(push_json) + ")";
  std::string world(kBridgeWorld);
  // A ticket gives its bytes back once the page has run the script.
  auto* held = ticket ? new std::shared_ptr<BacklogTicket>(std::move(ticket)) : nullptr;
  webkit_web_view_evaluate_javascript(webview.view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
                                      nullptr, nullptr, held ? on_push_evaluated : nullptr, held);
}

void AppCore::deliver_event(std::optional<std::string> target, const Event& event,
                            std::optional<std::string> payload_text) {
  if (!target) {
    // Copy first: a listener may add or remove listeners.
    std::vector<EventHandler> handlers;
    for (const auto& [id, listener] : listeners) {
      if (listener.event == event.name) handlers.push_back(listener.handler);
    }
    for (const auto& handler : handlers) handler(event);
  }
  // The push is written by hand around the payload's own text, so a payload
  // written in order keeps it.
  std::string text = R"({"event":)" + to_script_literal(nlohmann::json(event.name)) + R"(,"kind":"event","payload":)" +
                     (payload_text ? *payload_text : to_script_literal(event.payload)) + "}";
  for (const auto& [label, webview] : webviews) {
    if (target && label != *target) continue;
    push_to_webview(*webview, text);
  }
}

} // namespace detail

Result<void> App::emit(std::string_view event, nlohmann::json payload) const {
  if (auto valid = check_event_name(event); !valid) return valid;
  core_->post([core = core_, name = std::string(event), payload = std::move(payload)]() mutable {
    core->deliver_event(std::nullopt, Event{std::move(name), std::move(payload), {}});
  });
  return {};
}

Result<void> App::emit_to(std::string_view label, std::string_view event, nlohmann::json payload) const {
  if (auto valid = check_event_name(event); !valid) return valid;
  core_->post([core = core_, label = std::string(label), name = std::string(event), payload = std::move(payload)]() mutable {
    core->deliver_event(std::move(label), Event{std::move(name), std::move(payload), {}});
  });
  return {};
}

Result<void> App::emit_ordered(std::string_view event, nlohmann::ordered_json payload) const {
  if (auto valid = check_event_name(event); !valid) return valid;
  core_->post([core = core_, name = std::string(event), payload = std::move(payload)]() mutable {
    std::string text = detail::ordered_script_literal(payload);
    core->deliver_event(std::nullopt, Event{std::move(name), nlohmann::json(payload), {}}, std::move(text));
  });
  return {};
}

Result<void> App::emit_to_ordered(std::string_view label, std::string_view event,
                                  nlohmann::ordered_json payload) const {
  if (auto valid = check_event_name(event); !valid) return valid;
  core_->post([core = core_, label = std::string(label), name = std::string(event), payload = std::move(payload)]() mutable {
    std::string text = detail::ordered_script_literal(payload);
    core->deliver_event(std::move(label), Event{std::move(name), nlohmann::json(payload), {}}, std::move(text));
  });
  return {};
}

ListenerId App::listen(std::string event, EventHandler handler) const {
  ListenerId id = core_->next_listener.fetch_add(1);
  core_->listeners.emplace(id, detail::AppCore::Listener{std::move(event), std::move(handler)});
  return id;
}

void App::unlisten(ListenerId id) const { core_->listeners.erase(id); }

} // namespace vorn::shell
