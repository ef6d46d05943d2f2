#pragma once

// Kernels of the denoise network's non-dense layers: a fast exponential and
// the tanh and sigmoid built on it, the GRU state update, a bidirectional GRU
// over a sequence, and a three-tap convolution over frequency bins with PReLU.
//
// Every kernel exists in a baseline x86-64 build and an AVX2+FMA build (the
// convolution also in an AVX-512 one), chosen per call by the cached
// processor feature test. Neither build fuses
// multiplications with additions and both do the same single-precision
// operations in the same order, so their results are identical. The kernels
// keep no state and never allocate: the caller owns every buffer, and the
// caller's thread is theirs.

#include <cstddef>
#include <span>
#include <vector>

namespace vorn::denoise {

// A convolution over bins with three taps, a bias and a PReLU slope per output
// channel. Input and output are channel-major (channel j at bin b: j * bins + b);
// output bin m is centred on input bin m * stride, and bins outside the input
// read zero.
struct FreqConv {
  std::vector<float> weights; // tap t of input j for output k at (k * cin + j) * 3 + t
  std::vector<float> bias;    // cout
  std::vector<float> slope;   // cout
  std::size_t cin = 0;
  std::size_t cout = 0;
  std::size_t stride = 1; // 1 or more; the fast kernel serves 1 and 2
};

// A bidirectional GRU (direction 0 forward, 1 backward) with gates in the
// order update (z), reset (r), candidate (n).
struct BiGru {
  std::vector<float> w;        // 2 x 3H x C
  std::vector<float> r;        // 2 x 3H x H
  std::vector<float> b;        // 2 x 6H: input biases z, r, n then recurrent biases z, r, n
  std::vector<float> w_t;      // 2 x C x 3H, per direction the transpose of w
  std::vector<float> r_t;      // 2 x H x 3H, per direction the transpose of r
  std::size_t input_size = 0;  // C
  std::size_t hidden_size = 0; // H
};

// Which build of a kernel to run; `automatic` asks the processor feature cache
// (cpu_level()). Tests and benchmarks name a build to compare them. Kernels
// without an AVX-512 build run their AVX2 one for `avx512`; a build the
// processor lacks is never run, whatever was asked.
enum class KernelBuild { automatic, baseline, avx2, avx512 };

// e^v to about single precision (Cephes polynomial); v is clamped to -87..88
// and NaN counts as -87, so the result is always a finite normal float.
[[nodiscard]] float exp_approx(float v);

// x -> 1 - 2 / (e^(2x) + 1).
void tanh_in_place(std::span<float> values, KernelBuild build = KernelBuild::automatic);

// x -> 1 / (e^(-x) + 1).
void sigmoid_in_place(std::span<float> values, KernelBuild build = KernelBuild::automatic);

// h = z * h + (1 - z) * n with z = sigma(xz + hz), r = sigma(xr + hr),
// n = tanh(xn + r * hn); stops at the shortest of the seven vectors.
void gru_gate_update(std::span<float> h, std::span<const float> xz, std::span<const float> xr,
                     std::span<const float> xn, std::span<const float> hz,
                     std::span<const float> hr, std::span<const float> hn,
                     KernelBuild build = KernelBuild::automatic);

// Runs both directions of `layer` over `steps` inputs of C values, each
// starting from a zero state, writing per step the forward then the backward
// state (2H values) to `output`. `state` (H), `gx` and `gh` (3H each) are work
// vectors. False for a zero C or H, short buffers, or a layer without both
// directions (the forward outputs are then already written).
[[nodiscard]] bool bigru_fast(const BiGru& layer, std::span<const float> input, std::size_t steps,
                              std::span<float> output, std::span<float> state, std::span<float> gx,
                              std::span<float> gh, KernelBuild build = KernelBuild::automatic);

// The convolution of `layer` over `input` (cin channels of `bins` bins) into
// `output` (out_bins per channel), PReLU included. Declines (false) for zero
// sizes, an input shorter than cin x bins, a stride other than 1 or 2, or a
// stride-2 call whose `scratch` is shorter than 2 x out_bins x cin.
[[nodiscard]] bool freq_conv_fast(const FreqConv& layer, std::span<const float> input,
                                  std::size_t bins, std::size_t out_bins, std::span<float> output,
                                  std::span<float> scratch,
                                  KernelBuild build = KernelBuild::automatic);

} // namespace vorn::denoise
