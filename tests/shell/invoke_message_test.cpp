// The page API's own message form is read by a shorter way than the whole
// message; on every payload it must give the same value, of the same kinds, or
// leave the message to the whole read.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../conformance/json_suite.h"
#include "invoke_message.h"

namespace vorn::shell::detail {
namespace {

struct PayloadCase {
  const char* name;
  std::string payload;
};

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class PlainMessageTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PlainMessageTest, ReadsAsTheWholeMessageReads) {
  const std::string text = R"({"cmd":"echo","payload":)" + GetParam().payload + "}";
  const auto full = parse_full_message(text);
  const auto plain = parse_plain_message(text);
  if (!full) {
    EXPECT_FALSE(plain.has_value()) << "the whole read refuses: " << full.error();
    return;
  }
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->command, "echo");
  EXPECT_TRUE(same_payload(plain->payload, full.value().payload)) << GetParam().payload;
  EXPECT_EQ(plain->repeated_members, full.value().repeated_members) << GetParam().payload;
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, PlainMessageTest,
    ::testing::Values(
        PayloadCase{"small_object", R"({"i":5})"}, PayloadCase{"negative", R"({"i":-5})"},
        PayloadCase{"zero_and_minus_zero", "[0,-0]"},
        PayloadCase{"largest_19_digits", "9999999999999999999"},
        PayloadCase{"largest_unsigned", "18446744073709551615"},
        PayloadCase{"past_unsigned", "18446744073709551616"},
        PayloadCase{"most_negative", "-9223372036854775808"},
        PayloadCase{"past_most_negative", "-9223372036854775809"},
        PayloadCase{"fractions_and_exponents", "[1.5,-0.0,1e3,2E-2]"}, PayloadCase{"leading_zero", "01"},
        PayloadCase{"lone_minus", "-"}, PayloadCase{"simple_escapes", R"("a\"b\\c\/d\b\f\n\r\t")"},
        PayloadCase{"unicode_escapes", R"(["\u00e9","\ud83d\ude00"])"},
        PayloadCase{"lone_surrogate", R"("\ud83d")"}, PayloadCase{"raw_utf8", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        PayloadCase{"bad_utf8", "\"\xc3\""}, PayloadCase{"raw_control_character", "\"a\x01\""},
        PayloadCase{"delete_character", "\"a\x7f\""}, PayloadCase{"unknown_escape", R"("\q")"},
        PayloadCase{"repeated_member", R"({"a":1,"a":[2]})"},
        PayloadCase{"repeated_record_member", R"({"peers":[{"account":"a","account":"b"}]})"},
        PayloadCase{"spaces_everywhere", " [ 1 ,\ttrue ,\nfalse ,\rnull , [ ] , { } , { \"k\" : \"v\" } ] "},
        PayloadCase{"cut_literal", "tru"}, PayloadCase{"literal_with_tail", "nullx"},
        PayloadCase{"missing_comma", R"([1 2])"}, PayloadCase{"trailing_comma", R"({"a":1,})"},
        PayloadCase{"deepest_allowed", nested(128)}, PayloadCase{"one_too_deep", nested(129)},
        PayloadCase{"byte_order_mark", "\xEF\xBB\xBF{}"}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

// JSONTestSuite's files as the payload of an invoke: the must-parse ones are
// taken, the must-not ones refused, and both reads agree on every file.
TEST(InvokeConformance, JsonSuiteFilesAsPayloads) {
  const auto files = conformance::json_suite_files();
  ASSERT_EQ(files.size(), 318u) << "the vendored suite is incomplete";
  std::vector<std::string> either_accepted;
  for (const auto& file : files) {
    const std::string text = R"({"cmd":"echo","payload":)" + file.bytes + "}";
    const auto message = parse_message(text);
    const auto full = parse_full_message(text);
    const auto plain = parse_plain_message(text);
    EXPECT_EQ(static_cast<bool>(message), static_cast<bool>(full)) << file.name;
    if (plain) {
      EXPECT_TRUE(full && same_payload(plain->payload, full.value().payload)) << file.name << ": the reads disagree";
    }
    if (file.name.starts_with("y_")) {
      EXPECT_TRUE(message) << file.name << ": " << message.error();
    } else if (file.name.starts_with("n_")) {
      EXPECT_FALSE(message) << file.name << " was accepted";
    } else if (message) {
      either_accepted.push_back(file.name);
    }
  }
  // Numbers past a double's range at the large end, invalid UTF-8, lone
  // surrogates, UTF-16, a byte order mark and 500 levels are refused; what
  // remains accepted of the undecided files:
  EXPECT_EQ(either_accepted, (std::vector<std::string>{"i_number_double_huge_neg_exp", "i_number_real_underflow",
                                                       "i_number_too_big_neg_int", "i_number_too_big_pos_int",
                                                       "i_number_very_big_negative_int"}));
}

// The reader ends its input at a NUL byte; a message with one anywhere is
// refused, whichever read takes it and whatever follows the NUL.
TEST(InvokeMessage, ANulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  for (const std::string& text :
       {R"({"cmd":"suite","payload":[1]})"s + '\0' + "garbage", R"({"cmd":"suite","payload":[1]})"s + '\0',
        R"({"cmd":"suite","payload":[1)"s + '\0' + "]}", R"({"payload":[1],"cmd":"suite"})"s + '\0' + "}",
        R"({"cmd":"suite","payload":"a)"s + '\0' + R"(b"})"}) {
    EXPECT_FALSE(parse_full_message(text)) << "the whole read took a NUL";
    EXPECT_FALSE(parse_message(text)) << "the message read took a NUL";
  }
  EXPECT_TRUE(parse_message(R"({"cmd":"suite","payload":[1]} )"));
}

TEST(PlainMessageTest, NumbersKeepTheKindTheLibraryGivesThem) {
  const auto plain = parse_plain_message(R"({"cmd":"echo","payload":[7,-7,7.5]})");
  ASSERT_TRUE(plain.has_value());
  const auto& values = *std::get_if<nlohmann::json>(&plain->payload);
  EXPECT_TRUE(values[0].is_number_unsigned());
  EXPECT_TRUE(values[1].is_number_integer() && !values[1].is_number_unsigned());
  EXPECT_TRUE(values[2].is_number_float());
}

// Records that refuse a member given twice learn of it here; the value keeps
// the later member either way, and the argument keys themselves are the
// library's business.
TEST(PlainMessageTest, AMemberGivenTwiceInsideAnArgumentIsNoted) {
  const std::string payload =
      R"({"peers":[{"account":"a","device":"d"},{"account":"a","device":"d","device":"e","account":"b"}],)"
      R"("mirror":{"room":{"x":1,"x":2}},"mode":"dark","mode":"local","lanPeers":[{"account":"a"},{"account":"a"}]})";
  for (const auto& text : {R"({"cmd":"echo","payload":)" + payload + "}",
                           R"({"payload":)" + payload + R"(,"cmd":"echo","headers":{}})"}) {
    const auto read = parse_message(text);
    ASSERT_TRUE(read) << read.error();
    const std::map<std::string, std::string> expected{{"peers", "device"}, {"mirror", "x"}};
    EXPECT_EQ(read.value().repeated_members, expected) << text;
    const auto& value = *std::get_if<nlohmann::json>(&read.value().payload);
    EXPECT_EQ(value["peers"][1]["device"], "e");
    EXPECT_EQ(value["mode"], "local");
  }
}

} // namespace
} // namespace vorn::shell::detail
