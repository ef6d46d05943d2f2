#include "general/appimage_icon.h"

#include <gtest/gtest.h>

#include "general_test_support.h"

namespace vorn {
namespace {

using general_testing::put_file;
using general_testing::TempDir;

TEST(AppImageIcon, LargestSizeWithAPngWins) {
  TempDir dir;
  auto theme = dir / "hicolor";
  put_file(theme / "16x16/apps/vorn.png", "");
  put_file(theme / "48x48/apps/vorn.png", "");
  put_file(theme / "256x256/apps/vorn.png", "");
  put_file(theme / "512x512/apps/vorn.svg", "");    // no PNG
  std::filesystem::create_directories(theme / "1024x1024");  // no apps
  put_file(theme / "2048X2048/apps/vorn.png", "");  // upper-case X does not split
  put_file(theme / "scalable/apps/vorn.png", "");
  put_file(theme / "4096x4096/apps/ICON.PNG", "");
  put_file(theme / "8192x8192/apps/.png", "");
  put_file(theme / "99999999999x1/apps/big.png", "");  // overflows 32 bits
  EXPECT_EQ(find_largest_app_icon(theme), theme / "256x256/apps/vorn.png");
}

TEST(AppImageIcon, NothingToFind) {
  TempDir dir;
  EXPECT_EQ(find_largest_app_icon(dir / "missing"), std::nullopt);
  put_file(dir / "hicolor/scalable/apps/vorn.svg", "");
  put_file(dir / "hicolor/32x32", "a file, not a directory");
  EXPECT_EQ(find_largest_app_icon(dir / "hicolor"), std::nullopt);
}

TEST(AppImageIcon, EqualSizesFollowListingOrder) {
  TempDir dir;
  auto theme = dir / "hicolor";
  put_file(theme / "64x64/apps/a.png", "");
  put_file(theme / "+64x64-hd/apps/b.png", "");
  // Whichever the file system lists last wins.
  std::optional<std::filesystem::path> last;
  for (const auto& entry : std::filesystem::directory_iterator(theme)) last = entry.path();
  auto found = find_largest_app_icon(theme);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_path().parent_path(), *last);
}

} // namespace
} // namespace vorn
