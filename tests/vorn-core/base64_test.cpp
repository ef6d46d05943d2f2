#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/core/base64.h"

namespace vorn::core {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, RoundTripsEveryTailLengthWithAndWithoutPadding) {
  // RFC 4648's test vectors, both alphabets.
  const struct {
    std::string_view raw, standard, url;
  } cases[] = {{"", "", ""},         {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.standard) << c.raw;
    EXPECT_EQ(base64_decode(c.standard), bytes_of(c.raw)) << c.standard;
    EXPECT_EQ(base64url_encode(c.raw), c.url) << c.raw;
    EXPECT_EQ(base64url_decode(c.url), std::string(c.raw)) << c.url;
  }
  EXPECT_EQ(base64url_decode("Zm8="), std::string("fo"));  // padding some writers add
}

TEST(Base64, RefusesMalformedText) {
  for (const char* bad : {"abc", "ab=c", "a===", "ab!d", "====", "Zg==Zg==", "-_8="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  for (const char* bad : {"+/8", "Zm 8", "Zm\n8"}) EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
}

TEST(Base64, RefusesUnusedBitsSetInTheLastGroup) {
  // "Zh==" and "Zm9=" would decode to "f" and "fo" with their last bits ignored;
  // those bytes have one text each, and a second one is refused.
  for (const char* bad : {"Zh==", "Zv==", "Zm9=", "Zm9vYm==", "Zm9vYmF="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(base64_decode("Zm9vYmE="), bytes_of("fooba"));
}

} // namespace
} // namespace vorn::core
