// Time per 10 ms hop of the denoise engine on a model of the shipped size
// (about 7 M 8-bit weights, generated with random weights), reported as the
// median and the 99th percentile in microseconds. The hop must stay far
// below its 10 ms budget; the goals are 0.5 ms with the int8 kernel and 3 ms
// with the portable float kernel.
//
// Each benchmark iteration is one hop, timed by hand so that the percentiles
// come from single hops. The whole hop runs on the kernels the processor
// picks (argument 0: the int8 product on AVX-512 VNNI or AVX2), on the
// portable kernels (argument 1) and capped at AVX2 (argument 2); the cap
// holds for the whole engine's life. The dense layers and the encoder
// convolutions are also timed alone on each kernel form.
//
// BM_HopAgainstOnnxRuntime sets the hop beside ONNX Runtime running the same
// network with the same weights at its best (see
// bench/onnx_reference/make_bench_model.py), one thread each, in alternating
// rounds of one run; it reports the median of the per-round ratios. It needs
// VORN_ORT_NODE_MODULES (a node_modules folder holding onnxruntime-node),
// node and /usr/bin/python3 with python3-onnx; without them it is skipped
// with a message. ONNX Runtime is timed through its JavaScript binding, whose
// own cost per run (a pass-through graph with the same inputs and outputs) is
// reported and taken off for the "without binding" ratios; the goal is a hop
// at most 0.67 times ONNX Runtime's frame on those.

#include <immintrin.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorn/denoise/backend_native/cpu_features.h"
#include "vorn/denoise/backend_native/freq_conv_simd.h"
#include "vorn/denoise/backend_native/linear.h"
#include "vorn/denoise/backend_native/matvec_nbits_f32_simd.h"
#include "vorn/denoise/backend_native/network.h"
#include "vorn/denoise/backend_native/weight_file.h"
#include "vorn/denoise/engine.h"
#include "vorn/denoise_tools/test_model.h"

namespace {

namespace denoise = vorn::denoise;

constexpr std::size_t kHop = denoise::kHopLength;
constexpr std::size_t kSignalHops = 500;  // 5 s of signal, looped
constexpr std::size_t kWarmupHops = 20;

const denoise::test::TestModel& builtin_model() {
  static const denoise::test::TestModel model =
      denoise::test::make_test_model(denoise::test::builtin_size_options());
  return model;
}

// Speech-like test signal: a gliding harmonic tone under white noise.
std::vector<float> test_signal() {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.03f);
  std::vector<float> x(kSignalHops * kHop);
  double phase = 0.0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double f0 = 140.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * static_cast<double>(n) / 48000.0);
    phase += 2.0 * M_PI * f0 / 48000.0;
    double voice = 0.0;
    for (int h = 1; h <= 8; ++h) voice += std::sin(h * phase) / h;
    x[n] = static_cast<float>(0.1 * voice) + noise(rng);
  }
  return x;
}

double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

const char* level_name(denoise::CpuLevel level) {
  switch (level) {
    case denoise::CpuLevel::portable:
      return "float";
    case denoise::CpuLevel::avx2:
      return "avx2-int8";
    case denoise::CpuLevel::avx512_vnni:
      return "avx512-vnni-int8";
  }
  return "?";
}

// Reads `size` bytes (a multiple of 32) front to back, 128 bytes a step, as
// fast as the core streams them; the answer only keeps the loads alive.
[[gnu::target("avx2")]] std::uint64_t stream_read(const std::uint8_t* data, std::size_t size) {
  __m256i a = _mm256_setzero_si256();
  __m256i b = _mm256_setzero_si256();
  __m256i c = _mm256_setzero_si256();
  __m256i d = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 128 <= size; i += 128) {
    a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)));
    b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32)));
    c = _mm256_xor_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 64)));
    d = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 96)));
  }
  for (; i + 32 <= size; i += 32) {
    a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)));
  }
  const __m256i all = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  return static_cast<std::uint64_t>(_mm256_extract_epi64(all, 0) ^ _mm256_extract_epi64(all, 3));
}

