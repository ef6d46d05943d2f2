#pragma once

// The program's version as a field of its executable: "VORN-PROGRAM-VERSION="
// and the version, NUL-terminated. scripts/package.sh labels the packages with
// it and refuses another label: a package called N+1 that holds a program of
// version N would find N+1 at every check and install itself again and again.

#include <array>
#include <cstddef>
#include <string_view>

namespace vorn::core {

inline constexpr std::string_view kVersionFieldPrefix = "VORN-PROGRAM-VERSION=";

template <std::size_t Size>
constexpr std::array<char, Size> version_field(std::string_view version) {
  std::array<char, Size> field{};
  std::size_t at = 0;
  for (const char c : kVersionFieldPrefix) field[at++] = c;
  for (const char c : version) field[at++] = c;
  return field;
}

} // namespace vorn::core

// Puts the field of `version` (a constant string_view) into the executable;
// once per program, in a file the program is sure to link.
#define VORN_PROGRAM_VERSION_FIELD(version)                                                                   \
  [[gnu::used]] static constexpr auto vorn_program_version_field =                                           \
      ::vorn::core::version_field<::vorn::core::kVersionFieldPrefix.size() + (version).size() + 1>(version)
