#pragma once

// Microdescriptors: the small per-relay documents a consensus names by their
// SHA-256 digest. A microdescriptor runs from its "onion-key" line to the
// next one (or the end); annotation lines ("@...") that caches put before
// each are not part of it.
//
// Thread-safety: immutable values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/tor_directory/netdoc/reader.h"
#include "vorn/tor_directory/storage.h"

namespace vorn::tor_directory::netdoc {

struct Microdesc {
  MdDigest digest{};
  std::array<std::uint8_t, 32> ntor_onion_key{};
  std::optional<std::array<std::uint8_t, 32>> ed25519_identity;
};

// One parsed microdescriptor and where it sits in the text.
struct MicrodescAt {
  ParseResult<Microdesc> parsed;
  std::size_t start = 0;
  std::size_t end = 0;
};

// One microdescriptor that must fill the whole text (after annotations).
[[nodiscard]] ParseResult<Microdesc> parse_microdesc(std::string_view text);

// Every microdescriptor of a text. A part that does not parse is reported in
// its slot and the others are still read; a text that is not a sequence of
// microdescriptors at all (something before the first "onion-key") fails as a
// whole.
[[nodiscard]] ParseResult<std::vector<MicrodescAt>> parse_microdesc_sequence(std::string_view text);

} // namespace vorn::tor_directory::netdoc
