/*
 * These tests pin down which strings the store accepts as record paths, list prefixes, list
 * requests and journal/revision pairs, and how accepted ones map to files and directories. Two
 * tables pair a text with its expected verdict and run it through the parser; the other tests call
 * the checks directly and compare exact error texts. Those texts are part of what is tested, so
 * rewording one in the store breaks cases here. Nothing here opens a store or touches the disk.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peerweave/account/store_paths.h"
#include "store_test_support.h"

namespace vorn {
namespace {

using test::hex_key;
using test::space_base;

const std::string kSpace = hex_key('a');
const std::string kKey = hex_key('b');

// Appends the same key `count` times under the default space, with no trailing slash: keys(2) ends
// in "records/" plus two 64-character keys joined by "/". Repeating one key is enough because the
// cases using it vary only the depth.
std::string keys(std::size_t count) {
  std::string path = space_base() + "records";
  for (std::size_t i = 0; i < count; ++i) path += "/" + kKey;
  return path;
}

struct PathCase {
  std::string text;
  bool valid;
};

TEST(StorePaths, RecordPathRules) {
  // The depth limit is tested on both sides, 64 keys accepted and 65 refused, and so is the key
  // length, with 63 and 65 characters around the valid 64. The NUL case appends a one-character
  // string because a "\0" inside a literal would end the text before the parser saw it.
  const std::vector<PathCase> cases = {
      {space_base() + "journal", true},
      {space_base() + "revision", true},
      {keys(1), true},
      {keys(64), true},
      {keys(65), false},
      {keys(1) + "/", false},
      {space_base() + "Journal", false},
      {space_base() + "journal/", false},
      {space_base() + "records", false},
      {"peerweave/" + kSpace, false},
      {"peerweave/" + hex_key('A') + "/journal", false},
      {"peerweave/" + std::string(63, 'a') + "/journal", false},
      {"peerweave/" + std::string(65, 'a') + "/journal", false},
      {space_base() + "records/" + std::string(63, 'b'), false},
      {space_base() + "records/" + std::string(64, 'B'), false},
      {space_base() + "records/../records/" + kKey, false},
      {space_base() + "records/./" + kKey, false},
      {space_base() + "records//" + kKey, false},
      {"/" + keys(1), false},
      {"\\" + keys(1), false},
      {space_base() + "records\\" + kKey, false},
      {space_base() + "records:" + kKey, false},
      {keys(1) + std::string(1, '\0'), false},
      {"", false},
      {"other/" + kSpace + "/journal", false},
  };
  for (const auto& c : cases) {
    const auto result = parse_record_path(c.text);
    EXPECT_EQ(result.has_value(), c.valid) << c.text;
    // An accepted path holds no error, so the text is compared only after a refusal.
    if (!result) {
      EXPECT_EQ(result.error(), "peerweave store path is invalid");
    }
  }
}

TEST(StorePaths, ListPrefixRules) {
  // Unlike a record path, a prefix may end in one slash, and "records/" without any key is valid;
  // "records" without its slash is not.
  const std::vector<PathCase> cases = {
      {space_base() + "records/", true},
      {space_base() + "records", false},
      {keys(1), true},
      {keys(1) + "/", true},
      {keys(1) + "//", false},
      {keys(64), true},
      {keys(65), false},
      {space_base() + "journal", false},
      {space_base() + "records/" + hex_key('C'), false},
      {"", false},
      {"/" + keys(1), false},
      {keys(1) + ":", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_list_prefix(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(StorePaths, ListRequestChecksPrefixThenLimitThenCursor) {
  const std::string prefix = space_base() + "records/";
  EXPECT_TRUE(check_list_request(prefix, std::nullopt, 1).has_value());
  EXPECT_TRUE(check_list_request(prefix, std::nullopt, 1000).has_value());
  EXPECT_EQ(check_list_request(prefix, std::nullopt, 0).error(), "peerweave store list is invalid");
  EXPECT_EQ(check_list_request(prefix, std::nullopt, 1001).error(), "peerweave store list is invalid");
  // Prefix and limit are both bad here, so getting the path text shows that the prefix is checked
  // first.
  EXPECT_EQ(check_list_request("bad", std::nullopt, 0).error(), "peerweave store path is invalid");
  EXPECT_TRUE(check_list_request(prefix, keys(2), 5).has_value());
  // An absent cursor is fine but an empty one is refused. The last cursor is a well-formed record
  // path, refused because it lies in space 'c' while the prefix is in 'a'.
  for (const std::string& cursor : {std::string(), prefix, space_base() + "journal",
                                    "peerweave/" + hex_key('c') + "/records/" + kKey}) {
    EXPECT_EQ(check_list_request(prefix, cursor, 5).error(), "peerweave store path is invalid") << cursor;
  }
}

TEST(StorePaths, JournalPairMustShareOneSpace) {
  EXPECT_EQ(check_journal_pair(space_base() + "journal", space_base() + "revision").value().base, space_base());
  // Each path is valid alone; only the differing spaces make the pair fail.
  EXPECT_FALSE(check_journal_pair(space_base('a') + "journal", space_base('c') + "revision").has_value());
  // The order of arguments matters: journal first, then revision.
  EXPECT_FALSE(check_journal_pair(space_base() + "revision", space_base() + "journal").has_value());
  EXPECT_FALSE(check_journal_pair(keys(1), space_base() + "revision").has_value());
}

TEST(StorePaths, RecordFilesAndAccountDirectory) {
  // The suffix goes on the last key only, and the journal keeps its plain name.
  EXPECT_EQ(record_file_path(keys(2)), keys(2) + ".r");
  EXPECT_EQ(record_file_path(space_base() + "journal"), space_base() + "journal");
  const std::string id = "00000000-0000-0000-0000-000000000000";
  const auto scope = test::scope_of("central", id);
  EXPECT_EQ(account_store_dir("/data/app", scope).value(), "/data/app/peerweave/central/" + id);
  EXPECT_EQ(account_store_dir("relative", scope).error(), "peerweave store root is unavailable");
  EXPECT_EQ(record_file_path(keys(2)), test::checked(keys(2)).file());
  // A source's own error comes through unchanged, while a relative path it returns successfully
  // becomes the store's "unavailable" text.
  StoreRootSource failing = [] { return core::Expected<std::filesystem::path, std::string>(core::unexpected(std::string("no home"))); };
  EXPECT_EQ(store_root(failing).error(), "no home");
  StoreRootSource relative = [] { return core::Expected<std::filesystem::path, std::string>(std::filesystem::path("x/y")); };
  EXPECT_EQ(store_root(relative).error(), "peerweave store root is unavailable");
}

} // namespace
} // namespace vorn
