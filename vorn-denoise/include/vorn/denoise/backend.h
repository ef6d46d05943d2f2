#pragma once

// The network side of the denoise engine: the per-frame records the engine
// hands to a network and gets back, and the backend interface that runs it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::denoise {

inline constexpr std::size_t kErbBands = 32;
inline constexpr std::size_t kDeepFilterTaps = 5;

// Network input of one frame; all zero when made.
struct FrameFeatures {
  std::vector<float> re;  // D normalised real parts of bins 0..D-1
  std::vector<float> im;  // D normalised imaginary parts
  std::array<float, kErbBands> erb{};
  float external_hint = 0.0f;
  float keyboard_hint = 0.0f;
  std::array<float, kErbBands> far_end{};
  std::array<float, kErbBands> echo_out{};

  [[nodiscard]] static FrameFeatures make(std::size_t df_bins);
};

// Network output of one frame. Coefficients are tap-major: tap k of bin i at
// k * D + i (deep filter) and k * B + i (low band).
struct FrameOutputs {
  std::vector<float> df_re;
  std::vector<float> df_im;
  std::vector<float> low_re;
  std::vector<float> low_im;
  std::array<float, kErbBands> gains{};
  float lsnr = 0.0f;

  // Identity values: the gains and the deep filter then leave a spectrum as it is.
  [[nodiscard]] static FrameOutputs make(std::size_t df_bins, std::size_t low_bins,
                                         std::size_t low_taps);
  // Restores the identity values in place, without allocating.
  void reset();

 private:
  std::size_t df_bins_ = 0;
};

// The recurrent network behind the engine. The engine owns it and calls it
// from the engine's thread only; `process_frame` must not allocate.
class DenoiseBackend {
 public:
  virtual ~DenoiseBackend() = default;

  [[nodiscard]] virtual std::uint64_t lookahead_frames() const = 0;
  // Deep-filter bins counted from bin 0.
  [[nodiscard]] virtual std::uint64_t df_bins() const = 0;
  // Low-band filter (bins, taps); both zero when the model has none.
  [[nodiscard]] virtual std::pair<std::uint64_t, std::uint64_t> df_low() const = 0;
  // The model reads the echo canceller's output and needs the aligner.
  [[nodiscard]] virtual bool aux_est() const = 0;
  // Runs the network on one frame; false means no usable output.
  [[nodiscard]] virtual bool process_frame(const FrameFeatures& features,
                                           FrameOutputs& outputs) = 0;
  // Zeroes the recurrent state.
  virtual void reset_state() = 0;
  [[nodiscard]] virtual std::uint64_t state_size() const = 0;
  // Copies the recurrent state out; a no-op when the destination is shorter
  // than `state_size`.
  virtual void save_state(std::span<float> destination) const = 0;
  // Copies a saved state in; a no-op when the source is shorter than `state_size`.
  virtual void load_state(std::span<const float> source) = 0;
  [[nodiscard]] virtual std::string_view backend_name() const = 0;
};

using DenoiseBackendPtr = std::unique_ptr<DenoiseBackend>;

} // namespace vorn::denoise
