#include "vorn/core/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::core {
namespace {

enum class Side { both, left, right };

constexpr auto json_describe(const Side*) {
  return json_enum<Side>("Side", json_variant("both", Side::both), json_variant("left", Side::left),
                         json_variant("right", Side::right));
}

struct Entry {
  std::string app;
  float original = 0;
  std::uint64_t at = 0;
  std::optional<std::string> note;
};

constexpr auto json_describe(const Entry*) {
  return json_record<Entry>("Entry", UnknownFields::skip, json_field("app", &Entry::app),
                            json_field("original", &Entry::original),
                            json_field("at", &Entry::at), json_field("note", &Entry::note));
}

struct Strict {
  std::uint8_t version = 0;
  Side side = Side::both;
  std::map<std::string, std::string> secrets;
};

constexpr auto json_describe(const Strict*) {
  return json_record<Strict>("State", UnknownFields::deny, json_field("version", &Strict::version),
                             json_field("side", &Strict::side),
                             json_field("secrets", &Strict::secrets));
}

struct Wide {
  std::int8_t i8 = 0;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
  bool flag = false;
  std::vector<Entry> entries;
  nlohmann::json extra;
};

constexpr auto json_describe(const Wide*) {
  return json_record<Wide>(
      "Wide", UnknownFields::skip, json_field("i8", &Wide::i8, Presence::defaulted),
      json_field("i64", &Wide::i64, Presence::defaulted),
      json_field("u32", &Wide::u32, Presence::defaulted),
      json_field("u64", &Wide::u64, Presence::defaulted),
      json_field("f64", &Wide::f64, Presence::defaulted),
      json_field("flag", &Wide::flag, Presence::defaulted),
      json_field("entries", &Wide::entries, Presence::defaulted),
      json_field("extra", &Wide::extra, Presence::defaulted));
}

struct ErrorCase {
  const char* input;
  const char* error;
};

class StrictErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(StrictErrors, TextNamesTheFaultAndItsPosition) {
  auto read = json_read<Strict>(GetParam().input);
  ASSERT_FALSE(read) << GetParam().input;
  EXPECT_EQ(read.error().text(), GetParam().error) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrictErrors,
    ::testing::Values(
        ErrorCase{R"({"version":1,"version":1,"side":"left","secrets":{}})",
                  "duplicate field `version` at line 1 column 22"},
        ErrorCase{R"({"version":1,"secrets":{}})", "missing field `side` at line 1 column 26"},
        ErrorCase{R"({"side":"left","secrets":{}})", "missing field `version` at line 1 column 28"},
        ErrorCase{R"({"version":1,"extra":null})",
                  "unknown field `extra`, expected one of `version`, `side`, `secrets` at line 1 "
                  "column 20"},
        ErrorCase{R"([1,"left"])", "invalid length 2, expected struct State with 3 elements at "
                                   "line 1 column 10"},
        ErrorCase{R"([1,"left",{},4])", "invalid length 4, expected struct State with 3 elements "
                                        "at line 1 column 15"},
        ErrorCase{R"(["left",1,{}])", "invalid type: string \"left\", expected u8 at line 1 column 7"},
        ErrorCase{R"({"version":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 "
                                        "column 14"},
        ErrorCase{R"({"version":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
        ErrorCase{R"({"version":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
        ErrorCase{"{\n  \"version\": \"1\"}",
                  "invalid type: string \"1\", expected u8 at line 2 column 16"},
        ErrorCase{R"({"version":null})", "invalid type: null, expected u8 at line 1 column 15"},
        ErrorCase{R"({"version":true})", "invalid type: boolean `true`, expected u8 at line 1 column 15"},
        ErrorCase{R"({"version":[1]})", "invalid type: a sequence, expected u8 at line 1 column 12"},
        ErrorCase{R"({"version":1,"side":"Left"})",
                  "unknown variant `Left`, expected one of `both`, `left`, `right` at line 1 column 26"},
        ErrorCase{R"({"version":1,"side":5})",
                  "invalid type: integer `5`, expected enum Side at line 1 column 21"},
        ErrorCase{R"({"version":1,"side":"left","secrets":{"a":1}})",
                  "invalid type: integer `1`, expected a string at line 1 column 43"},
        ErrorCase{R"("x")", "invalid type: string \"x\", expected struct State at line 1 column 3"},
        ErrorCase{R"({"version":1,"side":"left","secrets":{}} x)", "trailing characters at line 1 column 42"},
        ErrorCase{R"({"version":1,"side":"left","secrets":{}},)", "trailing characters at line 1 column 41"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        ErrorCase{R"({"version":1,)", "EOF while parsing an object at line 1 column 13"},
        ErrorCase{R"({"version":1,"side":"le)", "EOF while parsing a string at line 1 column 23"},
        ErrorCase{R"([1,"left",{},])", "trailing comma at line 1 column 14"},
        ErrorCase{R"({"version" 1})", "expected `:` at line 1 column 12"},
        ErrorCase{R"({"version":01})", "expected `,` or `}` at line 1 column 13"},
        ErrorCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"}));

TEST(JsonRead, AcceptsObjectInAnyOrderArrayFormAndSingleKeyVariant) {
  const char* inputs[] = {
      R"({"version":0,"side":"left","secrets":{"b":"2","a":"1"}})",
      R"( {"secrets":{"a":"1","b":"2"},"side":{"left":null},"version":0} )",
      "[0,\"left\",{\"a\":\"0\",\"b\":\"2\",\"a\":\"1\"}]\n",
  };
  for (const char* input : inputs) {
    auto read = json_read<Strict>(input);
    ASSERT_TRUE(read) << input << ": " << read.error().text();
    EXPECT_EQ(read->version, 0);
    EXPECT_EQ(read->side, Side::left);
    EXPECT_EQ(read->secrets, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  }
  EXPECT_EQ(json_read<Strict>(R"([255,"right",{}])")->version, 255);
}

TEST(JsonRead, SkipsUndeclaredKeysWholeAndDefaultsOptionalFields) {
  auto read = json_read<Entry>(
      R"({"junk":{"deep":[1,{"app":"no"},[[]]]},"app":"game","original":0.5,"at":7,"z":"app"})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->app, "game");
  EXPECT_FLOAT_EQ(read->original, 0.5F);
  EXPECT_EQ(read->at, 7U);
  EXPECT_FALSE(read->note.has_value());

  auto with_note = json_read<Entry>(R"(["a",1,2,"n"])");
  ASSERT_TRUE(with_note) << with_note.error().text();
  EXPECT_EQ(with_note->note, "n");
  EXPECT_FLOAT_EQ(with_note->original, 1.0F);

  // The optional last field may be left out of the array form; required ones not.
  EXPECT_TRUE(json_read<Entry>(R"(["a",1,2])"));
  EXPECT_EQ(json_read<Entry>(R"(["a",1])").error().message,
            "invalid length 2, expected struct Entry with 4 elements");
}

TEST(JsonRead, IntegerBoundsPerWidth) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"i8":-128,"i64":-9223372036854775808,"u32":4294967295,"u64":18446744073709551615})",
       nullptr},
      {R"({"i8":-129})", "invalid value: integer `-129`, expected i8"},
      {R"({"i8":128})", "invalid value: integer `128`, expected i8"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"u32":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"u64":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"i64":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {R"({"f64":1e400})", "number out of range"},
  };
  for (const Case& c : cases) {
    auto read = json_read<Wide>(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.input << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << c.input;
      EXPECT_EQ(read.error().message, c.error) << c.input;
    }
  }
}

TEST(JsonRead, DepthLimitRefusesDeepNestingEvenInSkippedValues) {
  std::string deep = R"({"skipped":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto read = json_read<Entry>(deep);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "recursion limit exceeded");

  std::string shallow = R"({"app":"a","original":1,"at":1,"skipped":)" + std::string(100, '[') +
                        std::string(100, ']') + "}";
  EXPECT_TRUE(json_read<Entry>(shallow));

  // A hostile document is refused while read, never built: also into a JSON value.
  constexpr std::size_t kHostile = 100'000;
  const std::string hostile = std::string(kHostile, '[') + std::string(kHostile, ']');
  auto value = json_read<nlohmann::json>(hostile);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "recursion limit exceeded");
  EXPECT_TRUE(json_read<nlohmann::json>(std::string(128, '[') + std::string(128, ']')));
}

TEST(JsonBind, SameRulesWithoutPosition) {
  const auto count = nlohmann::json::parse(R"({"ok":5,"neg":-1,"big":4294967296,"frac":2.5,"s":"x","n":null})");
  EXPECT_EQ(*json_bind<std::uint32_t>(count["ok"]), 5U);
  EXPECT_EQ(json_bind<std::uint32_t>(count["neg"]).error().text(),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(json_bind<std::uint32_t>(count["big"]).error().text(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json_bind<std::uint32_t>(count["frac"]).error().text(),
            "invalid type: floating point `2.5`, expected u32");
  EXPECT_EQ(json_bind<bool>(count["s"]).error().text(), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(json_bind<std::string>(count["n"]).error().text(), "invalid type: null, expected a string");
  EXPECT_FALSE(json_bind<std::optional<std::string>>(count["n"])->has_value());
  EXPECT_EQ(json_bind<std::vector<Side>>(nlohmann::json::parse(R"(["both","up"])")).error().text(),
            "unknown variant `up`, expected one of `both`, `left`, `right`");

  const auto entry = json_bind<Entry>(nlohmann::json::parse(R"({"app":"a","at":1})"));
  EXPECT_EQ(entry.error().text(), "missing field `original`");
}

TEST(JsonWrite, CompactInDeclarationOrderAndRoundTrips) {
  Wide wide;
  wide.i8 = -3;
  wide.u64 = 18446744073709551615ULL;
  wide.f64 = 0.25;
  wide.flag = true;
  wide.entries.push_back(Entry{"a\"b", 0.1F, 9, std::nullopt});
  wide.extra = nlohmann::json::parse(R"({"k":[1,"two"]})");
  auto text = json_dump(wide);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"i8":-3,"i64":0,"u32":0,"u64":18446744073709551615,"f64":0.25,"flag":true,)"
            R"("entries":[{"app":"a\"b","original":0.1,"at":9,"note":null}],"extra":{"k":[1,"two"]}})");

  auto back = json_read<Wide>(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(json_dump(*back).value(), *text);

  Strict strict{1, Side::right, {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(json_dump(strict).value(), R"({"version":1,"side":"right","secrets":{"a":"1","b":"2"}})");

  EXPECT_FALSE(json_dump(std::string("\xFF")));
  EXPECT_EQ(json_dump(std::optional<double>(std::nan(""))).value(), "null");
}

} // namespace
} // namespace vorn::core
