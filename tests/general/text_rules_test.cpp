#include "general/text_rules.h"

#include <gtest/gtest.h>

namespace vorn::unicode {
namespace {

TEST(TextRules, LowerCase) {
  EXPECT_EQ(to_lower_unicode("GAME.EXE"), "game.exe");
  EXPECT_EQ(to_lower_unicode("\xC3\x84RGER.EXE"), "\xC3\xA4rger.exe");
  EXPECT_EQ(to_lower_unicode(std::string("A\0B", 3)), std::string("a\0b", 3));
}

} // namespace
} // namespace vorn::unicode
