#pragma once

// Processor features the network kernels choose by. Detected once per process
// and cached; any thread may ask.
//
// Tests and benchmarks may override the answer to run the portable kernels on
// a processor that has AVX2 (product code never does). Set the override
// before building the engine whose kernels it should steer and keep it for
// that engine's life: every kernel call asks anew, so a change in the middle
// of a hop would mix the two kernel kinds within one frame.

#include <optional>

namespace vorn::denoise {

// True when the processor has AVX2 and FMA and the operating system saves the
// AVX register state, unless an override says otherwise.
[[nodiscard]] bool has_avx2_fma();

// Tests and benchmarks only: forces the answer of has_avx2_fma(); std::nullopt
// returns to detection. Forcing true is honoured only where the processor
// really has AVX2 and FMA (it never enables instructions that are absent).
void override_avx2_fma(std::optional<bool> forced);

// Tests and benchmarks only: overrides the answer of has_avx2_fma() for its
// lifetime and restores the previous override when it ends. Not for
// concurrent use from several threads; scopes nest.
class [[nodiscard]] ScopedCpuFeatureOverride {
 public:
  explicit ScopedCpuFeatureOverride(bool avx2_fma);
  ~ScopedCpuFeatureOverride();
  ScopedCpuFeatureOverride(const ScopedCpuFeatureOverride&) = delete;
  ScopedCpuFeatureOverride& operator=(const ScopedCpuFeatureOverride&) = delete;

 private:
  std::optional<bool> previous_;
};

} // namespace vorn::denoise
