#include "app/window_frame.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vorn {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_plain;

class WindowFrameTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return temp_.path() / "data" / "chat.vorn.desktop"; }
  std::filesystem::path file() const { return data_dir() / kWindowFrameFileName; }

  TempDir temp_;
};

TEST(WindowFrameParse, AcceptsOnlyTheBareStringOfAKnownFrame) {
  struct Case {
    std::string bytes;
    std::optional<WindowFrame> expected;
  };
  const Case cases[] = {
      {"\"system\"", WindowFrame::system},
      {"\"system\"\n", WindowFrame::system},
      {"  \"vorn\" ", WindowFrame::vorn},
      {"\"System\"", std::nullopt},
      {"", std::nullopt},
      {"{\"frame\":\"system\"}", std::nullopt},
      {"{\"system\":null}", std::nullopt},
      {"\"system\" x", std::nullopt},
      {"\"system\"\"vorn\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_window_frame(c.bytes), c.expected) << c.bytes;
  }
}

TEST_F(WindowFrameTest, NoFileReadsAsTheApplicationsOwnFrame) {
  WindowFrameStore store(data_dir());
  EXPECT_EQ(get_window_frame(store), WindowFrame::vorn);
  EXPECT_EQ(get_launch_window_frame(store), WindowFrame::vorn);
}

TEST_F(WindowFrameTest, SaveWritesExactlyTheJsonStringAndNoTemporaryFile) {
  WindowFrameStore store(data_dir());  // the directory does not exist yet
  ASSERT_TRUE(set_window_frame(store, WindowFrame::system));
  EXPECT_EQ(read_all(file()), "\"system\"");
  EXPECT_EQ(testing::file_names(data_dir()), std::set<std::string>{"window-frame.json"});
  ASSERT_TRUE(set_window_frame(store, WindowFrame::vorn));
  EXPECT_EQ(read_all(file()), "\"vorn\"");
}

TEST_F(WindowFrameTest, LaunchFrameKeepsTheValueOfTheFirstRead) {
  write_plain(file(), "\"system\"\n");
  WindowFrameStore store(data_dir());
  EXPECT_EQ(get_launch_window_frame(store), WindowFrame::system);
  ASSERT_TRUE(set_window_frame(store, WindowFrame::vorn));
  EXPECT_EQ(get_window_frame(store), WindowFrame::vorn);
  EXPECT_EQ(get_launch_window_frame(store), WindowFrame::system);
}

TEST_F(WindowFrameTest, FailedSaveLeavesTheStoredFrame) {
  write_plain(file(), "\"system\"");
  // A non-empty directory where the temporary file must go cannot be replaced.
  write_plain(data_dir() / "window-frame.json.tmp" / "blocker", "x");
  WindowFrameStore store(data_dir());
  const auto saved = set_window_frame(store, WindowFrame::vorn);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(read_all(file()), "\"system\"");
}

TEST_F(WindowFrameTest, UnresolvedDirectoryReadsDefaultAndSaveGivesTheResolverText) {
  WindowFrameStore store(core::unexpected(std::string("no home directory")));
  EXPECT_EQ(get_window_frame(store), WindowFrame::vorn);
  const auto saved = set_window_frame(store, WindowFrame::system);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "no home directory");
}

} // namespace
} // namespace vorn
