#pragma once

// Processor features the network kernels choose by. Detected once per process
// and cached; any thread may ask.
//
// The kernels come in levels: the portable baseline, AVX2 with FMA, and
// AVX-512 with VNNI (the int8 product only; its other kernels stay on AVX2).
// Each level gives the same bits as the one below it wherever the arithmetic
// order is fixed; see the kernels for which ones.
//
// Tests and benchmarks may cap the level to run a lower one on a processor
// that has a higher one (product code never does). Set the cap before
// building the engine whose kernels it should steer and keep it for that
// engine's life: every kernel call asks anew, so a change in the middle of a
// hop would mix two kernel kinds within one frame.

#include <optional>

namespace vorn::denoise {

// Ordered: a level includes every level before it.
enum class CpuLevel { portable, avx2, avx512_vnni };

// The highest level the processor has (and the operating system saves the
// registers of), lowered to the cap when one is set.
[[nodiscard]] CpuLevel cpu_level();

// True when the processor has AVX2 and FMA and the operating system saves the
// AVX register state, unless a cap says otherwise.
[[nodiscard]] bool has_avx2_fma();

// True when the processor also has AVX-512 F, BW, VL and VNNI and the
// operating system saves the AVX-512 state, unless a cap says otherwise.
[[nodiscard]] bool has_avx512_vnni();

// Tests and benchmarks only: caps cpu_level() at `ceiling`; std::nullopt
// returns to detection. A cap never enables instructions that are absent.
void override_cpu_level(std::optional<CpuLevel> ceiling);

// Tests and benchmarks only: false caps at the portable level, true lifts the
// cap (the detected level); std::nullopt returns to detection.
void override_avx2_fma(std::optional<bool> forced);

// Tests and benchmarks only: caps the level for its lifetime and restores the
// previous cap when it ends. Not for concurrent use from several threads;
// scopes nest.
class [[nodiscard]] ScopedCpuFeatureOverride {
 public:
  // false: the portable kernels; true: whatever the processor has.
  explicit ScopedCpuFeatureOverride(bool avx2_fma);
  explicit ScopedCpuFeatureOverride(CpuLevel ceiling);
  ~ScopedCpuFeatureOverride();
  ScopedCpuFeatureOverride(const ScopedCpuFeatureOverride&) = delete;
  ScopedCpuFeatureOverride& operator=(const ScopedCpuFeatureOverride&) = delete;

 private:
  std::optional<CpuLevel> previous_;
};

} // namespace vorn::denoise
