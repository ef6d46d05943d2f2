/*
 * Parses Tor microdescriptors, either one alone or many laid end to end as in a cache. The
 * sequence parser finds the borders by looking for lines that start with "onion-key", leaves
 * annotation lines out, and gives each piece to parse_body. The digest is taken over exactly that
 * piece, so the borders decide whether it matches the one named in a consensus.
 */
#include "vorn/tor_directory/netdoc/microdesc.h"

#include "vorn/tor_directory/netdoc/crypto.h"

namespace vorn::tor_directory::netdoc {

namespace {

constexpr std::string_view kStart = "onion-key";

// The character after the keyword is checked so that a longer keyword such as "onion-key-x" does
// not count as a start.
bool starts_item(std::string_view text, std::size_t pos) {
  std::string_view rest = text.substr(pos);
  return rest.starts_with(kStart) &&
         (rest.size() == kStart.size() || rest[kStart.size()] == '\n' || rest[kStart.size()] == ' ');
}

// Offset of the next "onion-key" line at or after `pos` (text.size() if none).
std::size_t next_start(std::string_view text, std::size_t pos) {
  // Expects pos at the start of a line; each step then moves to the start of the next one.
  while (pos < text.size()) {
    if (starts_item(text, pos)) return pos;
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    pos = nl + 1;
  }
  return text.size();
}

// Skips annotation lines; the offset of the first other line.
std::size_t skip_annotations(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == '@') {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    pos = nl + 1;
  }
  return pos;
}

// The body of one microdescriptor, [0, size) of `md`.
ParseResult<Microdesc> parse_body(std::string_view md) {
  Reader reader(md);
  Microdesc out;
  out.digest = sha256(md);
  bool first = true;
  bool have_ntor = false;
  for (;;) {
    auto next = reader.next();
    if (!next) return core::unexpected(next.error());
    if (!next.value()) break;
    const Item& item = *next.value();
    if (first) {
      if (item.keyword != kStart) return core::unexpected(ParseError{"microdescriptor does not start with onion-key", item.line});
      first = false;
      continue;
    }
    // A second start inside one body means that two microdescriptors were passed as one.
    if (item.keyword == kStart) return core::unexpected(ParseError{"second onion-key", item.line});
    if (item.keyword == "ntor-onion-key") {
      if (have_ntor || !decode_base64_exact(item.arg(0), out.ntor_onion_key)) {
        return core::unexpected(ParseError{"bad ntor-onion-key", item.line});
      }
      have_ntor = true;
    } else if (item.keyword == "id" && item.arg(0) == "ed25519") {
      std::array<std::uint8_t, 32> id{};
      if (out.ed25519_identity || !decode_base64_exact(item.arg(1), id)) {
        return core::unexpected(ParseError{"bad ed25519 id", item.line});
      }
      out.ed25519_identity = id;
    }
  }
  if (first) return core::unexpected(ParseError{"empty microdescriptor", 0});
  if (!have_ntor) return core::unexpected(ParseError{"microdescriptor without ntor-onion-key", 0});
  return out;
}

} // namespace

// Everything after the leading annotations is taken as one body and goes into the digest.
ParseResult<Microdesc> parse_microdesc(std::string_view text) {
  std::size_t start = skip_annotations(text, 0);
  return parse_body(text.substr(start));
}

ParseResult<std::vector<MicrodescAt>> parse_microdesc_sequence(std::string_view text) {
  std::vector<MicrodescAt> out;
  std::size_t pos = skip_annotations(text, 0);
  if (pos < text.size() && !starts_item(text, pos)) {
    return core::unexpected(ParseError{"not a sequence of microdescriptors", 1});
  }
  while (pos < text.size()) {
    // The end is the next line that starts a microdescriptor, minus the
    // annotations just before it.
    std::size_t after_line = text.find('\n', pos);
    // The search starts one line further on, since the line at pos is itself a start and would be
    // found again.
    std::size_t search = after_line == std::string_view::npos ? text.size() : after_line + 1;
    std::size_t next = next_start(text, search);
    std::size_t end = next;
    // Back over annotation lines that belong to the next one.
    while (end > pos) {
      // The byte at end - 1 is normally the newline closing the previous line, so the search
      // begins before it. If next is 60 and an annotation fills 40 to 59, rfind starts at 58,
      // finds the newline at 39, and end becomes 40.
      std::size_t line_start = text.rfind('\n', end >= 2 ? end - 2 : 0);
      line_start = (line_start == std::string_view::npos || end < 2) ? pos : line_start + 1;
      if (line_start < pos || line_start >= end || text[line_start] != '@') break;
      end = line_start;
    }
    // A body that fails to parse is stored as an error with its offsets, and the loop goes on to
    // the next one.
    out.push_back(MicrodescAt{parse_body(text.substr(pos, end - pos)), pos, end});
    pos = next;
  }
  return out;
}

} // namespace vorn::tor_directory::netdoc
