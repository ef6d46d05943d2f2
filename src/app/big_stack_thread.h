#pragma once

// Runs one piece of work on a thread of its own with a stack of a given size
// and waits for it. The application context is built this way: its builder
// needs more stack than a default thread (or a small main-thread stack) is
// sure to have.
//
// Thread-safety: any thread; blocks the caller until the work has ended.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "vorn/core/expected.h"

namespace vorn {

inline constexpr std::size_t kContextThreadStackBytes = std::size_t{8} * 1024 * 1024;
// Thread names are at most 15 bytes.
inline constexpr std::string_view kContextThreadName = "vorn-gen-ctx";

// Runs `work` on a new thread with `stack_bytes` of stack named `name`, and
// joins it. The error is the system's text when the thread cannot be made.
[[nodiscard]] core::Expected<void, std::string> run_on_joined_thread(std::size_t stack_bytes,
                                                                     std::string_view name,
                                                                     const std::function<void()>& work);

} // namespace vorn
