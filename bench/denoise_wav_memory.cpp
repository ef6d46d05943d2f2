// Peak memory of vorn-denoise-wav against the length of its input: the tool
// streams, so its peak resident set must not grow with the file (the goal is
// under 40 MB for a one-hour file with the built-in-size model).
//
// Each run writes a 48 kHz 16-bit noise file of the given length, runs the
// tool on it once in a child process and reports the child's peak resident
// set (getrusage of that child) in MB and its wall time. Arguments: the model
// (0 the tiny test model, 1 the built-in size) and the length in seconds.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorn/denoise_tools/test_model.h"
#include "vorn/denoise_tools/wav.h"

namespace {

namespace denoise = vorn::denoise;

constexpr std::uint32_t kRate = 48000;

bool write_noise(const std::filesystem::path& path, std::uint64_t seconds) {
  const std::uint64_t samples = seconds * kRate;
  auto writer = denoise::tools::WavWriter::create(
      path, {kRate, 1, denoise::tools::WavSampleFormat::pcm16}, samples);
  if (!writer) return false;
  std::vector<float> block(kRate);
  std::uint32_t noise = 7;
  for (std::uint64_t done = 0; done < samples; done += block.size()) {
    for (auto& v : block) {
      noise = noise * 1664525u + 1013904223u;
      v = 0.2f * (static_cast<float>(noise >> 8) / static_cast<float>(1u << 24) - 0.5f);
    }
    if (!writer->write(block)) return false;
  }
  return writer->commit().has_value();
}

void BM_DenoiseWavPeakMemory(benchmark::State& state) {
  const bool builtin = state.range(0) == 1;
  const auto seconds = static_cast<std::uint64_t>(state.range(1));
  std::string dir_template = (std::filesystem::temp_directory_path() / "vorn-wav-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  const std::filesystem::path dir = dir_template;
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_dir{dir};
  const auto options = builtin ? denoise::test::builtin_size_options()
                               : denoise::test::TestModelOptions{};
  if (!denoise::test::write_test_model(denoise::test::make_test_model(options), dir, "model") ||
      !write_noise(dir / "in.wav", seconds)) {
    state.SkipWithError("cannot write the model or the input");
    return;
  }
  const std::vector<std::string> argv = {VORN_DENOISE_WAV_TOOL,
                                         "--weights",
                                         (dir / "model.vexilor").string(),
                                         "--sidecar",
                                         (dir / "model.json").string(),
                                         (dir / "in.wav").string(),
                                         (dir / "out.wav").string()};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  double peak_mb = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    posix_spawn_file_actions_t quiet;  // the tool's summary line would cut into the table
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int failed = posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (failed != 0) {
      state.SkipWithError("cannot start vorn-denoise-wav");
      return;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("vorn-denoise-wav failed");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  }
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["audio_seconds"] = static_cast<double>(seconds);
  state.SetLabel(builtin ? "built-in-size model" : "tiny model");
}

} // namespace

BENCHMARK(BM_DenoiseWavPeakMemory)
    ->Args({0, 60})
    ->Args({0, 600})
    ->Args({0, 3600})
    ->Args({1, 60})
    ->Args({1, 600})
    ->Args({1, 3600})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
