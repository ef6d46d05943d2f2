#pragma once

// The BIP39 English word list. Constant data; any thread.

#include <array>
#include <cstddef>
#include <string_view>

namespace vorn {

inline constexpr std::size_t kBip39WordCount = 2048;

// Sorted in byte order, so a word's index is found by binary search.
extern const std::array<std::string_view, kBip39WordCount> kBip39English;

} // namespace vorn
