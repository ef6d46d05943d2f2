#pragma once

// Helpers for tests that drive a real WebKit view on the test's own main thread:
// turn the GLib main context until a condition holds, and collect the JSON value
// of an asynchronous JavaScript call.

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

namespace vorn::testing {

// A guard against a hung page, not a measure.
inline constexpr auto kPageGuard = std::chrono::seconds(20);

// False when the guard ran out first.
inline bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kPageGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct EvalResult {
  bool done = false;
  std::optional<nlohmann::json> value;
};

// The callback of webkit_web_view_call_async_javascript_function; `data` is an EvalResult.
inline void on_eval_done(GObject* object, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<EvalResult*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (value != nullptr) {
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) out->value = nlohmann::json::parse(json, nullptr, false);
    g_free(json);
    g_object_unref(value);
  } else if (error != nullptr) {
    g_error_free(error);
  }
  out->done = true;
}

} // namespace vorn::testing
