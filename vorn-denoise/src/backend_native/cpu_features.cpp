#include "vorn/denoise/backend_native/cpu_features.h"

#include <atomic>

#include <cpuid.h>

namespace vorn::denoise {
namespace {

constexpr unsigned kEcxFma = 1u << 12;
constexpr unsigned kEcxOsxsave = 1u << 27;
constexpr unsigned kEcxAvx = 1u << 28;
constexpr unsigned kEbxAvx2 = 1u << 5;
constexpr unsigned kXcrSseAndAvxState = 0x6;

bool detect() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const unsigned needed = kEcxFma | kEcxOsxsave | kEcxAvx;
  if ((ecx & needed) != needed) return false;
  // The instructions are only usable when the OS saves the YMM registers.
  unsigned xcr_low = 0;
  unsigned xcr_high = 0;
  __asm__("xgetbv" : "=a"(xcr_low), "=d"(xcr_high) : "c"(0));
  if ((xcr_low & kXcrSseAndAvxState) != kXcrSseAndAvxState) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & kEbxAvx2) != 0;
}

// Tri-state cells: 0 unknown / no override, 1 absent / forced off, 2 present
// / forced on. Concurrent first calls store the same detected value.
constexpr int kUnset = 0;
constexpr int kAbsent = 1;
constexpr int kPresent = 2;
std::atomic<int> g_detected{kUnset};
std::atomic<int> g_forced{kUnset};

bool detected() {
  int known = g_detected.load(std::memory_order_relaxed);
  if (known == kUnset) {
    known = detect() ? kPresent : kAbsent;
    g_detected.store(known, std::memory_order_relaxed);
  }
  return known == kPresent;
}

std::optional<bool> current_override() {
  const int forced = g_forced.load(std::memory_order_relaxed);
  if (forced == kUnset) return std::nullopt;
  return forced == kPresent;
}

} // namespace

bool has_avx2_fma() {
  const int forced = g_forced.load(std::memory_order_relaxed);
  if (forced == kAbsent) return false;
  return detected();
}

void override_avx2_fma(std::optional<bool> forced) {
  const int cell = !forced ? kUnset : (*forced ? kPresent : kAbsent);
  g_forced.store(cell, std::memory_order_relaxed);
}

ScopedCpuFeatureOverride::ScopedCpuFeatureOverride(bool avx2_fma)
    : previous_(current_override()) {
  override_avx2_fma(avx2_fma);
}

ScopedCpuFeatureOverride::~ScopedCpuFeatureOverride() { override_avx2_fma(previous_); }

} // namespace vorn::denoise
