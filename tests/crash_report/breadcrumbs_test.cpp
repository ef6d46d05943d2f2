#include <gtest/gtest.h>

#include <fstream>

#include "records/breadcrumbs.h"
#include "test_support.h"

namespace vorn {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class BreadcrumbTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeClock clock_;
  BreadcrumbLog log_{dir_.path(), clock_.fn()};
  std::filesystem::path file_ = dir_ / kBreadcrumbFileName;
};

TEST_F(BreadcrumbTest, LineShape) {
  clock_.set(42);
  log_.append("hello");
  log_.append("");
  log_.append("two\nlines");
  EXPECT_EQ(read_file(file_), "[42] hello\n[42] \n[42] two\nlines\n");
}

TEST_F(BreadcrumbTest, NoDirectoryWritesNothing) {
  BreadcrumbLog none(std::nullopt, clock_.fn());
  none.append("x");
  EXPECT_FALSE(none.file());
}

TEST_F(BreadcrumbTest, RotatesOnlyAboveLimit) {
  std::string exact(kBreadcrumbRotateAbove, 'a');
  write_file(file_, exact);
  clock_.set(7);
  log_.append("new");
  EXPECT_EQ(read_file(file_), exact + "[7] new\n");

  // One byte more: rotated to the first whole line of the last 64 KiB.
  std::string content;
  for (int i = 0; content.size() < kBreadcrumbRotateAbove; ++i) content += "[1] line " + std::to_string(i) + "\n";
  content.resize(kBreadcrumbRotateAbove);
  content += "\n";
  ASSERT_EQ(content.size(), kBreadcrumbRotateAbove + 1);
  write_file(file_, content);
  log_.append("after");
  const std::string rotated = read_file(file_);
  const std::size_t cut = content.size() - kBreadcrumbKeepBytes;
  const std::size_t start = content.find('\n', cut) + 1;
  EXPECT_EQ(rotated, content.substr(start) + "[7] after\n");
  EXPECT_LE(rotated.size(), kBreadcrumbKeepBytes + 20);
}

TEST_F(BreadcrumbTest, RotationWithoutNewlineStartsAtCharacterBoundary) {
  // Two-byte characters throughout: the cut point may fall inside one.
  std::string content;
  while (content.size() <= kBreadcrumbRotateAbove) content += "\xC3\xA9";
  content += "z";  // odd length, so the cut lands inside a character
  write_file(file_, content);
  log_.append("n");
  const std::string rotated = read_file(file_);
  ASSERT_GE(rotated.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(rotated[0]), 0xC3);
  EXPECT_LE(rotated.size(), kBreadcrumbKeepBytes + 20);
  EXPECT_TRUE(rotated.ends_with("z[" + std::to_string(clock_.now->load()) + "] n\n"));
}

TEST_F(BreadcrumbTest, OverLimitNonUtf8FileIsReplaced) {
  std::string content(kBreadcrumbRotateAbove + 10, 'a');
  content[5] = '\xff';
  write_file(file_, content);
  clock_.set(9);
  log_.append("fresh");
  EXPECT_EQ(read_file(file_), "[9] fresh\n");
}

// A message with bytes that are not UTF-8 (a device or application name the
// system gave) is written with them replaced, so the file stays UTF-8 and a
// later rotation keeps its newest lines instead of deleting it.
TEST_F(BreadcrumbTest, MessagesThatAreNotUtf8KeepTheFileThroughRotation) {
  clock_.set(3);
  for (const std::string& odd : {std::string("speakers \xff\xfe unusable"), std::string("card \xC3"),
                                 std::string("\xED\xA0\x80 surrogate"), std::string("\xF4\x90\x80\x80 past U+10FFFF")}) {
    SCOPED_TRACE(odd);
    std::filesystem::remove(file_);
    log_.append(odd);
    std::string filler;
    while (filler.size() <= kBreadcrumbRotateAbove) filler += "[2] filler line\n";
    {
      std::ofstream out(file_, std::ios::app | std::ios::binary);
      out << filler;
    }
    log_.append("newest");
    const std::string kept = read_file(file_);
    EXPECT_TRUE(kept.ends_with("[2] filler line\n[3] newest\n")) << "the file was deleted instead of rotated";
  }
}

} // namespace
} // namespace vorn