// The dense layers of the built-in-size model, loaded as the network loads
// them; an error text when one does not load.
std::variant<std::vector<denoise::Linear>, std::string> dense_layers() {
  auto tensors = denoise::read_weight_file(builtin_model().weights);
  if (!tensors) return tensors.error();
  const denoise::TensorTable table = denoise::build_tensor_table(std::move(tensors).value());
  const denoise::test::TestModelOptions options = denoise::test::builtin_size_options();
  std::vector<std::pair<std::string, std::string>> names = {
      {"w_aux", "b_aux"}, {"w_fuse", "b_fuse"}, {"w_lsnr", "b_lsnr"}, {"w_erb0", "b_erb0"},
      {"w_erb2", "b_erb2"}, {"w_df0", "b_df0"},  {"w_df2", "b_df2"}};
  for (std::uint64_t i = 0; i < options.gru_layers; ++i) {
    names.emplace_back("wih" + std::to_string(i), "bih" + std::to_string(i));
    names.emplace_back("whh" + std::to_string(i), "bhh" + std::to_string(i));
  }
  std::vector<denoise::Linear> layers;
  for (const auto& [w, b] : names) {
    auto layer = denoise::Linear::load(table, w, b);
    if (!layer) return layer.error();
    layers.push_back(std::move(layer).value());
  }
  return layers;
}

// The bytes of weights one pass over the layers reads: codes, scales and
// block sums (the int8 kernel reads the 16-bit code sums in their place).
std::size_t weight_bytes_of(const std::vector<denoise::Linear>& layers, bool int8) {
  std::size_t bytes = 0;
  for (const denoise::Linear& layer : layers) {
    if (const auto* nbits = std::get_if<denoise::NBitsWeights>(&layer.weights)) {
      const std::size_t sums = int8 ? nbits->code_sums.size() * sizeof(std::int16_t)
                                    : nbits->block_sums.size() * sizeof(float);
      bytes += nbits->codes.size() + nbits->scales.size() * sizeof(float) + sums;
    } else {
      bytes += std::get<denoise::FloatWeights>(layer.weights).data.size() * sizeof(float);
    }
  }
  return bytes;
}

