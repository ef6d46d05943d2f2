#pragma once

// The thread the application context is built on: its builder needs more
// stack than a default thread (or a small main-thread stack) is sure to have.
// The thread itself comes from vorn-core's start_stack_thread.

#include <cstddef>
#include <string_view>

#include "vorn/core/threads.h"

namespace vorn {

inline constexpr std::size_t kContextThreadStackBytes = std::size_t{8} * 1024 * 1024;
// Thread names are at most 15 bytes.
inline constexpr std::string_view kContextThreadName = "vorn-gen-ctx";

using core::run_on_joined_thread;

} // namespace vorn
