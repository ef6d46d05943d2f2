/*
 * Splits network document text into items, a keyword line plus an optional BEGIN/END object, and
 * decodes the times, base64 and hex found in them. Reader walks the text once, with pos_ and line_
 * moving forward together so that errors can name a line. The decoders are independent of Reader
 * and report bad input through an empty optional or false.
 */
#include "vorn/tor_directory/netdoc/reader.h"

#include <chrono>

#include <fmt/format.h>

namespace vorn::tor_directory::netdoc {

std::string ParseError::text() const {
  if (line == 0) return message;
  return fmt::format("{} (line {})", message, line);
}

// Counts runs of non-blank characters, so repeated spaces or tabs make no empty arguments: in "a
// b", arg(1) is "b". Past the last argument the result is empty.
std::string_view Item::arg(std::size_t n) const {
  std::size_t i = 0;
  std::size_t index = 0;
  while (i < args.size()) {
    while (i < args.size() && (args[i] == ' ' || args[i] == '\t')) ++i;
    if (i >= args.size()) break;
    std::size_t start = i;
    while (i < args.size() && args[i] != ' ' && args[i] != '\t') ++i;
    if (index == n) return args.substr(start, i - start);
    ++index;
  }
  return {};
}

namespace {

// One line without its '\n'; `next` is the offset after it.
std::string_view line_at(std::string_view text, std::size_t pos, std::size_t& next) {
  // A last line without a newline runs to the end of the text, and next then equals its size,
  // which stops the reader.
  std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) {
    next = text.size();
    return text.substr(pos);
  }
  next = nl + 1;
  return text.substr(pos, nl - pos);
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

} // namespace

// Leaves pos_ alone and makes none of next()'s checks, so it can return a keyword from a line that
// next() then rejects. The result is empty at the end of the text, and also for a line that is
// blank or begins with a blank.
std::string_view Reader::peek_keyword() const {
  std::size_t next = 0;
  if (pos_ >= text_.size()) return {};
  std::string_view line = line_at(text_, pos_, next);
  std::size_t sp = line.find_first_of(" \t");
  return sp == std::string_view::npos ? line : line.substr(0, sp);
}

// Has three outcomes: an error, an empty optional at the end of the text, or an item. A fault in
// the keyword line leaves the reader on that line, while a fault inside an object leaves it part
// way through.
ParseResult<std::optional<Item>> Reader::next() {
  if (pos_ >= text_.size()) return std::optional<Item>{};
  Item item;
  item.start = pos_;
  item.line = line_;
  std::size_t next = 0;
  std::string_view line = line_at(text_, pos_, next);
  if (line.empty()) return core::unexpected(ParseError{"empty line", line_});
  // An object is consumed together with its keyword line, so dashes at this point have no keyword
  // before them.
  if (line.starts_with("-----")) return core::unexpected(ParseError{"object without a keyword", line_});
  std::size_t sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) {
    item.keyword = line;
  } else {
    item.keyword = line.substr(0, sp);
    item.args = line.substr(sp + 1);
  }
  for (char c : line) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be refused as control
    // characters without this cast. A carriage return is refused.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t') return core::unexpected(ParseError{"control character in a line", line_});
  }
  pos_ = next;
  ++line_;
  if (pos_ < text_.size() && text_.substr(pos_).starts_with(kBegin)) {
    std::string_view begin = line_at(text_, pos_, next);
    if (!begin.ends_with(kDashes) || begin.size() < kBegin.size() + kDashes.size()) {
      return core::unexpected(ParseError{"malformed object header", line_});
    }
    // The tag is what lies between prefix and closing dashes: "-----BEGIN SIGNATURE-----" has 25
    // characters, and 25 - 11 - 5 leaves the 9 of "SIGNATURE".
    item.object_tag = begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size());
    pos_ = next;
    ++line_;
    std::size_t body_start = pos_;
    for (;;) {
      if (pos_ >= text_.size()) return core::unexpected(ParseError{"object without an end", line_});
      // Kept because pos_ moves on before the line is examined; the body has to stop where the END
      // line starts.
      std::size_t line_start = pos_;
      std::string_view body_line = line_at(text_, pos_, next);
      pos_ = next;
      ++line_;
      if (body_line.starts_with(kEnd)) {
        std::string_view tag = body_line.substr(kEnd.size());
        // The ends_with test has to come first: it guarantees five characters, without which the
        // subtraction would wrap around.
        if (!tag.ends_with(kDashes) || tag.substr(0, tag.size() - kDashes.size()) != item.object_tag) {
          // line_ has already moved past the END line, hence the minus one.
          return core::unexpected(ParseError{"object end does not match its beginning", line_ - 1});
        }
        // The body keeps its newlines, which decode_b64 skips.
        item.object_body = text_.substr(body_start, line_start - body_start);
        break;
      }
    }
  }
  item.end = pos_;
  return std::optional<Item>{item};
}

