// Invoke through the window shell beside a bare WebKitGTK message handler that
// answers at once, in one run and in alternating rounds.
//
// - Single calls: the page awaits one call after another; the host stamps each
//   arrival with its own clock, so every interval between two arrivals is one
//   whole round trip (host -> page -> host), measured call by call (the page's
//   performance.now() is too coarse for that). Median and p99 over all calls.
// - Throughput: the page keeps 1, 10 or 100 calls in flight until a fixed number
//   have been answered; calls per second from the host's first to last arrival.
//
// Both pages serialise their arguments and parse the answer, so the bare side
// does the least an invoke must. Goals: single-call median at most 1.1x the bare
// handler's; with 100 in flight at least 0.9x its throughput.
//
// Needs a display. Run it on a private Xvfb display and D-Bus session:
//   tests/support/with-display.sh build/bench/bench_shell_invoke

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "vorn/shell/app.h"
#include "vorn/shell/ipc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Many short rounds, alternating the sides, so that the load of a shared machine
// falls on both alike; the ratios are medians over rounds.
constexpr int kRounds = 15;
constexpr int kSingleCalls = 400;
constexpr int kThroughputCalls = 1200;
constexpr int kWarmUpCalls = 2000;
constexpr int kWaitMs = 60000;

constexpr std::string_view kOursPage =
    "<!doctype html><html><body><script>"
    "window.addEventListener('load', () => __VORN__.core.invoke('loaded', {}));"
    "</script></body></html>";

constexpr std::string_view kBarePage = "<!doctype html><html><body></body></html>";

struct Side {
  WebKitWebView* view = nullptr;
  const char* world = nullptr;
  std::string one_call;  // JS expression: one awaited call with argument i
  std::vector<Clock::time_point> arrivals;
};

struct Bench {
  std::optional<vorn::shell::App> app;
  bool loaded = false;
  bool bare_loaded = false;
  Side ours;
  Side bare;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

bool pump_until(const std::function<bool()>& done) {
  auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    // Blocks until a source is ready; WebKit's replies and the page's messages wake it.
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// The bare handler: stamps the arrival, reads the message as any handler must, and
// answers a fixed text at once.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  bench().bare.arrivals.push_back(Clock::now());
  char* text = jsc_value_to_string(value);
  benchmark::DoNotOptimize(text);
  g_free(text);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"value\":{\"pong\":true}}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_bare_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) bench().bare_loaded = true;
}

bool start() {
  auto& b = bench();
  if (b.app) return b.loaded && b.bare_loaded;
  vorn::shell::AppBuilder builder;
  builder
      .assets([](const vorn::shell::AssetRequest&) {
        return vorn::shell::AssetResponse{200, {{"Content-Type", "text/html"}},
                                          std::vector<std::uint8_t>(kOursPage.begin(), kOursPage.end())};
      })
      .invoke_handler([](vorn::shell::CommandCall call) {
        if (call.request.command == "loaded") bench().loaded = true;
        else bench().ours.arrivals.push_back(Clock::now());
        (void)call.reply.ok(nlohmann::json{{"pong", true}});
        return true;
      });
  auto built = builder.build();
  if (!built) return false;
  b.app.emplace(std::move(*built));
  vorn::shell::WindowConfig config;
  config.url = "index.html";
  if (!b.app->create_window(config)) return false;
  b.ours.view = b.app->webview("main")->native();
  b.ours.one_call = "__VORN__.core.invoke('ping', { i })";

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_bare_load), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), std::string(kBarePage).c_str(), "http://localhost/");
  b.bare.view = WEBKIT_WEB_VIEW(view);
  b.bare.one_call =
      "window.webkit.messageHandlers.bare.postMessage(JSON.stringify({ cmd: 'ping', payload: { i } }))"
      ".then((text) => JSON.parse(text).value)";
  return pump_until([&] { return b.loaded && b.bare_loaded; });
}

struct EvalResult {
  bool done = false;
  bool failed = false;
};

void on_done(GObject* object, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<EvalResult*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    out->failed = true;
    g_error_free(error);
  }
  out->done = true;
}