// The machine's limits beside a rate of weights: a plain streaming read of
// `bytes` repeated `rounds` times (the median), as the weights are read hop
// after hop, and one of a buffer far larger than the caches (main memory).
void report_read_rates(benchmark::State& state, std::size_t bytes, std::size_t rounds) {
  if (!__builtin_cpu_supports("avx2")) return;  // the read is written for AVX2
  std::vector<std::uint8_t> same_size(bytes, 1);
  std::vector<std::uint8_t> large(std::size_t{256} << 20, 1);
  const auto time_read = [](const std::vector<std::uint8_t>& buffer) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(stream_read(buffer.data(), buffer.size()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  (void)time_read(same_size);
  std::vector<double> same_size_seconds;
  for (std::size_t i = 0; i < std::max<std::size_t>(rounds, 1); ++i) same_size_seconds.push_back(time_read(same_size));
  std::vector<double> large_seconds;
  for (int i = 0; i < 5; ++i) large_seconds.push_back(time_read(large));
  state.counters["stream_read_GB_per_s"] =
      static_cast<double>(bytes) / (percentile(same_size_seconds, 0.5) * 1e9);
  state.counters["memory_read_GB_per_s"] =
      static_cast<double>(large.size()) / (percentile(large_seconds, 0.5) * 1e9);
}

void BM_DenoiseHop(benchmark::State& state) {
  constexpr denoise::CpuLevel kCaps[] = {denoise::CpuLevel::avx512_vnni,
                                         denoise::CpuLevel::portable, denoise::CpuLevel::avx2};
  const denoise::ScopedCpuFeatureOverride override_kernels(kCaps[state.range(0)]);
  auto network = denoise::load_denoise_model(builtin_model().weights, builtin_model().sidecar);
  if (!network) {
    state.SkipWithError(network.error().c_str());
    return;
  }
  auto engine = denoise::DenoiseEngine::create(
      {}, std::make_unique<denoise::DenoiseNetwork>(std::move(network).value()));
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const std::vector<float> signal = test_signal();
  std::vector<float> hop(kHop);
  std::size_t next = 0;
  auto feed = [&] {
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(next * kHop), kHop, hop.begin());
    next = (next + 1) % kSignalHops;
    return engine.value().process_hop(hop, {});
  };
  for (std::size_t i = 0; i < kWarmupHops; ++i) (void)feed();

  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = feed();
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ok);
    const double seconds = std::chrono::duration<double>(stop - start).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  const double median_us = percentile(micros, 0.5);
  state.counters["median_us"] = median_us;
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["fallback_hops"] = static_cast<double>(engine.value().fallback_hops());
  // The hop's rate of dense weights (every hop reads them all once) beside
  // the machine's streaming reads.
  auto loaded = dense_layers();
  if (const auto* layers = std::get_if<std::vector<denoise::Linear>>(&loaded)) {
    const std::size_t bytes = weight_bytes_of(*layers, denoise::cpu_level() != denoise::CpuLevel::portable);
    state.counters["weight_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["hop_weights_GB_per_s"] = static_cast<double>(bytes) / (median_us * 1e3);
    report_read_rates(state, bytes, std::min<std::size_t>(micros.size(), 2'000));
  }
  state.SetLabel(level_name(denoise::cpu_level()));
}

// The dense layers of one hop alone (about 7 M weights, the bulk of a hop),
// on a chosen kernel: 0 the int8 kernel at the processor's level, 1 the float
// kernel's plain loop in its AVX2 build, 2 the plain loop's portable baseline
// build, 3 and 4 the same two builds of the vectorised form (the one the float
// kernel runs), 5 the int8 kernel capped at AVX2, 6 the int8 kernel's AVX-512
// VNNI build (skipped, saying so, where the processor has no VNNI), 7 the
// int8 kernel capped at AVX2 reading the weights row by row instead of its
// one stream per pass of four rows. This is how the portable kernel is
// measured on a processor that has AVX2. Beside the time: the bytes
// of weights a pass reads and their rate, a streaming read of as many bytes
// (as often as the layers ran) and one from main memory.
void BM_DenseLayersPerHop(benchmark::State& state) {
  const auto kernel = state.range(0);
  if (kernel == 6 && !denoise::has_avx512_vnni()) {
    state.SkipWithError(
        "skipped: the processor has no AVX-512 VNNI, so its int8 build cannot run here "
        "(bench/denoise_int8_loops.sh estimates its inner loop on a VNNI processor's model)");
    return;
  }
  const bool int8 = kernel == 0 || kernel >= 5;
  std::optional<denoise::ScopedCpuFeatureOverride> cap;
  if (kernel == 5 || kernel == 7) cap.emplace(denoise::CpuLevel::avx2);
  if ((int8 || kernel % 2 == 1) && !denoise::has_avx2_fma()) {
    state.SkipWithError("the processor has no AVX2 and FMA");
    return;
  }
  auto loaded = dense_layers();
  if (const auto* error = std::get_if<std::string>(&loaded)) {
    state.SkipWithError(error->c_str());
    return;
  }
  std::vector<denoise::Linear> layers = std::move(std::get<std::vector<denoise::Linear>>(loaded));
  for (denoise::Linear& layer : layers) {
    auto* nbits = std::get_if<denoise::NBitsWeights>(&layer.weights);
    if (nbits == nullptr || kernel != 7) continue;
    nbits->pass_layout.clear();
    nbits->pass_layout_of = nullptr;
  }
  std::size_t widest = 0;
  for (const denoise::Linear& layer : layers) widest = std::max({widest, layer.k, layer.n});
  denoise::KernelScratch scratch = denoise::KernelScratch::make((widest + 31) / 32 * 32);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(widest);
  for (auto& v : x) v = dist(rng);
  std::vector<float> y(widest);

  auto run_all = [&] {
    bool ok = true;
    for (const denoise::Linear& layer : layers) {
      const auto* nbits = std::get_if<denoise::NBitsWeights>(&layer.weights);
      const std::span<const float> in(x.data(), layer.k);
      const std::span<float> out(y.data(), layer.n);
      std::copy(layer.bias.begin(), layer.bias.end(), out.begin());
      if (nbits == nullptr) {
        ok = layer.apply(in, out, scratch) && ok;
      } else if (int8) {
        ok = denoise::matvec_nbits_int8(*nbits, in, out, scratch) && ok;
      } else {
        const auto build = kernel % 2 == 1 ? denoise::KernelBuild::avx2 : denoise::KernelBuild::baseline;
        ok = (kernel < 3 ? denoise::matvec_nbits_f32_scalar(*nbits, in, out, scratch, build)
                         : denoise::matvec_nbits_f32_simd(*nbits, in, out, scratch, build)) &&
             ok;
      }
    }
    return ok;
  };
  const std::size_t weight_bytes = weight_bytes_of(layers, int8);
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run_all();
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
    const double seconds = std::chrono::duration<double>(stop - start).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  const double median_us = percentile(micros, 0.5);
  state.counters["median_us"] = median_us;
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["weight_MB"] = static_cast<double>(weight_bytes) / 1e6;
  state.counters["weights_GB_per_s"] = static_cast<double>(weight_bytes) / (median_us * 1e3);
  // After the layers' runs, so they are timed as they run in a hop.
  report_read_rates(state, weight_bytes, micros.size());
  constexpr const char* kLabels[] = {"int8", "float avx2 build", "float portable",
                                     "float simd avx2 build", "float simd portable"};
  if (kernel == 7) {
    state.SetLabel("avx2, row by row");
  } else {
    state.SetLabel(int8 ? level_name(denoise::cpu_level()) : kLabels[kernel]);
  }
}

// The four encoder convolutions of one hop of the shipped-size model (ERB:
// 1 -> 64 over 32 bins, 64 -> 64 with stride 2; DF: 2 -> 64 over 96 bins,
// 64 -> 64 with stride 2): 0 the sweeping form's AVX2 build, 1 its
// baseline build, 2 and 3 the two builds of the register-blocked form (the
// one the convolution kernel runs), 4 its AVX-512 build.
void BM_EncoderConvsPerHop(benchmark::State& state) {
  const auto kernel = state.range(0);
  const bool avx2 = kernel % 2 == 0;
  if (kernel == 4 && !denoise::has_avx512_vnni()) {
    state.SkipWithError("the processor has no AVX-512");
    return;
  }
  if (avx2 && !denoise::has_avx2_fma()) {
    state.SkipWithError("the processor has no AVX2 and FMA");
    return;
  }
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  auto conv = [&](std::size_t cin, std::size_t cout, std::size_t stride) {
    denoise::FreqConv layer;
    layer.cin = cin;
    layer.cout = cout;
    layer.stride = stride;
    layer.weights.resize(cout * cin * 3);
    layer.bias.resize(cout);
    layer.slope.resize(cout);
    for (auto* v : {&layer.weights, &layer.bias, &layer.slope}) {
      for (auto& x : *v) x = value(rng);
    }
    return layer;
  };
  struct Step {
    denoise::FreqConv layer;
    std::size_t bins;
  };
  const Step steps[] = {{conv(1, 64, 1), 32}, {conv(64, 64, 2), 32}, {conv(2, 64, 1), 96},
                        {conv(64, 64, 2), 96}};
  std::vector<float> input(64 * 96);
  for (auto& x : input) x = value(rng);
  std::vector<float> output(64 * 96);
  std::vector<float> scratch(2 * 48 * 64 + 64);
  const auto build = kernel == 4 ? denoise::KernelBuild::avx512
                     : avx2      ? denoise::KernelBuild::avx2
                                 : denoise::KernelBuild::baseline;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (const Step& step : steps) {
      const std::size_t out_bins = (step.bins + step.layer.stride - 1) / step.layer.stride;
      const std::span<const float> in(input.data(), step.layer.cin * step.bins);
      ok = (kernel < 2 ? denoise::freq_conv_sweep(step.layer, in, step.bins, out_bins, output,
                                                 scratch, build)
                       : denoise::freq_conv_simd(step.layer, in, step.bins, out_bins, output,
                                                 scratch, build)) &&
           ok;
    }
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
    const double seconds = std::chrono::duration<double>(stop - start).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  constexpr const char* kLabels[] = {"sweeping avx2 build", "sweeping portable",
                                     "blocked avx2 build", "blocked portable",
                                     "blocked avx512 build"};
  state.SetLabel(kLabels[kernel]);
}


// A child process with its standard input and output on pipes.
class Child {
 public:
  // Starts argv[0] (looked up on PATH) with `extra_env` added to the
  // environment; std::nullopt when it cannot be started.
  static std::optional<Child> start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& extra_env) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0) return std::nullopt;
    if (pipe(from_child) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (failed != 0) {
      close(to_child[1]);
      close(from_child[0]);
      return std::nullopt;
    }
    Child child;
    child.pid_ = pid;
    child.in_ = fdopen(to_child[1], "w");
    child.out_ = fdopen(from_child[0], "r");
    return child;
  }

  Child() = default;
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(in_, other.in_);
    std::swap(out_, other.out_);
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { (void)finish(); }

  bool send(const std::string& line) {
    return std::fputs((line + "\n").c_str(), in_) >= 0 && std::fflush(in_) == 0;
  }
  // The next line without its newline; std::nullopt at the end of output.
  std::optional<std::string> line() {
    std::string text;
    for (int c = std::fgetc(out_); c != EOF; c = std::fgetc(out_)) {
      if (c == '\n') return text;
      text.push_back(static_cast<char>(c));
    }
    if (text.empty()) return std::nullopt;
    return text;
  }
  // Closes its input and waits for it; true when it exited with status 0.
  bool finish() {
    if (pid_ <= 0) return false;
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    in_ = nullptr;
    out_ = nullptr;
    int status = 0;
    const bool waited = waitpid(pid_, &status, 0) == pid_;
    pid_ = 0;
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = 0;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

constexpr std::size_t kRounds = 15;
constexpr std::size_t kFramesPerRound = 300;

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

void BM_HopAgainstOnnxRuntime(benchmark::State& state) {
  const char* modules = std::getenv("VORN_ORT_NODE_MODULES");
  if (modules == nullptr) {
    state.SkipWithError("set VORN_ORT_NODE_MODULES to a node_modules folder with onnxruntime-node");
    return;
  }
  const std::filesystem::path source = VORN_BENCH_SOURCE_DIR;
  const std::filesystem::path scripts = source / "bench" / "onnx_reference";
  std::string dir_template = (std::filesystem::temp_directory_path() / "vorn-ort-XXXXXX").string();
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
  if (!denoise::test::write_test_model(builtin_model(), dir, "builtin")) {
    state.SkipWithError("cannot write the model");
    return;
  }
  // The same weights as ONNX graphs: the network and the pass-through graph.
  auto maker = Child::start({"/usr/bin/python3", (scripts / "make_bench_model.py").string(),
                             (dir / "net.onnx").string(), "--weights",
                             (dir / "builtin.vexilor").string(), "--sidecar",
                             (dir / "builtin.json").string(), "--empty-graph",
                             (dir / "empty.onnx").string()},
                            {});
  std::optional<std::string> graph = maker ? maker->line() : std::nullopt;
  if (!maker || !maker->finish() || !graph) {
    state.SkipWithError("make_bench_model.py failed (needs /usr/bin/python3 with python3-onnx)");
    return;
  }
  auto peer = Child::start({"node", (scripts / "bench_onnx.js").string(), "--serve",
                            (dir / "net.onnx").string(), (dir / "empty.onnx").string()},
                           {std::string("NODE_PATH=") + modules});
  if (!peer || peer->line() != "ready") {
    state.SkipWithError("bench_onnx.js did not start (node and onnxruntime-node needed)");
    return;
  }

  auto loaded = denoise::load_denoise_model(builtin_model().weights, builtin_model().sidecar);
  auto network = denoise::load_denoise_model(builtin_model().weights, builtin_model().sidecar);
  if (!loaded || !network) {
    state.SkipWithError("the model does not load");
    return;
  }
  auto engine = denoise::DenoiseEngine::create(
      {}, std::make_unique<denoise::DenoiseNetwork>(std::move(loaded).value()));
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const std::vector<float> signal = test_signal();
  std::vector<float> hop(kHop);
  std::size_t next = 0;
  const std::size_t d = network->df_bins();
  denoise::FrameFeatures features = denoise::FrameFeatures::make(d);
  denoise::FrameOutputs outputs = denoise::FrameOutputs::make(d, 0, 0);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (auto* v : {&features.re, &features.im}) {
    for (auto& x : *v) x = value(rng);
  }
  for (auto& x : features.erb) x = value(rng);
  // Times `frames` single calls of `step`; the median in microseconds.
  auto time_calls = [](std::size_t frames, auto&& step) {
    std::vector<double> micros;
    micros.reserve(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = step();
      const auto stop = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(ok);
      micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    return median(std::move(micros));
  };
  auto one_hop = [&] {
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(next * kHop), kHop, hop.begin());
    next = (next + 1) % kSignalHops;
    return engine.value().process_hop(hop, {});
  };
  auto one_frame = [&] { return network->process_frame(features, outputs); };
  (void)time_calls(kWarmupHops, one_hop);
  (void)time_calls(kWarmupHops, one_frame);

  std::vector<double> hops, frames, ort, binding, hop_ratio, hop_fair, frame_fair;
  for (auto _ : state) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      hops.push_back(time_calls(kFramesPerRound, one_hop));
      frames.push_back(time_calls(kFramesPerRound, one_frame));
      double ort_median = 0.0;
      double ort_p99 = 0.0;
      double ort_binding = 0.0;
      const auto answer = peer->send(std::to_string(kFramesPerRound)) ? peer->line() : std::nullopt;
      if (!answer ||
          std::sscanf(answer->c_str(), "%lf %lf %lf", &ort_median, &ort_p99, &ort_binding) != 3) {
        state.SkipWithError("bench_onnx.js stopped answering");
        return;
      }
      ort.push_back(ort_median);
      binding.push_back(ort_binding);
      const double own = std::max(ort_median - ort_binding, 1e-3);
      hop_ratio.push_back(hops.back() / ort_median);
      hop_fair.push_back(hops.back() / own);
      frame_fair.push_back(frames.back() / own);
    }
    state.SetIterationTime(1e-6 * median(hops));
  }
  state.counters["hop_median_us"] = median(hops);
  state.counters["network_median_us"] = median(frames);
  state.counters["ort_median_us"] = median(ort);
  state.counters["ort_binding_us"] = median(binding);
  state.counters["hop_vs_ort"] = median(hop_ratio);
  state.counters["hop_vs_ort_without_binding"] = median(hop_fair);
  state.counters["network_vs_ort_without_binding"] = median(frame_fair);
  state.SetLabel(std::string(level_name(denoise::cpu_level())) + " vs ONNX Runtime graph: " +
                 graph->substr(graph->find(": ") + 2));
}

} // namespace

BENCHMARK(BM_DenoiseHop)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_DenseLayersPerHop)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Arg(6)
    ->Arg(7)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK(BM_EncoderConvsPerHop)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

BENCHMARK(BM_HopAgainstOnnxRuntime)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
