// Time per 10 ms hop of the denoise engine on a model of the shipped size
// (about 7 M 8-bit weights, generated with random weights), reported as the
// median and the 99th percentile in microseconds. The hop must stay far
// below its 10 ms budget; the goals are 0.5 ms with the AVX2 int8 kernel and
// 3 ms with the portable float kernel.
//
// Each benchmark iteration is one hop, timed by hand so that the percentiles
// come from single hops. The whole hop runs once on the kernels the processor
// picks (argument 0: the AVX2 int8 product where the processor has it) and
// once on the portable kernels (argument 1: the processor feature override
// hides AVX2 for the whole engine's life). The dense layers and the encoder
// convolutions are also timed alone on each kernel form.

#include <algorithm>
#include <chrono>
#include <cmath>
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

void BM_DenoiseHop(benchmark::State& state) {
  const bool portable = state.range(0) == 1;
  std::optional<denoise::ScopedCpuFeatureOverride> override_kernels;
  if (portable) override_kernels.emplace(false);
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
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["fallback_hops"] = static_cast<double>(engine.value().fallback_hops());
  state.SetLabel(denoise::has_avx2_fma() ? "avx2-int8" : "float");
}

// The dense layers of one hop alone (about 7 M weights, the bulk of a hop),
// on a chosen kernel: 0 the int8 kernel, 1 the float kernel's plain loop in
// its AVX2 build, 2 the plain loop's portable baseline build, 3 and 4 the same
// two builds of the vectorised form (the one the float kernel runs). This is how the portable kernel is measured on a processor
// that has AVX2.
void BM_DenseLayersPerHop(benchmark::State& state) {
  const auto kernel = state.range(0);
  if ((kernel == 0 || kernel % 2 == 1) && !denoise::has_avx2_fma()) {
    state.SkipWithError("the processor has no AVX2 and FMA");
    return;
  }
  auto tensors = denoise::read_weight_file(builtin_model().weights);
  if (!tensors) {
    state.SkipWithError(tensors.error().c_str());
    return;
  }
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
  std::size_t widest = 0;
  for (const auto& [w, b] : names) {
    auto layer = denoise::Linear::load(table, w, b);
    if (!layer) {
      state.SkipWithError(layer.error().c_str());
      return;
    }
    widest = std::max({widest, layer.value().k, layer.value().n});
    layers.push_back(std::move(layer).value());
  }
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
      } else if (kernel == 0) {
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
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  constexpr const char* kLabels[] = {"int8 avx2", "float avx2 build", "float portable",
                                     "float simd avx2 build", "float simd portable"};
  state.SetLabel(kLabels[kernel]);
}

// The four encoder convolutions of one hop of the shipped-size model (ERB:
// 1 -> 64 over 32 bins, 64 -> 64 with stride 2; DF: 2 -> 64 over 96 bins,
// 64 -> 64 with stride 2): 0 the sweeping form's AVX2 build, 1 its
// baseline build, 2 and 3 the two builds of the register-blocked form (the
// one the convolution kernel runs).
void BM_EncoderConvsPerHop(benchmark::State& state) {
  const auto kernel = state.range(0);
  const bool avx2 = kernel % 2 == 0;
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
  const auto build = avx2 ? denoise::KernelBuild::avx2 : denoise::KernelBuild::baseline;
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
                                     "blocked avx2 build", "blocked portable"};
  state.SetLabel(kLabels[kernel]);
}

} // namespace

BENCHMARK(BM_DenoiseHop)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_DenseLayersPerHop)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK(BM_EncoderConvsPerHop)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

BENCHMARK_MAIN();
