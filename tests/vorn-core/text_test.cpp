/*
 * Pins down the text helpers with literal inputs and expected outputs: trimming, splitting, UTF-8
 * checks and repair, escaping, number parsing and hex. The Unicode and ASCII variants are tested
 * apart because they disagree on what white space is. Many inputs sit on a boundary, such as the
 * last control character, a cut multi-byte sequence or the largest number that fits.
 */
#include "vorn/core/text.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/core/hex.h"
#include "vorn/core/utf8.h"

namespace vorn::core {
namespace {

using Views = std::vector<std::string_view>;

TEST(Text, WhiteSpaceAndDecoding) {
  // The ends hold U+00A0, a tab and a space, then U+0085 and U+3000, so one-, two- and three-byte
  // spaces are mixed.
  EXPECT_EQ(trim_unicode("\xC2\xA0\t x y\xC2\x85\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode(" \n "), "");
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");  // an invalid byte is never white space
  EXPECT_EQ(trim_unicode("a b\xC2\xA0"), "a b");    // one end ASCII, the other a wide space
  // The literal is split because a hex escape takes in every hex digit after it, and "b" would
  // become part of it.
  EXPECT_EQ(trim_unicode("a\xC2\xA0" "b"), "a\xC2\xA0" "b");  // spaces inside stay
  EXPECT_EQ(trim_unicode_start("\xE3\x80\x80\t x \xC2\xA0"), "x \xC2\xA0");  // the end stays
  EXPECT_EQ(trim_unicode_start(" \xFF x"), "\xFF x");
  EXPECT_EQ(trim_unicode_start("\xC2\x85\xE2\x80"), "\xE2\x80");  // a cut sequence is not white space
  // Five bytes but three scalars, as each accented letter takes two.
  EXPECT_EQ(scalar_count("\xC3\xA9t\xC3\xA9"), 3u);
  // The explicit length keeps the zero byte, where a bare literal would end.
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));        // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(has_control_character("a\x7F"));
  // U+009F is the last C1 control; the next scalar, U+00A0, is not one.
  EXPECT_TRUE(has_control_character("a\xC2\x9F"));
  EXPECT_FALSE(has_control_character("a\xC2\xA0"));
  EXPECT_EQ(split_unicode_white_space(" EGL_a\xE2\x80\x83" "EGL_b  c "), (Views{"EGL_a", "EGL_b", "c"}));
}

TEST(Text, ControlCharactersEscapeToOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0\x1F\x7F", 3), "\\u{0}\\u{1f}\\u{7f}"},
      {"a\xC2\x85" "b\xC2\x9F", "a\\u{85}b\\u{9f}"},  // C1 controls
      {"\xC2\xA0\xC3\xA9\xE6\x97\xA5", "\xC2\xA0\xC3\xA9\xE6\x97\xA5"},  // other scalars stay
      // A lead byte without its continuation keeps to itself: the break after it is escaped.
      {"a\xC3\nb", "a\xC3\\nb"},
      {"a\xE2\x82\nb", "a\xE2\x82\\nb"},
      {"\x85\xFF\n", "\x85\xFF\\n"},
  };
  for (const auto& [input, escaped] : cases) {
    const std::string out = escape_control_characters(input);
    EXPECT_EQ(out, escaped) << input;
    // Escaped output may still hold invalid bytes, so it is decoded lossily first; this shows that
    // the decoding does not bring a control character back.
    EXPECT_FALSE(has_control_character(utf8_lossy(out))) << input;
  }
}

TEST(Text, LossyDecodingReplacesEachMaximalBadSequenceOnce) {
  // Two truncated sequences: one replacement character each, not one a byte.
  EXPECT_EQ(utf8_lossy("a\xE2\x82" "b\xF0\x9F\x98" "c"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
}

TEST(Text, DecimalNumbersAndAsciiLowercase) {
  const struct {
    std::string_view text;
    // An empty optional marks text that must be refused: 65535 still fits 16 bits, 65536 does not,
    // and one leading plus is allowed but not two.
    std::optional<std::uint16_t> value;
  } cases[] = {{"0", 0}, {"+443", 443}, {"65535", 65535}, {"65536", std::nullopt}, {"", std::nullopt},
               {"+", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
               {"++1", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.value) << c.text;
  EXPECT_EQ(ascii_lowercase("UDP Vorn.CHAT \xC3\x89"), "udp vorn.chat \xC3\x89");
}

TEST(Text, AsciiTrimSplitAndLines) {
  EXPECT_EQ(trim_ascii(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim_ascii_start("  a "), "a ");
  EXPECT_EQ(trim_ascii_end("  a \r\f"), "  a");
  EXPECT_EQ(trim_ascii("\va\v"), "\va\v");  // vertical tab is no ASCII white space
  EXPECT_EQ(trim_ascii("\xC2\xA0" "a"), "\xC2\xA0" "a");  // only ASCII white space
  EXPECT_EQ(split_ascii_white_space("  cpu  1 2\t3\n"), (Views{"cpu", "1", "2", "3"}));
  EXPECT_TRUE(split_ascii_white_space(" \n ").empty());
  // Unlike the white space split, which swallows runs, this one keeps empty fields, so even empty
  // text gives one field.
  EXPECT_EQ(split_on("a,,b", ','), (Views{"a", "", "b"}));
  EXPECT_EQ(split_on("", ','), (Views{""}));
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (Views{"a", "b", "", "c"}));
  // A final line break ends the last line and does not start an empty one.
  EXPECT_EQ(split_lines("a\n"), (Views{"a"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, HexAndUuid) {
  EXPECT_EQ(to_lower_hex(std::array<std::uint8_t, 3>{0x00, 0xAB, 0x7f}), "00ab7f");
  // 0xFE is negative where char is signed, so it must be widened as an unsigned byte to give "fe".
  EXPECT_EQ(to_lower_hex(std::string_view("\x01\xFE", 2)), "01fe");
  std::array<std::uint8_t, 16> bytes{};
  // 17 is 0x11, so the bytes run 0x00, 0x11 up to 15 * 17 = 0xff, and a misplaced one shows in the
  // text.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(uuid_text(bytes), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(parse_hex_u64("7fFF"), 0x7fffu);
}

} // namespace
} // namespace vorn::core
