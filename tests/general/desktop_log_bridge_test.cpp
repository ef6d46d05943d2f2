#include "general/desktop_log_bridge.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

using core::LogLevel;

class DesktopLogBridgeTest : public ::testing::Test {
 protected:
  explicit DesktopLogBridgeTest(core::LogFilter filter = {})
      : sink_(std::make_shared<core::CapturingLogSink>()), logger_(std::move(filter), {sink_}) {}

  void log(std::string_view level, std::string_view message, std::optional<std::string> context) {
    desktop_log(level, message, context, logger_, [&](std::string_view line) { crumbs_.emplace_back(line); });
  }

  std::shared_ptr<core::CapturingLogSink> sink_;
  core::Logger logger_;
  std::vector<std::string> crumbs_;
};

TEST_F(DesktopLogBridgeTest, LevelNamesMapAsAWholeIgnoringAsciiCase) {
  const std::vector<std::pair<std::string, LogLevel>> cases = {
      {"error", LogLevel::error}, {"ERROR", LogLevel::error}, {"WARN", LogLevel::warn},   {"Warn", LogLevel::warn},
      {"warning", LogLevel::info}, {" warn", LogLevel::info}, {"WARN ", LogLevel::info}, {"", LogLevel::info},
      {"Low", LogLevel::info},    {"info", LogLevel::info},   {"Debug", LogLevel::debug}, {"TRACE", LogLevel::trace},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(desktop_log_level(name), level) << "'" << name << "'";
}

TEST_F(DesktopLogBridgeTest, RecordsCarryTargetLevelAndContext) {
  log("WARN", "disk low", std::string("  uploads  "));
  log("error", "boom", std::nullopt);
  log("info", "blank", std::string(" \u3000 "));
  log("Low", "odd level", std::string(""));
  const auto records = sink_->records();
  ASSERT_EQ(records.size(), 4u);
  const std::vector<std::tuple<LogLevel, std::string, std::string>> expected = {
      {LogLevel::warn, "disk low", "uploads"},
      {LogLevel::error, "boom", "-"},
      {LogLevel::info, "blank", "-"},
      {LogLevel::info, "odd level", "-"},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].target, "vorn_desktop");
    EXPECT_EQ(records[i].level, std::get<0>(expected[i]));
    EXPECT_EQ(records[i].message, std::get<1>(expected[i]));
    ASSERT_EQ(records[i].fields.size(), 1u);
    EXPECT_EQ(records[i].fields[0].name, "context");
    EXPECT_EQ(records[i].fields[0].value, std::get<2>(expected[i]));
  }
  EXPECT_TRUE(crumbs_.empty());
}

TEST_F(DesktopLogBridgeTest, AttachmentAndCensusBreadcrumbsAreCutByCharacters) {
  const std::string long_message(600, 'm');
  log("info", long_message, std::string("memory-census"));
  std::string multibyte;
  for (int i = 0; i < 512; ++i) multibyte += "\u00e9";
  log("debug", multibyte, std::string(" attachments "));  // dropped by the filter, breadcrumb still written
  log("info", "x", std::string("Attachments"));
  ASSERT_EQ(crumbs_.size(), 2u);
  EXPECT_EQ(crumbs_[0], "page census: " + std::string(512, 'm'));
  EXPECT_EQ(crumbs_[1], "attachment: " + multibyte);
  const auto records = sink_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, long_message);
}

TEST_F(DesktopLogBridgeTest, PageTextCannotForgeLinesOrGrowWithoutBound) {
  log("error", "evil\n[1700000000] forged line\x1b[31m", std::string("attachments"));
  ASSERT_EQ(crumbs_.size(), 1u);
  EXPECT_EQ(crumbs_[0], "attachment: evil\\n[1700000000] forged line\\u{1b}[31m");
  const auto line = core::format_log_line(sink_->records().at(0));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);

  const std::string huge(kDesktopLogMaxMessageBytes * 4, 'h');
  log("info", huge, std::string(1000, 'c'));
  const auto record = sink_->records().at(1);
  EXPECT_LT(record.message.size(), kDesktopLogMaxMessageBytes + 64);
  EXPECT_TRUE(record.message.ends_with("[cut from 65536 bytes]"));
  EXPECT_EQ(record.fields.at(0).value.size(), kDesktopLogMaxContextBytes);

  // A cut never splits a character.
  std::string wide;
  while (wide.size() < kDesktopLogMaxMessageBytes + 10) wide += "\u65e5";
  log("info", wide, std::nullopt);
  const auto cut = sink_->records().at(2).message;
  EXPECT_EQ(cut.substr(0, cut.find(' ')).size() % 3, 0u);
}

} // namespace
} // namespace vorn
