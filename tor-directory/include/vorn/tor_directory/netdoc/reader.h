#pragma once

// The line-and-object layer shared by every directory document: a document is
// a sequence of items, each a keyword line ("keyword arg arg...") optionally
// followed by one object ("-----BEGIN TAG-----", base64 lines, "-----END
// TAG-----"). The reader walks a text in place and hands out views into it;
// nothing is copied, so the text must outlive the items.
//
// Thread-safety: plain values over caller-owned text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/stored_time.h"

namespace vorn::tor_directory::netdoc {

// Why a document was refused: a readable reason with the 1-based line where
// the reader stopped (0 when it concerns the whole document).
struct ParseError {
  std::string message;
  std::size_t line = 0;

  [[nodiscard]] std::string text() const;
};

template <typename T>
using ParseResult = core::Expected<T, ParseError>;

struct Item {
  std::string_view keyword;
  std::string_view args;        // after the keyword and one blank, without the line end
  std::string_view object_tag;  // empty when the item has no object
  std::string_view object_body; // the base64 lines between BEGIN and END
  std::size_t start = 0;        // offset of the keyword line in the text
  std::size_t end = 0;          // offset just past the item (past the END line)
  std::size_t line = 0;         // 1-based line of the keyword

  // The n-th blank-separated argument (0-based), or empty.
  [[nodiscard]] std::string_view arg(std::size_t n) const;
};

class Reader {
 public:
  explicit Reader(std::string_view text, std::size_t offset = 0) : text_(text), pos_(offset) {}

  // The next item; nullopt at the end of the text. A malformed object (no END
  // line, mismatched tag) is an error.
  [[nodiscard]] ParseResult<std::optional<Item>> next();
  // The keyword of the next line without consuming it (empty at the end).
  [[nodiscard]] std::string_view peek_keyword() const;
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t line() const { return line_; }
  [[nodiscard]] std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  std::size_t pos_;
  std::size_t line_ = 1;
};

// Splits on blanks (spaces and tabs), skipping empty fields.
[[nodiscard]] std::vector<std::string_view> split_args(std::string_view args);

// "YYYY-MM-DD HH:MM:SS", UTC.
[[nodiscard]] std::optional<SystemTime> parse_time(std::string_view date, std::string_view time);
[[nodiscard]] std::optional<SystemTime> parse_time(std::string_view date_time);
[[nodiscard]] std::string format_time(SystemTime time);

// Base64 in the standard alphabet; padding optional, blanks and line ends
// inside skipped. nullopt on any other character.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
// Exactly N bytes of unpadded (or padded) base64, without allocating.
template <std::size_t N>
[[nodiscard]] bool decode_base64_exact(std::string_view text, std::array<std::uint8_t, N>& out);
[[nodiscard]] bool decode_base64_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
bool decode_base64_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  return decode_base64_into(text, out);
}

// Hex of either case into exactly N bytes.
template <std::size_t N>
[[nodiscard]] bool decode_hex_exact(std::string_view text, std::array<std::uint8_t, N>& out);

[[nodiscard]] bool decode_hex_into(std::string_view text, std::span<std::uint8_t> out);
template <std::size_t N>
bool decode_hex_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  return text.size() == 2 * N && decode_hex_into(text, out);
}

} // namespace vorn::tor_directory::netdoc
