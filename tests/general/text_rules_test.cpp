#include "general/text_rules.h"

#include <gtest/gtest.h>

namespace vorn::unicode {
namespace {

TEST(TextRules, WhiteSpaceLowerCaseAndDecoding) {
  EXPECT_EQ(trim_unicode("\xC2\xA0\t x y\xC2\x85\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode(" \n "), "");
  EXPECT_EQ(to_lower_unicode("GAME.EXE"), "game.exe");
  EXPECT_EQ(to_lower_unicode("\xC3\x84RGER.EXE"), "\xC3\xA4rger.exe");
  EXPECT_EQ(to_lower_unicode(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(scalar_count("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));        // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(has_control_character("a\x7F"));
  EXPECT_TRUE(has_control_character("a\xC2\x9F"));
  EXPECT_FALSE(has_control_character("a\xC2\xA0"));
  EXPECT_EQ(split_unicode_white_space(" EGL_a\xE2\x80\x83" "EGL_b  c "),
            (std::vector<std::string_view>{"EGL_a", "EGL_b", "c"}));
}

} // namespace
} // namespace vorn::unicode
