#pragma once

// Consensus diffs: a header naming the SHA3-256 digests of the base's signed
// part and of the whole resulting consensus, then ed-style commands ("Nd",
// "N,Md", "N,$d", "Nc", "N,Mc", "Na", the last three followed by lines up to
// a lone "."), given from the end of the document backwards so that line
// numbers always refer to the base.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/sha3.h"

namespace vorn::tor_directory::netdoc {

struct DiffHeader {
  Sha3Digest from{};
  Sha3Digest to{};
};

// Reads only the first two lines.
[[nodiscard]] core::Expected<DiffHeader, std::string> parse_diff_header(std::string_view diff);

// Applies `diff` to `base`, checking that the base's signed-part digest is
// the one the diff starts from and the whole result's the one it declares.
[[nodiscard]] core::Expected<std::string, std::string> apply_diff(std::string_view base, std::string_view diff);

} // namespace vorn::tor_directory::netdoc
