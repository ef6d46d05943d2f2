#pragma once

// Whether this test binary was built with AddressSanitizer and
// UndefinedBehaviorSanitizer (VORN_SANITIZE=ON). Tests of deliberate faults
// (raised fatal signals, crashes a handler must record, processes killed to
// see what their next start finds) skip themselves there: the sanitizers'
// own handlers take those signals first, and their reports are not the
// product's answer to the fault.

#include <gtest/gtest.h>

namespace vorn::testing {

#ifdef VORN_SANITIZED_BUILD
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

} // namespace vorn::testing

// Skips the current test under the sanitizers, saying why.
#define VORN_SKIP_UNDER_SANITIZERS(why)                                      \
  do {                                                                       \
    if (::vorn::testing::kSanitizedBuild) GTEST_SKIP() << "sanitizer build: " << (why); \
  } while (false)
