// Invoke round trip page -> host -> page through the window shell, measured in the page
// with performance.now(). WebKit coarsens that clock (about 1 ms steps), so the page times
// batches of kBatch sequential calls and takes each batch's mean as one sample; median and
// p99 of the samples, and the overall mean, are reported in milliseconds as counters
// (goal: median at most 0.2 ms).
//
// Needs a display. Run it on a private Xvfb display and D-Bus session:
//   tests/support/with-display.sh build-<name>/bench/bench_shell_invoke

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "vorn/shell/app.h"
#include "vorn/shell/ipc.h"

namespace {

constexpr int kBatches = 200;
constexpr int kBatch = 20;
constexpr int kWaitMs = 20000;

constexpr std::string_view kPage =
    "<!doctype html><html><body><script>"
    "window.addEventListener('load', () => __VORN__.core.invoke('loaded', {}));"
    "</script></body></html>";

struct Bench {
  std::optional<vorn::shell::App> app;
  bool loaded = false;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

bool pump_until(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Blocks until a source is ready; WebKit's replies and the page's messages wake it.
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

bool start() {
  auto& b = bench();
  if (b.app) return b.loaded;
  vorn::shell::AppBuilder builder;
  builder
      .assets([](const vorn::shell::AssetRequest&) {
        return vorn::shell::AssetResponse{200, {{"Content-Type", "text/html"}},
                                          std::vector<std::uint8_t>(kPage.begin(), kPage.end())};
      })
      .invoke_handler([](vorn::shell::CommandCall call) {
        if (call.request.command == "loaded") bench().loaded = true;
        (void)call.reply.ok(nlohmann::json{{"pong", true}});
        return true;
      });
  auto built = builder.build();
  if (!built) return false;
  b.app.emplace(std::move(*built));
  vorn::shell::WindowConfig config;
  config.url = "index.html";
  if (!b.app->create_window(config)) return false;
  return pump_until([&] { return b.loaded; });
}

struct EvalResult {
  bool done = false;
  nlohmann::json value;
};

void on_done(GObject* object, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<EvalResult*>(data);
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
  if (value != nullptr) {
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) out->value = nlohmann::json::parse(json);
    g_free(json);
    g_object_unref(value);
  }
  out->done = true;
}

// Runs `call` (an expression awaiting one round trip) in batches in the given world.
void measure(benchmark::State& state, const std::string& call, const char* world) {
  if (!start()) {
    state.SkipWithError("the shell did not start (no display?)");
    return;
  }
  WebKitWebView* view = bench().app->webview("main")->native();
  const std::string body = "const batches = " + std::to_string(kBatches) + ", size = " + std::to_string(kBatch) +
                           ";\nconst one = (i) => " + call + R"JS(;
    const samples = new Array(batches);
    const start = performance.now();
    for (let b = 0; b < batches; b++) {
      const t0 = performance.now();
      for (let i = 0; i < size; i++) await one(i);
      samples[b] = (performance.now() - t0) / size;
    }
    const mean = (performance.now() - start) / (batches * size);
    samples.sort((a, b) => a - b);
    return { median: samples[Math.floor(batches / 2)], p99: samples[Math.floor(batches * 0.99)], mean };
  )JS";
  nlohmann::json last;
  for (auto _ : state) {
    EvalResult result;
    auto t0 = std::chrono::steady_clock::now();
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   world, nullptr, nullptr, on_done, &result);
    if (!pump_until([&] { return result.done; }) || result.value.is_null()) {
      state.SkipWithError("the page did not finish its calls");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    last = result.value;
  }
  state.counters["calls"] = kBatches * kBatch;
  state.counters["mean_ms"] = last.value("mean", 0.0);
  state.counters["median_ms"] = last.value("median", 0.0);
  state.counters["p99_ms"] = last.value("p99", 0.0);
}

// The page API: main world -> bridge world -> host -> bridge -> main world.
void BM_InvokeRoundTrip(benchmark::State& state) {
  measure(state, "__VORN__.core.invoke('ping', { i })", nullptr);
}
BENCHMARK(BM_InvokeRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// For comparison: the engine's message path alone, posted straight from the bridge world.
void BM_BridgeOnlyRoundTrip(benchmark::State& state) {
  measure(state, "window.webkit.messageHandlers.vornIpc.postMessage('{\"cmd\":\"ping\",\"payload\":{}}')",
          "vorn-bridge");
}
BENCHMARK(BM_BridgeOnlyRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::_Exit(0);
}
