#include <gtest/gtest.h>

#include "support.h"
#include "vorn/tor_directory/hex.h"
#include "vorn/tor_directory/input_text.h"
#include "vorn/tor_directory/protocols.h"
#include "vorn/tor_directory/stored_time.h"

namespace vorn::tor_directory {
namespace {

using test::at;

TEST(StoredTimeTest, WritesTheStoredLayoutAndReadsItBack) {
  EXPECT_EQ(format_stored_time(at(2025, 6, 1, 12)), "2025-06-01 12:00:00.0+00:00");
  const SystemTime precise = at(2025, 12, 31, 23, 59, 59) + std::chrono::nanoseconds(123456789);
  EXPECT_EQ(format_stored_time(precise), "2025-12-31 23:59:59.123456789+00:00");
  EXPECT_EQ(format_stored_time(at(2025, 1, 2) + std::chrono::milliseconds(500)), "2025-01-02 00:00:00.5+00:00");
  for (SystemTime t : {at(2025, 6, 1, 12), precise, at(1999, 2, 28, 1, 2, 3)}) {
    EXPECT_EQ(parse_stored_time(format_stored_time(t)), t);
  }
  EXPECT_EQ(parse_stored_time("2025-06-01 12:00:00"), at(2025, 6, 1, 12));  // datetime('now')
  EXPECT_EQ(parse_stored_time("2025-06-01 14:00:00.0+02:00"), at(2025, 6, 1, 12));
  for (const char* bad : {"", "2025-06-01", "2025-13-01 00:00:00.0+00:00", "2025-02-30 00:00:00",
                          "2025-06-01 12:00:00.+00:00", "2025-06-01 12:00:00.0+0000", "garbage here"}) {
    EXPECT_FALSE(parse_stored_time(bad)) << bad;
  }
}

// Every text the layout allows either names the same instant when read back
// or is refused; none may wrap into another century.
TEST(StoredTimeTest, ExtremeYearsRoundTripOrAreRefused) {
  struct Case {
    const char* text;
    std::optional<SystemTime> expected;  // nullopt: refused
  };
  const Case cases[] = {
      {"9999-12-31 23:59:59", std::nullopt},
      {"9999-12-31 23:59:59.999999999+00:00", std::nullopt},
      {"9999-01-01 00:00:00.0+00:00", std::nullopt},
      {"0000-01-01 00:00:00", std::nullopt},
      {"0000-01-01 00:00:00.0+00:00", std::nullopt},
      {"2262-04-11 23:47:17", std::nullopt},
      {"2262-04-11 23:47:16.854775808+00:00", std::nullopt},
      {"2262-04-11 23:47:16.854775807+00:00", SystemTime::max()},
      {"2262-04-12 00:47:16.854775807+01:00", SystemTime::max()},
      {"2262-04-11 22:47:16.854775807-01:00", SystemTime::max()},
      {"2262-04-11 23:00:00.0-01:00", std::nullopt},
      {"1677-09-21 00:12:43.145224192+00:00", SystemTime::min()},
      {"1677-09-21 00:12:43.145224191+00:00", std::nullopt},
      {"2262-04-11 23:47:16", at(2262, 4, 11, 23, 47, 16)},
      {"1970-01-01 00:00:00", SystemTime{}},
      {"1969-12-31 23:59:59.5+00:00", SystemTime{} - std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_stored_time(c.text);
    EXPECT_EQ(parsed, c.expected) << c.text;
    if (parsed) {
      EXPECT_EQ(parse_stored_time(format_stored_time(*parsed)), parsed) << c.text;
    }
  }
  EXPECT_EQ(format_stored_time(SystemTime::max()), "2262-04-11 23:47:16.854775807+00:00");
  EXPECT_EQ(format_stored_time(SystemTime::min()), "1677-09-21 00:12:43.145224192+00:00");
  EXPECT_EQ(saturating_add(SystemTime::max() - std::chrono::hours(1), std::chrono::hours(96)), SystemTime::max());
  EXPECT_EQ(saturating_add(SystemTime::min(), -std::chrono::hours(1)), SystemTime::min());
}

TEST(HexTest, LowercaseOutMixedCaseInAndNamedErrors) {
  const std::array<std::uint8_t, 3> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00abff");
  EXPECT_EQ(hex_decode_array<3>("00ABff").value(), bytes);
  EXPECT_EQ(hex_decode_array<3>("00abf").error().kind, HexError::Kind::odd_length);
  EXPECT_EQ(hex_decode_array<3>("00ab").error().kind, HexError::Kind::wrong_length);
  const auto bad = hex_decode_array<3>("00agff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HexError::Kind::invalid_character);
  EXPECT_EQ(bad.error().character, 'g');
  EXPECT_EQ(bad.error().index, 3u);
}

TEST(Sha3Test, PrefixDigestThenContinue) {
  // FIPS 202 test vector for the empty message.
  EXPECT_EQ(hex_encode(sha3_256("")), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  Sha3_256 hasher;
  hasher.update("signed part ");
  EXPECT_EQ(hasher.digest(), sha3_256("signed part "));
  hasher.update("and signature");
  EXPECT_EQ(hasher.digest(), sha3_256("signed part and signature"));
}

TEST(InputTextTest, Utf8CheckedOnceWhenValidEveryTimeWhenNot) {
  const auto good = InputText::from_bytes("caf\xc3\xa9");
  EXPECT_EQ(input_text_from_bytes(good).value(), "caf\xc3\xa9");
  EXPECT_EQ(input_text_from_bytes(good).value(), "caf\xc3\xa9");
  const auto bad = InputText::from_bytes("ab\xff" "cd");
  for (int i = 0; i < 2; ++i) {
    auto result = input_text_from_bytes(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().valid_up_to, 2u);
    EXPECT_EQ(result.error().error_len, 1u);
  }
  // Torn in the middle of a sequence, surrogates and overlong forms.
  EXPECT_EQ(validate_utf8("ab\xe2\x82")->error_len, std::nullopt);
  EXPECT_TRUE(validate_utf8("\xed\xa0\x80"));
  EXPECT_TRUE(validate_utf8("\xc0\xaf"));
  EXPECT_FALSE(validate_utf8("\xf0\x9f\x98\x80"));
}

TEST(ProtocolsTest, ParsesCanonicalisesAndRefusesBadLists) {
  auto list = ProtocolList::parse("Relay=1-4 Link=5,3-4 Cons=");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->to_string(), "Cons= Link=3-5 Relay=1-4");
  EXPECT_TRUE(list->supports("Link", 4));
  EXPECT_FALSE(list->supports("Link", 2));
  for (const char* bad : {"Link", "Link=1-x", "Link=3-1", "Link=64", "Link=1 Link=2", "=1", "Li nk=1"}) {
    EXPECT_FALSE(ProtocolList::parse(bad)) << bad;
  }
}

TEST(ProtocolsTest, JsonIsCompactOrderedAndStrict) {
  ProtocolStatuses statuses{{*ProtocolList::parse("Link=4-5"), *ProtocolList::parse("Link=4")},
                            {*ProtocolList::parse("Relay=2"), *ProtocolList::parse("")}};
  const std::string json = protocol_statuses_to_json(statuses);
  EXPECT_EQ(json, R"({"client":{"recommended":"Link=4-5","required":"Link=4"},)"
                  R"("relay":{"recommended":"Relay=2","required":""}})");
  EXPECT_EQ(protocol_statuses_from_json(json).value(), statuses);
  for (const char* bad : {"", "[]", R"({"client":{}})", R"({"client":{"recommended":"Link=4","required":3},)"
                          R"("relay":{"recommended":"","required":""}})",
                          R"({"client":{"recommended":"Link=x","required":""},"relay":{"recommended":"","required":""}})"}) {
    EXPECT_FALSE(protocol_statuses_from_json(bad)) << bad;
  }
}

TEST(LifetimeTest, TimesMustBeStrictlyIncreasing) {
  const SystemTime t = at(2025, 1, 1);
  EXPECT_TRUE(Lifetime::create(t, t + std::chrono::hours(1), t + std::chrono::hours(2)));
  EXPECT_FALSE(Lifetime::create(t, t, t + std::chrono::hours(2)));
  EXPECT_FALSE(Lifetime::create(t, t + std::chrono::hours(3), t + std::chrono::hours(2)));
}

} // namespace
} // namespace vorn::tor_directory
