// The strict reader against JSONTestSuite: every file that must parse does,
// but for the two with a repeated key, which this reader refuses by contract;
// every file that must not is refused. The files a parser may take either way
// are listed with what this reader does, so a change in them shows.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../conformance/json_suite.h"
#include "vorn/core/json_record.h"

namespace vorn::core {
namespace {

TEST(JsonSuite, MustParseIsAcceptedMustNotIsRefused) {
  const auto files = conformance::json_suite_files();
  ASSERT_EQ(files.size(), 318u) << "the vendored suite is incomplete";
  std::size_t accepted = 0;
  std::size_t refused = 0;
  std::vector<std::string> either_accepted;
  for (const auto& file : files) {
    const auto read = json_read<nlohmann::json>(file.bytes);
    if (file.name.starts_with("y_object_duplicated_key")) {
      // JSON permits a repeated key; this reader's contract refuses one.
      ASSERT_FALSE(read) << file.name;
      EXPECT_EQ(read.error().message, "duplicate field `a`");
    } else if (file.name.starts_with("y_")) {
      EXPECT_TRUE(read) << file.name << ": " << read.error().text();
      accepted += read ? 1 : 0;
    } else if (file.name.starts_with("n_")) {
      EXPECT_FALSE(read) << file.name << " was accepted";
      refused += read ? 0 : 1;
    } else if (read) {
      either_accepted.push_back(file.name);
    }
  }
  EXPECT_EQ(accepted, 93u);  // of 95: all but the two repeated keys
  EXPECT_EQ(refused, 188u);
  // Numbers beyond a double's range are refused; invalid UTF-8, lone
  // surrogates, UTF-16 and a byte order mark are refused; 500 levels pass the
  // depth limit. What remains accepted of the undecided files:
  EXPECT_EQ(either_accepted, (std::vector<std::string>{"i_number_double_huge_neg_exp", "i_number_real_underflow",
                                                       "i_number_too_big_neg_int", "i_number_too_big_pos_int",
                                                       "i_number_very_big_negative_int"}));
}

TEST(JsonSuite, NothingButWhitespaceFollowsTheValueNotEvenAfterANul) {
  for (const std::string text : {std::string("[1]\0garbage", 11), std::string("[1]\0", 4), std::string("1 \0 ", 4)}) {
    const auto read = json_read<nlohmann::json>(text);
    ASSERT_FALSE(read) << "accepted with a NUL at " << text.find('\0');
    EXPECT_EQ(read.error().message, "trailing characters");
    EXPECT_EQ(read.error().column, text.find('\0') + 1);
  }
  EXPECT_TRUE(json_read<nlohmann::json>("[1] \n\t"));
}

TEST(JsonSuite, AnyValueRefusesAKeyGivenTwiceInOneObject) {
  for (const char* text : {R"({"a":1,"a":2})", R"({"a":{},"a":[]})", R"([{"k":1},{"x":{"k":1,"k":1}}])"}) {
    const auto read = json_read<nlohmann::json>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message.rfind("duplicate field `", 0), 0u) << read.error().text();
  }
  // The same key in different objects, and a record's free-form member, as before.
  EXPECT_TRUE(json_read<nlohmann::json>(R"([{"k":1},{"k":2,"x":{"k":3}}])"));
  EXPECT_EQ(json_read<nlohmann::ordered_json>(R"({"b":1,"a":{"b":2}})").value().dump(), R"({"b":1,"a":{"b":2}})");
}

} // namespace
} // namespace vorn::core
