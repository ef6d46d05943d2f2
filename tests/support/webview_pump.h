#pragma once

// Helpers for tests that drive a real WebKit view on the test's own main thread:
// turn the GLib main context until a condition holds, and collect the JSON value
// of an asynchronous JavaScript call. Each call keeps its page alive until its
// callback has run.

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vorn/shell/page_api.h"

namespace vorn::testing {

// A guard against a hung page, not a measure.
inline constexpr auto kPageGuard = std::chrono::seconds(20);

// False when the guard ran out first.
inline bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kPageGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      // A test process stalled past the guard may have the awaited event
      // queued already: hand out what is pending before calling it a hang.
      for (int turn = 0; turn < 1000 && g_main_context_pending(nullptr); ++turn) g_main_context_iteration(nullptr, FALSE);
      return done();
    }
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct EvalResult {
  bool done = false;
  std::optional<nlohmann::json> value;
};

// One pending evaluation: the view it runs in, held until its callback has run
// (so a test that gives up or closes the page never frees it under the engine),
// and the result the waiting test shares with the callback.
struct PendingEval {
  WebKitWebView* view = nullptr;
  std::shared_ptr<EvalResult> result;
};

// The callback of webkit_web_view_call_async_javascript_function; `data` is a
// PendingEval it owns.
inline void on_eval_done(GObject* object, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingEval> pending(static_cast<PendingEval*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (value != nullptr) {
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) pending->result->value = nlohmann::json::parse(json, nullptr, false);
    g_free(json);
    g_object_unref(value);
  } else if (error != nullptr) {
    g_error_free(error);
  }
  pending->result->done = true;
  g_object_unref(pending->view);
}

// Starts `body` as an async function in the page's main world, or in `world`;
// the returned result is filled in when the callback runs, which may be after
// the caller stopped waiting.
inline std::shared_ptr<EvalResult> start_in_page(WebKitWebView* view, const std::string& body,
                                                 const char* world = nullptr) {
  auto result = std::make_shared<EvalResult>();
  auto* pending = new PendingEval{WEBKIT_WEB_VIEW(g_object_ref(view)), result};
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 world, nullptr, nullptr, on_eval_done, pending);
  return result;
}

// Waits until `view` has a page and has finished loading it.
inline bool wait_page_loaded(WebKitWebView* view) {
  return pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && !webkit_web_view_is_loading(view);
  });
}

// Waits, within the page guard, until the JavaScript condition `condition`
// holds in the page's main world (checked every 10 ms by the page itself,
// which gives up with the guard too); false when it did not.
inline bool wait_in_page(WebKitWebView* view, const std::string& condition) {
  const auto guard_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPageGuard).count();
  const std::string body = "const end = Date.now() + " + std::to_string(guard_ms) +
                           "; return await new Promise(resolve => { const check = () => { if (" + condition +
                           ") resolve(true); else if (Date.now() > end) resolve(false); "
                           "else setTimeout(check, 10); }; check(); });";
  const auto result = start_in_page(view, body);
  return pump_until([&] { return result->done; }) && result->value == nlohmann::json(true);
}

// Runs `body` as an async function in the page's main world, or in `world`; its
// JSON value, or none when the call failed or did not finish within the guard.
inline std::optional<nlohmann::json> call_in_page(WebKitWebView* view, const std::string& body,
                                                  const char* world = nullptr) {
  const auto result = start_in_page(view, body, world);
  if (!pump_until([&] { return result->done; })) return std::nullopt;
  return result->value;
}

// The body of an async function that posts a hand-made invoke message to the
// host with `token`, without first asking the bridge to register the page's
// token, and returns the answer object. `message` is JavaScript for the
// message's text.
inline std::string unregistered_invoke_body(const std::string& token, const std::string& message) {
  return "const handler = window.webkit.messageHandlers." + std::string(shell::kInvokeHandlerName) +
         ";\nreturn JSON.parse(await handler.postMessage(" + nlohmann::json(token).dump() + " + (" + message + ")));";
}

// As the page API posts: the bridge asked to register the token first.
inline std::string raw_invoke_body(const std::string& token, const std::string& message) {
  return "window.dispatchEvent(new Event(" + nlohmann::json(shell::kRegisterTokenEvent).dump() + "));\n" +
         unregistered_invoke_body(token, message);
}

// Run in the bridge world: the invoke token of the page load shown, or null
// before the bridge has run.
inline constexpr std::string_view kInvokeTokenScript = "return window.__vornBridge ? window.__vornBridge.token : null;";

// The invoke token of the page load `view` shows, from its bridge.
inline std::string page_invoke_token(WebKitWebView* view) {
  const std::string world(shell::kBridgeWorld);
  const auto token = call_in_page(view, std::string(kInvokeTokenScript), world.c_str());
  return token && token->is_string() ? token->get<std::string>() : "";
}

// Posts a hand-made invoke message as the page API would, bypassing its own
// JSON.stringify; the answer object.
inline nlohmann::json post_raw_invoke(WebKitWebView* view, const std::string& message) {
  return call_in_page(view, raw_invoke_body(page_invoke_token(view), message))
      .value_or(nlohmann::json{{"error", "<no answer>"}});
}

// Invokes `command` through the page API: {"ok": value} or {"error": text}.
inline nlohmann::json invoke_from_page(WebKitWebView* view, const std::string& command,
                                       const nlohmann::json& args = nlohmann::json::object()) {
  const std::string body =
      "try { return { ok: await window.__VORN__.core.invoke(" + nlohmann::json(command).dump() + ", " +
      args.dump() + ") }; } catch (e) { return { error: typeof e === 'string' ? e : String(e && e.message || e) }; }";
  const auto result = start_in_page(view, body);
  if (!pump_until([&] { return result->done; })) return {{"error", "<no answer>"}};
  return result->value.value_or(nlohmann::json{{"error", "<not JSON>"}});
}

} // namespace vorn::testing
