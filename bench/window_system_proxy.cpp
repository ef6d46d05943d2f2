// Throughput and wake-up latency of the event-loop proxy.
//
// Needs a display: the benchmark creates its own event loop (GTK) on the main
// thread and runs the benchmarks on a worker thread that sends through the
// proxy. Run it under Xvfb, for example:
//   tests/support/with-display.sh build/bench/bench_window_system_proxy
// Goals: at least 100,000 events per second through the proxy (median of eleven
// rounds, each round's rate reported), and a median and p99 of less than 1 ms
// from the send to the delivery in a loop that was asleep in Wait.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "vorn/window_system/event_loop.h"

namespace {

using vorn::window_system::EventLoopProxy;
using Clock = std::chrono::steady_clock;

std::optional<EventLoopProxy> proxy;
std::atomic<std::uint64_t> delivered{0};
std::atomic<std::int64_t> last_delivery_ns{0};

struct Stamp {
  Clock::time_point sent;
};
struct Done {};

void wait_for(std::uint64_t count) {
  while (delivered.load(std::memory_order_acquire) < count) std::this_thread::yield();
}

void BM_ProxyThroughput(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    const std::uint64_t target = delivered.load() + batch;
    for (std::uint64_t i = 0; i < batch; ++i) (void)proxy->send_user_event(i);
    wait_for(target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_ProxyThroughput)->Arg(1000)->UseRealTime()->Repetitions(11);

void BM_ProxyWakeLatency(benchmark::State& state) {
  std::vector<double> latencies_us;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the loop fall asleep
    const std::uint64_t target = delivered.load() + 1;
    const auto sent = Clock::now();
    (void)proxy->send_user_event(Stamp{sent});
    wait_for(target);
    const auto latency = std::chrono::nanoseconds(last_delivery_ns.load()) - sent.time_since_epoch();
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
    latencies_us.push_back(std::chrono::duration<double, std::micro>(latency).count());
  }
  // The mean hides the tail a sleeping loop is about: report the order statistics.
  std::sort(latencies_us.begin(), latencies_us.end());
  const auto at = [&](double q) {
    return latencies_us[static_cast<std::size_t>(q * static_cast<double>(latencies_us.size() - 1))];
  };
  if (!latencies_us.empty()) {
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
  }
}
BENCHMARK(BM_ProxyWakeLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  namespace ws = vorn::window_system;
  benchmark::Initialize(&argc, argv);
  ws::EventLoop loop = ws::create_event_loop();
  proxy = loop.create_proxy();
  std::thread runner([] {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    (void)proxy->send_user_event(Done{});
  });
  runner.detach();
  ws::run_event_loop(std::move(loop), [](ws::LoopEvent event, const ws::EventLoopWindowTarget&,
                                         ws::LoopMode& mode) {
    mode = ws::loop_mode::Wait{};
    auto* user = std::get_if<ws::loop_event::UserEvent>(&event);
    if (user == nullptr) return;
    if (user->payload.holds<Done>()) {
      mode = ws::loop_mode::Exit{0};
      return;
    }
    last_delivery_ns.store(Clock::now().time_since_epoch().count());
    delivered.fetch_add(1, std::memory_order_release);
  });
}
