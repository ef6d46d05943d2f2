#pragma once

// Semantic versions: major.minor.patch, an optional pre-release after "-" and
// optional build metadata after "+". Parsing is strict (no leading zeros in
// numbers or numeric pre-release identifiers, no empty identifiers).
//
// The order is total: build metadata breaks ties after the pre-release, so
// 1.0.0 < 1.0.0+1 < 1.0.0+2. Numeric build identifiers compare by value, and
// at equal value the one with more leading zeros is greater.
//
// Thread-safety: pure; any thread.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/core/expected.h"

namespace vorn::core {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

[[nodiscard]] Expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// "1.2.3-rc.1+b.5".
[[nodiscard]] std::string to_string(const SemanticVersion& version);

// The total order above.
[[nodiscard]] std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

} // namespace vorn::core
