// A registered app needs a display name the user gave: a blank one is refused
// and the list file is left as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vorn/core/clock.h>

#include "general/app_lists.h"
#include "general/game_scan_cache.h"
#include "general_test_support.h"

namespace vorn {
namespace {

using general_testing::slurp;
using general_testing::TempDir;

TEST(RegisteredAppName, BlankDisplayNameIsRefusedWithoutWriting) {
  TempDir dir;
  core::ManualClock clock;
  GameScanCache cache(clock);
  AppDataDir data = dir.path();
  ASSERT_TRUE(add_registered_app(data, "kept.exe", "Kept", cache));
  const auto path = *app_list_path(AppListKind::registered, data);
  const std::string before = slurp(path);

  // Empty, ASCII blanks, and Unicode white space (NBSP, ideographic space).
  for (const std::string blank : {"", "   ", "\t\n", "\xC2\xA0", "\xE3\x80\x80 "}) {
    auto added = add_registered_app(data, "game.exe", blank, cache);
    ASSERT_FALSE(added) << "[" << blank << "]";
    EXPECT_EQ(added.error(), "Display name is required");
    EXPECT_EQ(slurp(path), before);
  }
  // The executable name is still judged first.
  auto bad_exe = add_registered_app(data, "game.lnk", "", cache);
  ASSERT_FALSE(bad_exe);
  EXPECT_EQ(bad_exe.error(), "Pick a Windows .exe file");

  // A name given with surrounding blanks is kept trimmed.
  auto added = add_registered_app(data, "game.exe", "  Game  ", cache);
  ASSERT_TRUE(added);
  EXPECT_EQ(list_registered_apps(data), (std::vector<AppEntry>{{"game.exe", "Game"}, {"kept.exe", "Kept"}}));
  // Missing file: nothing is created by a refused add.
  TempDir empty;
  ASSERT_FALSE(add_registered_app(AppDataDir(empty.path()), "game.exe", " ", cache));
  EXPECT_FALSE(std::filesystem::exists(*app_list_path(AppListKind::registered, AppDataDir(empty.path()))));
}

} // namespace
} // namespace vorn
