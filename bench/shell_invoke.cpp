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
// does the least an invoke must. The throughput rows also report the processor
// time each call costs on the main threads of the host process and of the page's
// web process, the two ends of the pipeline that bounds it. Goals: single-call median at most 1.1x the bare
// handler's; with 100 in flight at least 0.9x its throughput.
//
// Needs a display. Run it on a private Xvfb display and D-Bus session:
//   tests/support/with-display.sh build/bench/bench_shell_invoke

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <unistd.h>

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
  // Processor time of the last run, in nanoseconds: this process's main thread,
  // and every web process's (only the running side's page is busy).
  std::uint64_t host_cpu_ns = 0;
  std::uint64_t web_cpu_ns = 0;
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
        // A fixed answer text, as the bare handler's, and as the application's
        // command bridge answers: it writes its results itself.
        (void)call.reply.ok_text("{\"pong\":true}");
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

// The time on a processor of a process's main thread, from the scheduler's
// statistics (nanoseconds, unlike the clock ticks of /proc/PID/stat). The main
// threads do the work of a call: the page's scripts, the handlers; the message
// threads beside them spin while they wait, so they would count waiting.
std::uint64_t cpu_ns(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/schedstat");
  std::uint64_t ns = 0;
  return stat >> ns ? ns : 0;
}

// Every web process this one started.
std::uint64_t web_processes_cpu_ns() {
  const std::string self = std::to_string(getpid());
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces, so read from its closing parenthesis.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) != 0) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    if (rest >> state >> parent && parent == self) total += cpu_ns(pid);
  }
  return total;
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
  const std::string self = std::to_string(getpid());
  const std::uint64_t host_before = cpu_ns(self), web_before = web_processes_cpu_ns();
  webkit_web_view_call_async_javascript_function(side.view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 side.world, nullptr, nullptr, on_done, &result);
  const bool finished = pump_until([&] { return result.done; });
  side.host_cpu_ns = cpu_ns(self) - host_before;
  side.web_cpu_ns = web_processes_cpu_ns() - web_before;
  return finished && !result.failed && side.arrivals.size() == static_cast<std::size_t>(calls);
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
  std::vector<double> ours_host, ours_web, bare_host, bare_web;  // microseconds per call
  const auto per_call_us = [](std::uint64_t ns) { return static_cast<double>(ns) / 1000.0 / kThroughputCalls; };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      if (!run_calls(b.ours, kThroughputCalls, in_flight) || !run_calls(b.bare, kThroughputCalls, in_flight)) {
        state.SkipWithError("a page did not finish its calls");
        return;
      }
      ours.push_back(calls_per_second(b.ours.arrivals));
      bare.push_back(calls_per_second(b.bare.arrivals));
      ratios.push_back(ours.back() / bare.back());
      ours_host.push_back(per_call_us(b.ours.host_cpu_ns));
      ours_web.push_back(per_call_us(b.ours.web_cpu_ns));
      bare_host.push_back(per_call_us(b.bare.host_cpu_ns));
      bare_web.push_back(per_call_us(b.bare.web_cpu_ns));
    }
  }
  state.counters["ours_per_s"] = quantile(ours, 0.5);
  state.counters["bare_per_s"] = quantile(bare, 0.5);
  state.counters["vs_bare"] = quantile(ratios, 0.5);
  state.counters["ours_host_cpu_us"] = quantile(ours_host, 0.5);
  state.counters["ours_web_cpu_us"] = quantile(ours_web, 0.5);
  state.counters["bare_host_cpu_us"] = quantile(bare_host, 0.5);
  state.counters["bare_web_cpu_us"] = quantile(bare_web, 0.5);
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
