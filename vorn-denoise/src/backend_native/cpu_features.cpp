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

// 0 unknown, 1 absent, 2 present. Concurrent first calls store the same value.
std::atomic<int> g_avx2_fma{0};

} // namespace

bool has_avx2_fma() {
  int known = g_avx2_fma.load(std::memory_order_relaxed);
  if (known == 0) {
    known = detect() ? 2 : 1;
    g_avx2_fma.store(known, std::memory_order_relaxed);
  }
  return known == 2;
}

} // namespace vorn::denoise
