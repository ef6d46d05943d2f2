#include "app/voice_rejoin.h"

#include <gtest/gtest.h>

#include "vorn/core/files.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_plain;

class VoiceRejoinTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.value() / kRejoinSnapshotFileName; }

  TempDir temp_;
  core::DirResult dir_{temp_.path() / "chat.vorn.desktop"};
};

TEST_F(VoiceRejoinTest, TakenOnceAndGoneAfter) {
  ASSERT_TRUE(voice_update_rejoin_save("main", dir_, std::string(R"({"room":"r1"})")));
  EXPECT_EQ(read_all(file()), R"({"room":"r1"})");
  EXPECT_EQ(testing::file_names(dir_.value()), std::set<std::string>{"voice-update-rejoin.json"});

  const auto first = voice_update_rejoin_take("main", dir_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value(), std::optional<std::string>(R"({"room":"r1"})"));
  EXPECT_FALSE(std::filesystem::exists(file()));

  const auto second = voice_update_rejoin_take("main", dir_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), std::nullopt);
}

TEST_F(VoiceRejoinTest, SizeLimitKeepsAnEarlierSnapshot) {
  const std::string at_limit(kRejoinSnapshotMaxBytes, 'a');
  ASSERT_TRUE(voice_update_rejoin_save("main", dir_, at_limit));
  const auto too_large = voice_update_rejoin_save("main", dir_, std::string(kRejoinSnapshotMaxBytes + 1, 'b'));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "the saved call is too large");
  EXPECT_EQ(read_all(file()), at_limit);
}

TEST_F(VoiceRejoinTest, OnlyTheMainWindowMayTouchIt) {
  ASSERT_TRUE(voice_update_rejoin_save("main", dir_, std::string("keep")));
  for (const char* label : {"chat-popout-1", "Main", "main "}) {
    const auto saved = voice_update_rejoin_save(label, dir_, std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "only the main window keeps the call to rejoin");
    const auto taken = voice_update_rejoin_take(label, dir_);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "only the main window keeps the call to rejoin");
  }
  EXPECT_EQ(read_all(file()), "keep");
}

TEST_F(VoiceRejoinTest, NullSaveRemovesAndMissingFileIsFine) {
  ASSERT_TRUE(voice_update_rejoin_save("main", dir_, std::nullopt));
  ASSERT_TRUE(voice_update_rejoin_save("main", dir_, std::string("x")));
  ASSERT_TRUE(voice_update_rejoin_save("main", dir_, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(VoiceRejoinTest, OversizedFileIsConsumedAsNothing) {
  write_plain(file(), std::string(kRejoinSnapshotMaxBytes + 1, 'x'));
  const auto taken = voice_update_rejoin_take("main", dir_);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(VoiceRejoinTest, FailedSaveLeavesTheEarlierSnapshot) {
  ASSERT_TRUE(voice_update_rejoin_save("main", dir_, std::string("old")));
  write_plain(dir_.value() / "voice-update-rejoin.json.tmp" / "blocker", "x");
  ASSERT_FALSE(voice_update_rejoin_save("main", dir_, std::string("new")));
  EXPECT_EQ(read_all(file()), "old");
}

TEST_F(VoiceRejoinTest, NonUtf8SnapshotIsAnError) {
  write_plain(file(), "\xff\xfe");
  EXPECT_FALSE(voice_update_rejoin_take("main", dir_));
}

TEST_F(VoiceRejoinTest, UnresolvedDirectoryGivesTheResolverText) {
  const core::DirResult unresolved = core::unexpected(std::string("no data directory"));
  const auto taken = voice_update_rejoin_take("main", unresolved);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "no data directory");
}

} // namespace
} // namespace vorn
