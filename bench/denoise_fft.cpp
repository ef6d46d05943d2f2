// The 960-point real FFT behind the denoise STFT and echo canceller, forward
// and inverse in both precisions. When FFTW is installed the same transforms
// run through it as a yardstick (the product itself never links FFTW).

#include <complex>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorn/denoise/dsp/fft.h"

#if defined(VORN_BENCH_HAVE_FFTW)
#include <fftw3.h>
#endif

namespace {

constexpr std::size_t kLength = 960;

template <typename T>
std::vector<T> noise() {
  std::mt19937 rng(1);
  std::normal_distribution<double> normal;
  std::vector<T> x(kLength);
  for (auto& v : x) v = static_cast<T>(normal(rng));
  return x;
}

template <typename T>
void BM_VornForward(benchmark::State& state) {
  const auto fft = vorn::denoise::RealFft<T>::plan(kLength);
  const auto x = noise<T>();
  std::vector<std::complex<T>> out(fft->bins());
  std::vector<std::complex<T>> scratch(fft->scratch_length());
  for (auto _ : state) {
    benchmark::DoNotOptimize(fft->forward(x, out, scratch));
    benchmark::ClobberMemory();
  }
}

template <typename T>
void BM_VornInverse(benchmark::State& state) {
  const auto fft = vorn::denoise::RealFft<T>::plan(kLength);
  const auto x = noise<T>();
  std::vector<std::complex<T>> spectrum(fft->bins());
  std::vector<std::complex<T>> scratch(fft->scratch_length());
  (void)fft->forward(x, spectrum, scratch);
  std::vector<T> out(kLength);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fft->inverse(spectrum, out, scratch));
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_VornForward<double>);
BENCHMARK(BM_VornInverse<double>);
BENCHMARK(BM_VornForward<float>);
BENCHMARK(BM_VornInverse<float>);

#if defined(VORN_BENCH_HAVE_FFTW)
void BM_FftwForwardDouble(benchmark::State& state) {
  auto x = noise<double>();
  std::vector<std::complex<double>> out(kLength / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(kLength), x.data(),
                                        reinterpret_cast<fftw_complex*>(out.data()), FFTW_MEASURE);
  x = noise<double>();  // FFTW_MEASURE may overwrite the input
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
}

void BM_FftwInverseDouble(benchmark::State& state) {
  std::vector<std::complex<double>> spectrum(kLength / 2 + 1, {0.5, 0.25});
  std::vector<double> out(kLength);
  fftw_plan plan = fftw_plan_dft_c2r_1d(static_cast<int>(kLength),
                                        reinterpret_cast<fftw_complex*>(spectrum.data()),
                                        out.data(), FFTW_MEASURE | FFTW_PRESERVE_INPUT);
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
}

void BM_FftwForwardFloat(benchmark::State& state) {
  auto x = noise<float>();
  std::vector<std::complex<float>> out(kLength / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kLength), x.data(),
                                          reinterpret_cast<fftwf_complex*>(out.data()),
                                          FFTW_MEASURE);
  x = noise<float>();
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
}

void BM_FftwInverseFloat(benchmark::State& state) {
  std::vector<std::complex<float>> spectrum(kLength / 2 + 1, {0.5f, 0.25f});
  std::vector<float> out(kLength);
  fftwf_plan plan = fftwf_plan_dft_c2r_1d(static_cast<int>(kLength),
                                          reinterpret_cast<fftwf_complex*>(spectrum.data()),
                                          out.data(), FFTW_MEASURE | FFTW_PRESERVE_INPUT);
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
}

BENCHMARK(BM_FftwForwardDouble);
BENCHMARK(BM_FftwInverseDouble);
BENCHMARK(BM_FftwForwardFloat);
BENCHMARK(BM_FftwInverseFloat);
#endif

} // namespace

BENCHMARK_MAIN();