// Runs `calls` calls with `in_flight` of them outstanding at any time; the
// arrivals land in side.arrivals.
bool run_calls(Side& side, int calls, int in_flight) {
  side.arrivals.clear();
  side.arrivals.reserve(static_cast<std::size_t>(calls));
  const std::string body = "const total = " + std::to_string(calls) + ", lanes = " + std::to_string(in_flight) +
                           ";\nconst one = (i) => " + side.one_call + R"JS(;
    let next = 0;
    const lane = async () => { while (next < total) await one(next++); };
    await Promise.all(Array.from({ length: lanes }, lane));
    return true;
  )JS";
  EvalResult result;
  webkit_web_view_call_async_javascript_function(side.view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 side.world, nullptr, nullptr, on_done, &result);
  return pump_until([&] { return result.done; }) && !result.failed &&
         side.arrivals.size() == static_cast<std::size_t>(calls);
}

std::vector<double> intervals_us(const std::vector<Clock::time_point>& arrivals) {
  std::vector<double> out;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    out.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  }
  return out;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

double calls_per_second(const std::vector<Clock::time_point>& arrivals) {
  const double seconds = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
  return seconds > 0 ? static_cast<double>(arrivals.size() - 1) / seconds : 0;
}

// Both pages' scripts are compiled by the engine's optimising tiers before any round counts.
bool warm_up() {
  static bool warm = false;
  if (warm) return true;
  auto& b = bench();
  warm = run_calls(b.ours, kWarmUpCalls, 10) && run_calls(b.bare, kWarmUpCalls, 10);
  return warm;
}

void BM_SingleCallRoundTrip(benchmark::State& state) {
  if (!start() || !warm_up()) {
    state.SkipWithError("the shell did not start (no display?)");
    return;
  }
  auto& b = bench();
  std::vector<double> ours, bare, ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      if (!run_calls(b.ours, kSingleCalls, 1) || !run_calls(b.bare, kSingleCalls, 1)) {
        state.SkipWithError("a page did not finish its calls");
        return;
      }
      const auto o = intervals_us(b.ours.arrivals);
      const auto r = intervals_us(b.bare.arrivals);
      ratios.push_back(quantile(o, 0.5) / quantile(r, 0.5));
      ours.insert(ours.end(), o.begin(), o.end());
      bare.insert(bare.end(), r.begin(), r.end());
    }
  }
  state.counters["ours_median_us"] = quantile(ours, 0.5);
  state.counters["ours_p99_us"] = quantile(ours, 0.99);
  state.counters["bare_median_us"] = quantile(bare, 0.5);
  state.counters["bare_p99_us"] = quantile(bare, 0.99);
  state.counters["median_vs_bare"] = quantile(ratios, 0.5);
}
BENCHMARK(BM_SingleCallRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Throughput(benchmark::State& state) {
  if (!start() || !warm_up()) {
    state.SkipWithError("the shell did not start (no display?)");
    return;
  }
  auto& b = bench();
  const int in_flight = static_cast<int>(state.range(0));
  std::vector<double> ours, bare, ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      if (!run_calls(b.ours, kThroughputCalls, in_flight) || !run_calls(b.bare, kThroughputCalls, in_flight)) {
        state.SkipWithError("a page did not finish its calls");
        return;
      }
      ours.push_back(calls_per_second(b.ours.arrivals));
      bare.push_back(calls_per_second(b.bare.arrivals));
      ratios.push_back(ours.back() / bare.back());
    }
  }
  state.counters["ours_per_s"] = quantile(ours, 0.5);
  state.counters["bare_per_s"] = quantile(bare, 0.5);
  state.counters["vs_bare"] = quantile(ratios, 0.5);
}
BENCHMARK(BM_Throughput)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  // Keep WebKit's files out of the user's directories.
  char pattern[] = "/tmp/vorn-shell-bench-XXXXXX";
  const char* root = mkdtemp(pattern);
  if (root == nullptr) return 2;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    std::string dir = std::string(root) + "/" + name;
    std::filesystem::create_directories(dir);
    setenv(name, dir.c_str(), 1);
  }
  gtk_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::_Exit(0);
}
