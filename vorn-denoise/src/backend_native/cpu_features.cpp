#include "vorn/denoise/backend_native/cpu_features.h"

#include <algorithm>
#include <atomic>

#include <cpuid.h>

namespace vorn::denoise {
namespace {

constexpr unsigned kEcxFma = 1u << 12;
constexpr unsigned kEcxOsxsave = 1u << 27;
constexpr unsigned kEcxAvx = 1u << 28;
constexpr unsigned kEbxAvx2 = 1u << 5;
constexpr unsigned kEbxAvx512f = 1u << 16;
constexpr unsigned kEbxAvx512bw = 1u << 30;
constexpr unsigned kEbxAvx512vl = 1u << 31;
constexpr unsigned kEcxAvx512vnni = 1u << 11;
constexpr unsigned kXcrSseAndAvxState = 0x6;
constexpr unsigned kXcrAvx512State = 0xE0; // opmask, upper ZMM0-15, ZMM16-31

CpuLevel detect() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return CpuLevel::portable;
  const unsigned needed = kEcxFma | kEcxOsxsave | kEcxAvx;
  if ((ecx & needed) != needed) return CpuLevel::portable;
  // The instructions are only usable when the OS saves their registers.
  unsigned xcr_low = 0;
  unsigned xcr_high = 0;
  __asm__("xgetbv" : "=a"(xcr_low), "=d"(xcr_high) : "c"(0));
  if ((xcr_low & kXcrSseAndAvxState) != kXcrSseAndAvxState) return CpuLevel::portable;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return CpuLevel::portable;
  if ((ebx & kEbxAvx2) == 0) return CpuLevel::portable;
  const unsigned avx512 = kEbxAvx512f | kEbxAvx512bw | kEbxAvx512vl;
  if ((ebx & avx512) != avx512 || (ecx & kEcxAvx512vnni) == 0 ||
      (xcr_low & kXcrAvx512State) != kXcrAvx512State) {
    return CpuLevel::avx2;
  }
  return CpuLevel::avx512_vnni;
}

// Cells: 0 unknown / no cap, else 1 + the level. Concurrent first calls
// store the same detected value.
constexpr int kUnset = 0;
std::atomic<int> g_detected{kUnset};
std::atomic<int> g_ceiling{kUnset};

int encode(CpuLevel level) { return 1 + static_cast<int>(level); }
CpuLevel decode(int cell) { return static_cast<CpuLevel>(cell - 1); }

CpuLevel detected() {
  int known = g_detected.load(std::memory_order_relaxed);
  if (known == kUnset) {
    known = encode(detect());
    g_detected.store(known, std::memory_order_relaxed);
  }
  return decode(known);
}

std::optional<CpuLevel> current_ceiling() {
  const int cell = g_ceiling.load(std::memory_order_relaxed);
  if (cell == kUnset) return std::nullopt;
  return decode(cell);
}

} // namespace

CpuLevel cpu_level() {
  const CpuLevel level = detected();
  const std::optional<CpuLevel> ceiling = current_ceiling();
  return ceiling ? std::min(level, *ceiling) : level;
}

bool has_avx2_fma() { return cpu_level() >= CpuLevel::avx2; }

bool has_avx512_vnni() { return cpu_level() >= CpuLevel::avx512_vnni; }

void override_cpu_level(std::optional<CpuLevel> ceiling) {
  g_ceiling.store(ceiling ? encode(*ceiling) : kUnset, std::memory_order_relaxed);
}

void override_avx2_fma(std::optional<bool> forced) {
  if (!forced) {
    override_cpu_level(std::nullopt);
    return;
  }
  override_cpu_level(*forced ? CpuLevel::avx512_vnni : CpuLevel::portable);
}

ScopedCpuFeatureOverride::ScopedCpuFeatureOverride(bool avx2_fma)
    : ScopedCpuFeatureOverride(avx2_fma ? CpuLevel::avx512_vnni : CpuLevel::portable) {}

ScopedCpuFeatureOverride::ScopedCpuFeatureOverride(CpuLevel ceiling)
    : previous_(current_ceiling()) {
  override_cpu_level(ceiling);
}

ScopedCpuFeatureOverride::~ScopedCpuFeatureOverride() { override_cpu_level(previous_); }

} // namespace vorn::denoise