// Splits by the same rule as Item::arg, for callers that also need the number of arguments. The
// views point into args, so its text must outlive them.
std::vector<std::string_view> split_args(std::string_view args) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && (args[i] == ' ' || args[i] == '\t')) ++i;
    if (i >= args.size()) break;
    std::size_t start = i;
    while (i < args.size() && args[i] != ' ' && args[i] != '\t') ++i;
    out.push_back(args.substr(start, i - start));
  }
  return out;
}

namespace {

// Takes exactly count decimal digits, with no sign or blank, and leaves out untouched on failure.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

} // namespace

std::optional<SystemTime> parse_time(std::string_view date, std::string_view time) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The sizes are tested first so that the fixed indices after them are in range.
  if (date.size() != 10 || time.size() != 8 || date[4] != '-' || date[7] != '-' || time[2] != ':' ||
      time[5] != ':') {
    return std::nullopt;
  }
  if (!digits(date, 0, 4, y) || !digits(date, 5, 2, mo) || !digits(date, 8, 2, d) || !digits(time, 0, 2, h) ||
      !digits(time, 3, 2, mi) || !digits(time, 6, 2, s)) {
    return std::nullopt;
  }
  // Second 60 is accepted for leap seconds and carries over: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // Catches day 0 and dates such as 30 February, which the range test above lets through.
  if (!ymd.ok()) return std::nullopt;
  // Years 0..9999 all fit in 64-bit nanoseconds? No: keep to what SystemTime holds.
  if (y < 1678 || y > 2261) return std::nullopt;
  auto days = std::chrono::sys_days{ymd};
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(
      days.time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s))};
}

std::optional<SystemTime> parse_time(std::string_view date_time) {
  if (date_time.size() != 19 || date_time[10] != ' ') return std::nullopt;
  return parse_time(date_time.substr(0, 10), date_time.substr(11));
}

std::string format_time(SystemTime time) {
  // Rounding down rather than towards zero keeps times before 1970 right: half a second before the
  // epoch prints as 1969-12-31 23:59:59, and the time of day never turns negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(time);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

namespace {

// Maps a byte to its 6-bit value or to a marker: -1 for an invalid character, -2 for padding, -3
// for blanks to skip.
constexpr std::array<std::int8_t, 256> make_b64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  t[static_cast<unsigned char>('=')] = -2;
  t[static_cast<unsigned char>('\n')] = -3;
  t[static_cast<unsigned char>(' ')] = -3;
  t[static_cast<unsigned char>('\t')] = -3;
  return t;
}
constexpr auto kB64 = make_b64_table();

// Calls emit(byte) for each decoded byte; false on a bad character or bad tail.
template <typename Emit>
bool decode_b64(std::string_view text, Emit&& emit) {
  // acc collects 6 bits per character and gives up 8 at a time; older bits above them are cut off
  // by the cast. For "TQ==", T is 19 and Q is 16, so acc is 1232 with 12 bits; 1232 >> 4 emits 77
  // and 4 bits remain, which is a valid tail. A lone "T" leaves 6 bits and fails.
  std::uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    std::int8_t v = kB64[static_cast<unsigned char>(c)];
    if (v == -3) continue;
    if (v == -2) {
      padding = true;
      continue;
    }
    // Padding may be absent, but once it has been seen no further digit may follow.
    if (v < 0 || padding) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (!emit(static_cast<std::uint8_t>(acc >> bits))) return false;
    }
  }
  // Leftover bits must be a partial group, not a whole extra character.
  return bits < 6;
}

} // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  if (!decode_b64(text, [&](std::uint8_t b) {
        out.push_back(b);
        return true;
      })) {
    return std::nullopt;
  }
  return out;
}

// Succeeds only if the text decodes to exactly out.size() bytes: a longer one is stopped by the
// callback, a shorter one fails the final comparison. On false, out may already be partly
// overwritten.
bool decode_base64_into(std::string_view text, std::span<std::uint8_t> out) {
  std::size_t n = 0;
  if (!decode_b64(text, [&](std::uint8_t b) {
        if (n >= out.size()) return false;
        out[n++] = b;
        return true;
      })) {
    return false;
  }
  return n == out.size();
}

bool decode_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  // The exact length keeps both reads in the loop within text. As with base64, a bad digit later
  // on leaves out partly written.
  if (text.size() != 2 * out.size()) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

} // namespace vorn::tor_directory::netdoc
