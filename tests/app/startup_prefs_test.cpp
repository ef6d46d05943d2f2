#include "app/startup_prefs.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vorn {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_plain;

class StartupPrefsTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return temp_.path() / "chat.vorn.desktop"; }
  std::filesystem::path file() const { return data_dir() / kStartupPrefsFileName; }

  TempDir temp_;
  std::atomic<bool> close_quits_{false};
  StartupPrefsStore store_{data_dir(), close_quits_};
};

TEST_F(StartupPrefsTest, NoFileGivesDefaults) {
  close_quits_ = true;
  const auto prefs = get_startup_prefs(store_);
  EXPECT_FALSE(prefs.start_minimized);
  EXPECT_FALSE(prefs.close_quits);
  EXPECT_FALSE(close_quits_);
}

TEST_F(StartupPrefsTest, PatchesMergeIntoTheStoredValues) {
  ASSERT_TRUE(set_startup_prefs(store_, {std::nullopt, true}));
  EXPECT_EQ(read_all(file()), R"({"start_minimized":false,"close_quits":true})");
  EXPECT_TRUE(close_quits_);

  ASSERT_TRUE(set_startup_prefs(store_, {true, std::nullopt}));
  EXPECT_EQ(read_all(file()), R"({"start_minimized":true,"close_quits":true})");

  ASSERT_TRUE(set_startup_prefs(store_, {}));
  EXPECT_EQ(read_all(file()), R"({"start_minimized":true,"close_quits":true})");
  EXPECT_EQ(testing::file_names(data_dir()), std::set<std::string>{"startup.json"});
}

TEST_F(StartupPrefsTest, FileContentsTable) {
  struct Case {
    std::string bytes;
    bool start_minimized;
    bool close_quits;
  };
  const Case cases[] = {
      {R"({"close_quits":true,"start_minimized":true})", true, true},
      {R"({"close_quits":true,"theme":{"x":[1]}})", false, true},
      {R"({})", false, false},
      {R"({"close_quits":true,"close_quits":true})", false, false},
      {R"({"close_quits":"true"})", false, false},
      {R"({"close_quits":1})", false, false},
      {R"([true,true])", false, false},
      {R"({"close_quits":true} x)", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    write_plain(file(), c.bytes);
    close_quits_ = !c.close_quits;
    const auto prefs = get_startup_prefs(store_);
    EXPECT_EQ(prefs.start_minimized, c.start_minimized) << c.bytes;
    EXPECT_EQ(prefs.close_quits, c.close_quits) << c.bytes;
    EXPECT_EQ(close_quits_.load(), c.close_quits) << c.bytes;
  }
}

TEST_F(StartupPrefsTest, FlagFollowsAHandEditOnlyAtTheNextRead) {
  ASSERT_TRUE(set_startup_prefs(store_, {std::nullopt, false}));
  write_plain(file(), R"({"close_quits":true})");
  EXPECT_FALSE(close_quits_);
  (void)get_startup_prefs(store_);
  EXPECT_TRUE(close_quits_);
}

TEST_F(StartupPrefsTest, FailedChangeLeavesFileAndFlag) {
  const std::string before = R"({"start_minimized":false,"close_quits":true})";
  write_plain(file(), before);
  write_plain(data_dir() / "startup.json.tmp" / "blocker", "x");
  const auto changed = set_startup_prefs(store_, {true, false});
  ASSERT_FALSE(changed);
  EXPECT_FALSE(changed.error().empty());
  EXPECT_EQ(read_all(file()), before);
  EXPECT_TRUE(close_quits_);
}

TEST_F(StartupPrefsTest, DirectoryThatCannotBeCreatedFailsWithTheSystemText) {
  write_plain(temp_.path() / "file", "x");
  StartupPrefsStore store(temp_.path() / "file" / "chat.vorn.desktop", close_quits_);
  const auto changed = set_startup_prefs(store, {true, true});
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().find("os error"), std::string::npos) << changed.error();
  EXPECT_FALSE(close_quits_);
}

TEST_F(StartupPrefsTest, UnresolvedDirectory) {
  close_quits_ = true;
  StartupPrefsStore store(std::nullopt, close_quits_);
  EXPECT_FALSE(get_startup_prefs(store).close_quits);
  EXPECT_TRUE(close_quits_);  // untouched
  const auto changed = set_startup_prefs(store, {std::nullopt, false});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Could not resolve app data directory");
}

TEST(StartupPrefsPatchBinding, RefusesRepeatedKeysAndNonBooleans) {
  EXPECT_FALSE(core::json_read<StartupPrefsPatch>(R"({"close_quits":true,"close_quits":false})"));
  EXPECT_FALSE(core::json_read<StartupPrefsPatch>(R"({"close_quits":"yes"})"));
  const auto patch = core::json_read<StartupPrefsPatch>(R"({"start_minimized":null,"other":1})");
  ASSERT_TRUE(patch);
  EXPECT_FALSE(patch.value().start_minimized.has_value());
  EXPECT_FALSE(patch.value().close_quits.has_value());
}

} // namespace
} // namespace vorn
