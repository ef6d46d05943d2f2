#pragma once

// Replaces the global allocation functions with ones that count while a test arms
// them: real-time code must not allocate. The replacement affects the whole binary,
// so include this header in exactly one source file of a test executable.

#include <atomic>
#include <cstdlib>
#include <new>

namespace vorn::denoise::test {

inline std::atomic<bool> g_counting{false};
inline std::atomic<long> g_allocations{0};

inline void* counted_alloc(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

} // namespace vorn::denoise::test

void* operator new(std::size_t size) { return vorn::denoise::test::counted_alloc(size); }
void* operator new[](std::size_t size) { return vorn::denoise::test::counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
