#pragma once

// The echo canceller: removes from the microphone the echo of the far-end
// reference, one hop of 480 samples at a time. It runs on the reference the
// delay aligner has already delayed, so its filter only covers what is left
// of the echo path: a partitioned block frequency-domain adaptive filter with
// overlap-save (960-point transforms, 32 segments of 480 taps, 320 ms).
//
// Two filters run side by side: a background filter that adapts every hop and
// a foreground filter whose estimate is subtracted. The background is
// promoted when it is measurably better; the foreground is copied back when
// the background goes astray. The step is normalised per bin, shaped by a
// running estimate of how much of the error is still echo (the leak) and
// shared among segments by their weight. All arithmetic is single precision.
//
// Threading: owned by one engine path and used from the engine's thread.
// Everything is allocated by the constructor; no other method allocates.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorn/denoise/dsp/fft.h"

namespace vorn::denoise {

inline constexpr std::size_t kEchoSegments = 32;

struct EchoCancellerTuning {
  float unadapted_step = 0.25f;  // step scale while not adapted
  float max_leak_rate = 0.005f;  // upper bound of the leak smoothing rate
  float min_step_factor = 0.0f;  // floor of the adapted step, times the energy ratio
  float max_error_ratio = 1.0f;  // subtract only while foreground error <= this x mic energy
  float max_step = 0.2f;         // cap of the adapted per-bin step
};

enum class EchoFilter : std::uint8_t { Background, Foreground };

class EchoCanceller {
 public:
  using Complex = std::complex<float>;

  explicit EchoCanceller(const EchoCancellerTuning& tuning = {});

  // One hop: `far` is the aligned reference. `out` receives mic minus the
  // subtracted estimate, `echo` the estimate. Unless all four hold exactly
  // 480 samples, mic is copied into out as far as both reach, echo is zeroed
  // and nothing else changes.
  void update(std::span<const float> mic, std::span<const float> far, std::span<float> out,
              std::span<float> echo);

  // Adds one 480-sample far hop to the reference history (other lengths are
  // ignored).
  void push_reference(std::span<const float> far);

  // Writes the time-domain estimate (480 samples) of one filter on the
  // current reference history.
  void filter_output(EchoFilter which, std::span<float> out);

  // Everything back to construction state except the tuning.
  void reset();
  // Zeroes both filters and the adaptation state; the reference stays.
  void reset_filters();
  // Empties the reference history.
  void clear_reference();
  // Moves both filters by h segments when the aligned reference moved by h
  // hops: positive h drops the first segments, negative h the last.
  void shift_segments(std::int64_t h);
  // Takes the adapted filters and adaptation state of `other`, then empties
  // its own reference history.
  void copy_state_from(const EchoCanceller& other);

  [[nodiscard]] float echo_reduction_db() const { return echo_reduction_db_; }
  [[nodiscard]] float gain() const { return gain_; }
  [[nodiscard]] float leak() const { return leak_; }
  [[nodiscard]] bool adapted() const { return adapted_; }
  [[nodiscard]] float adaptation_progress() const { return progress_; }
  [[nodiscard]] std::uint32_t promotions() const { return promotions_; }
  [[nodiscard]] std::uint32_t reverts() const { return reverts_; }
  [[nodiscard]] std::uint32_t filter_resets() const { return filter_resets_; }
  [[nodiscard]] const EchoCancellerTuning& tuning() const { return tuning_; }

 private:
  [[nodiscard]] Complex* slot(std::size_t s) { return history_.data() + s * kBins; }
  [[nodiscard]] const Complex* slot(std::size_t s) const { return history_.data() + s * kBins; }
  void estimate(const std::vector<Complex>& filter, std::span<float> out);
  void adapt(float see, float syy);
  void constrain();
  void constrain_segment(std::size_t p);
  void zero_two_path();

  static constexpr std::size_t kBins = 481;
  static constexpr std::size_t kBlock = 480;
  static constexpr std::size_t kLength = 960;

  std::array<float, kEchoSegments> hop_energy_{};
  std::array<float, kEchoSegments> weights_{};
  std::shared_ptr<const RealFft<float>> forward_;
  std::shared_ptr<const RealFft<float>> inverse_;
  std::vector<Complex> forward_scratch_;
  std::vector<Complex> inverse_scratch_;
  std::vector<float> time_;
  std::vector<Complex> spectrum_;
  std::vector<float> previous_far_;
  std::vector<Complex> history_;     // 32 x 481
  std::vector<Complex> background_;  // W_A
  std::vector<Complex> foreground_;  // W_B
  std::vector<float> y_a_;
  std::vector<float> y_b_;
  std::vector<float> e_a_;
  std::vector<Complex> error_spectrum_;
  std::vector<Complex> estimate_spectrum_;
  std::vector<float> reference_power_;
  std::vector<float> rf_;
  std::vector<float> yf_;
  std::size_t newest_ = 0;
  std::size_t cursor_ = 0;
  float pey_ = 0.0f;
  float pyy_ = 0.0f;
  float davg1_ = 0.0f, davg2_ = 0.0f, dvar1_ = 0.0f, dvar2_ = 0.0f;
  float progress_ = 0.0f;
  float previous_gain_ = 0.0f;
  std::uint32_t divergence_ = 0;
  float error_power_ = 0.0f;
  float mic_power_ = 0.0f;
  EchoCancellerTuning tuning_;
  float leak_ = 0.0f;
  float gain_ = 0.0f;
  float echo_reduction_db_ = 0.0f;
  std::uint32_t promotions_ = 0;
  std::uint32_t reverts_ = 0;
  std::uint32_t filter_resets_ = 0;
  bool adapted_ = false;
};

} // namespace vorn::denoise
