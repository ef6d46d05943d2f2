#pragma once

// The deep filter: a complex FIR over the last few gained spectra of the
// low D bins, with an optional longer filter for the lowest B bins. The
// result of each bin is limited to the bin's magnitude before any gain, so the
// filter can never make a bin louder than the unprocessed input.
//
// Sized at construction; `apply` never allocates. Owned by one engine path
// and used from the engine's thread.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "vorn/denoise/backend.h"

namespace vorn::denoise {

class DeepFilter {
 public:
  DeepFilter(std::size_t df_bins, std::size_t low_bins, std::size_t low_taps);

  // Stores bins 0..D-1 of `spectrum` as the newest history slot, then replaces
  // each of them with the filtered value. Bins from D on are left alone. A
  // spectrum shorter than D bins only moves the history index.
  void apply(std::span<std::complex<double>> spectrum, std::span<const double> magnitudes,
             const FrameOutputs& coefficients);

  // Zeroes the history and restarts the slot index.
  void reset();

 private:
  std::size_t stride_;       // D
  std::size_t low_width_;    // min(D, B)
  std::size_t extra_taps_;   // T when B > 0, else 0
  std::size_t slots_;        // 5 + extra taps
  std::size_t newest_ = 0;
  std::vector<std::complex<double>> history_;
};

} // namespace vorn::denoise
