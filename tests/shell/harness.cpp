#include "harness.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "vorn/shell/channel.h"
#include "vorn/shell/page_api.h"
#include "webview_pump.h"

namespace vorn::shell::testing {

namespace {

constexpr std::string_view kHarnessPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>harness</title></head><body>
<script>
  window.report = (key, value) => __VORN__.core.invoke('report', { key, value: value === undefined ? null : value });
  window.addEventListener('load', () => report('loaded', true));
</script>
</body></html>)HTML";

// A page of the application that makes no call of its own.
constexpr std::string_view kQuietPage = "<!doctype html><title>quiet</title>";

AssetResponse serve(const AssetRequest& request) {
  if (request.path == "/quiet.html") {
    return AssetResponse{200, {{"Content-Type", "text/html"}}, std::vector<std::uint8_t>(kQuietPage.begin(), kQuietPage.end())};
  }
  if (request.path == "/harness.html") {
    return AssetResponse{200,
                         {{"Content-Type", "text/html"}, {"X-Test-Header", "served"}},
                         std::vector<std::uint8_t>(kHarnessPage.begin(), kHarnessPage.end())};
  }
  std::string missing = "no such asset";
  return AssetResponse{404, {{"Content-Type", "text/plain"}}, std::vector<std::uint8_t>(missing.begin(), missing.end())};
}

struct EvalResult {
  bool done = false;
  std::optional<nlohmann::json> value;
};

// Owned by the callback: the view stays alive until its evaluation has answered,
// and the result outlives a caller that stopped waiting.
struct PendingEval {
  WebKitWebView* view = nullptr;
  std::shared_ptr<EvalResult> result;
};

void on_eval_done(GObject* object, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingEval> pending(static_cast<PendingEval*>(data));
  EvalResult* out = pending->result.get();
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (value != nullptr) {
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    out->value = json != nullptr ? nlohmann::json::parse(json) : nlohmann::json();
    g_free(json);
    g_object_unref(value);
  } else {
    ADD_FAILURE() << "script failed: " << (error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
  }
  out->done = true;
  g_object_unref(pending->view);
}

} // namespace

Harness& Harness::get() {
  static Harness harness;
  return harness;
}

Harness::Harness() {
  AppBuilder builder;
  builder.manage(std::make_shared<Counter>(Counter{41}));
  builder.plugin(Plugin{
      "test",
      [this](App&) -> Result<void> {
        plugin_setup_ran_ = true;
        return {};
      },
      [](std::string_view command, CommandCall call) {
        if (command != "hello") return false;
        (void)call.reply.ok(nlohmann::json{{"plugin", "test"}, {"window", call.request.window_label}});
        return true;
      },
      // Runs after the page API, before the page's scripts.
      "window.testPluginSawApi = typeof window.__VORN__;"
      "Object.defineProperty(window.__VORN__, 'testPlugin', { value: Object.freeze({ ok: true }), enumerable: false });",
      [this](const Webview& webview) { created_webviews_.push_back(webview.label()); },
  });
  builder.on_page_load([this](const Webview& webview, const PageLoadEvent& event) {
    page_loads_.push_back(PageLoad{webview.label(), event.kind, event.url});
  });
  builder.on_navigation([this](const Webview&, const NavigationRequest& request) {
    navigations_.push_back(request.url);
    return request.url.find("refused-nav") == std::string::npos;
  });
  builder.on_new_window([this](const NewWindowRequest& request) {
    new_windows_.push_back(request.url);
    return NewWindowResponse{NewWindowResponse::Kind::deny, std::nullopt};
  });
  builder.assets([this](const AssetRequest& request) {
    asset_requests_.push_back(request);
    return serve(request);
  })
      .access_check([](const AccessRequest& request) -> Result<std::vector<AccessEntry>> {
        if (request.key == "forbidden_cmd") return make_error("Command " + request.key + " not allowed by ACL");
        return std::vector<AccessEntry>{AccessEntry{PageOrigin::local, {}, {"*"}, {}, std::nullopt}};
      })
      .invoke_handler([this](CommandCall call) {
        const auto& request = call.request;
        invokes_.push_back(SeenInvoke{request.command, request.window_label, request.webview_label, request.origin,
                                      request.url, request.headers, request.payload});
        if (request.command == "report") {
          const auto& args = *request.json();
          reports_[args.at("key").get<std::string>()] = args.at("value");
          if (args.at("key") == "loaded") ready_[request.webview_label] = true;
          (void)call.reply.ok(nullptr);
          return true;
        }
        if (request.command == "echo") {
          if (const auto* json = request.json()) (void)call.reply.ok(*json);
          if (const auto* raw = request.raw()) (void)call.reply.ok(nlohmann::json{{"rawSize", raw->size()}});
          return true;
        }
        if (request.command == "echo_text") {
          // The given text as the answer's JSON, as a command writing its own answer does.
          (void)call.reply.ok_text(request.json()->at("text").get<std::string>());
          return true;
        }
        if (request.command == "echo_bytes") {
          // Reversed, so that the answer cannot be the request passed through by accident.
          Bytes bytes = request.raw() != nullptr ? *request.raw() : Bytes{};
          std::reverse(bytes.begin(), bytes.end());
          (void)call.reply.bytes(std::move(bytes));
          return true;
        }
        if (request.command == "twice") {
          (void)call.reply.ok(1);
          auto second = call.reply.error("second answer");
          second_reply_error_ = second ? std::string("(accepted)") : second.error();
          return true;
        }
        if (request.command == "drop") return true;  // taken, never answered
        if (request.command == "later") {
          // Echoes its arguments from a worker thread after {"ms"} milliseconds.
          const nlohmann::json args = request.json() != nullptr ? *request.json() : nlohmann::json();
          std::thread([args, reply = call.reply] {
            std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
            (void)reply.ok(args);
          }).detach();
          return true;
        }
        if (request.command == "count") {
          auto* counter = request.app.try_state<Counter>();
          if (counter == nullptr) {
            (void)call.reply.error("state not managed");
            return true;
          }
          (void)call.reply.ok(++counter->value);
          return true;
        }
        if (request.command == "keep") {
          auto channel = Channel::from_request(request, "onEvent");
          if (!channel) {
            (void)call.reply.error(channel.error());
            return true;
          }
          kept_channel_ = *channel;
          (void)call.reply.ok("kept");
          return true;
        }
        if (request.command == "stream") {
          auto channel = Channel::from_request(request, "onEvent");
          if (!channel) {
            (void)call.reply.error(channel.error());
            return true;
          }
          // Streams from a worker thread, as a long-running command would.
          std::thread([channel = *channel, reply = call.reply] {
            for (int i = 1; i <= 3; ++i) (void)channel.send(nlohmann::json{{"n", i}});
            (void)reply.ok("streamed");
          }).detach();
          return true;
        }
        return false;
      });
  auto built = builder.build();
  if (!built) {
    ADD_FAILURE() << built.error();
    std::abort();
  }
  app_.emplace(std::move(*built));
  app_->listen("page-said", [this](const Event& event) { host_events_.push_back(event); });
  for (const char* label : {"main", "other"}) {
    WindowConfig config;
    config.label = label;
    config.url = "harness.html";
    config.title = label;
    config.width = 400;
    config.height = 300;
    auto window = app_->create_window(config);
    if (!window) ADD_FAILURE() << window.error();
  }
}

void Harness::pump_for(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Harness::pump_until(const std::function<bool()>& done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool Harness::wait_ready(const std::string& label) {
  return pump_until([&] { return ready_.contains(label); });
}

std::optional<nlohmann::json> Harness::wait_report(const std::string& key) {
  if (!pump_until([&] { return reports_.contains(key); })) return std::nullopt;
  return reports_[key];
}

std::optional<nlohmann::json> Harness::eval(const std::string& label, const std::string& body, const std::string& world) {
  auto webview = app_->webview(label);
  if (!webview || webview->native() == nullptr) return std::nullopt;
  auto result = std::make_shared<EvalResult>();
  auto* pending = new PendingEval{WEBKIT_WEB_VIEW(g_object_ref(webview->native())), result};
  webkit_web_view_call_async_javascript_function(webview->native(), body.c_str(), static_cast<gssize>(body.size()),
                                                 nullptr, world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
                                                 on_eval_done, pending);
  if (!pump_until([&] { return result->done; })) return std::nullopt;
  return result->value;
}

std::optional<std::string> Harness::invoke_token(const std::string& label) {
  auto token = eval(label, std::string(vorn::testing::kInvokeTokenScript), std::string(kBridgeWorld));
  if (!token || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

std::optional<nlohmann::json> Harness::raw_invoke(const std::string& label, const std::string& message) {
  auto token = invoke_token(label);
  if (!token) return std::nullopt;
  return eval(label, vorn::testing::raw_invoke_body(*token, message));
}

} // namespace vorn::shell::testing
