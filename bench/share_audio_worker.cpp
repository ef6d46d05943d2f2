// The desktop-audio worker of a screen share with sound, capturing every
// playing application ("desktop") of 1 and of 32 players of a tone, as a
// percentage of one core (goal: under 2 %), on a private headless PulseAudio
// that hands audio over as a user's does (shared memory), and on one that
// copies it through the socket as the tests' does (the second argument, 0).
//
// Each round measures, one after the other over the same window and once the
// sound flows: our worker thread alone and our whole process (it also holds
// the consumer that takes a frame every 10 ms); then the anchors, `parec`
// processes recording the way we do, one per playing stream
// (`--monitor-stream`, 48 kHz stereo float, 10 ms fragments), summed; and one
// `parec` of the sink's whole monitor. Times are the scheduler's own
// (schedstat), not tick samples. `load1` is /proc/loadavg at the start.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "media/linux_share_audio/desktop_audio.h"
#include "sound_server.h"

namespace {

using namespace std::chrono_literals;
using vorn::testing::Player;
using vorn::testing::PulseTransport;
using vorn::testing::SoundServer;

constexpr auto kSettle = 1s;  // after the sound flows, before the window
constexpr auto kWindow = 3s;
constexpr const char* kWorkerThread = "vorn-linux-shar";  // the kernel keeps 15 bytes of a thread name

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Time on a processor of one task (a thread), from its schedstat; 0 when gone.
double task_cpu_seconds(const std::filesystem::path& task) {
  return static_cast<double>(std::strtoull(first_line(task / "schedstat").c_str(), nullptr, 10)) / 1e9;
}

// Of every thread of a process.
double process_cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    total += task_cpu_seconds(task.path());
  }
  return total;
}

std::filesystem::path worker_task() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (first_line(task.path() / "comm") == kWorkerThread) return task.path();
  }
  return {};
}

double load_average() { return std::strtod(first_line("/proc/loadavg").c_str(), nullptr); }

std::vector<std::unique_ptr<Player>> start_players(const SoundServer& server, int count) {
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < count; ++i) {
    players.push_back(std::make_unique<Player>(server, "Tone " + std::to_string(i), "tone" + std::to_string(i)));
  }
  (void)vorn::testing::eventually([&] { return static_cast<int>(SoundServer::sink_inputs().size()) >= count; }, 15s);
  return players;
}

struct Percent {
  double worker = 0;
  double process = 0;
};

// Our capture of "desktop", measured once the mixed sound is not silent.
std::optional<Percent> measure_worker(std::string& error) {
  auto handle = vorn::linux_share_audio::start_desktop_audio("desktop");
  if (!handle) {
    error = handle.error();
    return std::nullopt;
  }
  struct Stop {
    vorn::linux_share_audio::DesktopAudioHandle& handle;
    ~Stop() {
      handle.request_stop();
      (void)vorn::testing::eventually([] { return !vorn::linux_share_audio::desktop_audio_capture_running(); }, 5s);
    }
  } stop{*handle};
  if (handle->start_result.wait_for(4s) != std::future_status::ready || !handle->start_result.get()) {
    error = "the capture did not start";
    return std::nullopt;
  }
  // The consumer's side, as a publisher runs it: a frame every 10 ms.
  auto consume_for = [&](auto duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
      while (handle->frames.try_receive()) {
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handle->shared->level.load() <= 0.0F && std::chrono::steady_clock::now() < deadline) consume_for(10ms);
  if (handle->shared->level.load() <= 0.0F) {
    error = "no sound was captured";
    return std::nullopt;
  }
  consume_for(kSettle);
  const auto task = worker_task();
  const double worker_before = task_cpu_seconds(task);
  const double process_before = own_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  consume_for(kWindow);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return Percent{100.0 * (task_cpu_seconds(task) - worker_before) / wall,
                 100.0 * (own_cpu_seconds() - process_before) / wall};
}

// `parec` processes started together, their summed processor time over the
// window once they have settled.
double measure_parecs(const std::vector<std::vector<std::string>>& commands) {
  std::vector<pid_t> pids;
  for (const auto& arguments : commands) {
    std::string command = "exec";
    for (const auto& argument : arguments) command += " '" + argument + "'";
    pids.push_back(vorn::testing::spawn_process({"sh", "-c", command + " >/dev/null 2>&1"}));
    std::this_thread::sleep_for(20ms);  // one at a time, as the players were
  }
  std::this_thread::sleep_for(kSettle);
  auto total = [&] {
    double sum = 0;
    for (const pid_t pid : pids) sum += process_cpu_seconds(pid);
    return sum;
  };
  const double before = total();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const double used = total() - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (pid_t& pid : pids) vorn::testing::stop_process(pid);
  return 100.0 * used / wall;
}

std::vector<std::string> parec(std::vector<std::string> extra) {
  std::vector<std::string> command = {"parec", "--device=test_sink.monitor", "--raw", "--format=float32le",
                                      "--rate=48000", "--channels=2", "--latency=3840"};
  command.insert(command.end(), extra.begin(), extra.end());
  return command;
}

void BM_WorkerCpu(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const auto transport = state.range(1) != 0 ? PulseTransport::shared_memory : PulseTransport::copied;
  SoundServer server(transport);
  auto players = start_players(server, streams);
  std::vector<std::vector<std::string>> per_stream;
  for (const auto& input : SoundServer::sink_inputs()) {
    per_stream.push_back(parec({"--monitor-stream=" + std::to_string(input.index)}));
  }
  state.counters["load1"] = load_average();
  Percent ours;
  double worst = 0;
  double anchor_streams = 0;
  double anchor_monitor = 0;
  for (auto _ : state) {
    std::string error;
    const auto measured = measure_worker(error);
    if (!measured) {
      state.SkipWithError(error.c_str());
      return;
    }
    ours.worker += measured->worker;
    ours.process += measured->process;
    worst = std::max(worst, measured->worker);
    anchor_streams += measure_parecs(per_stream);
    anchor_monitor += measure_parecs({parec({})});
    if (!SoundServer::ok()) {
      state.SkipWithError("the sound server stopped");
      return;
    }
  }
  const auto average = benchmark::Counter::kAvgIterations;
  state.counters["streams"] = streams;
  state.counters["worker_pct"] = benchmark::Counter(ours.worker, average);
  state.counters["worker_max_pct"] = worst;
  state.counters["process_pct"] = benchmark::Counter(ours.process, average);
  state.counters["parec_per_stream_pct"] = benchmark::Counter(anchor_streams, average);
  state.counters["parec_monitor_pct"] = benchmark::Counter(anchor_monitor, average);
}
BENCHMARK(BM_WorkerCpu)
    ->ArgNames({"streams", "shm"})
    ->ArgsProduct({{1, 32}, {1, 0}})
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
