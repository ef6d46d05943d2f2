#include "vorn/core/log.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> messages(const CapturingLogSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) {
    out.push_back(record.target + "|" + record.message);
  }
  return out;
}

struct LoggerFixture : ::testing::Test {
  std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();

  Logger make(const char* directives) {
    return Logger(LogFilter::from_env_value(directives), {sink});
  }
};

TEST_F(LoggerFixture, DefaultIsInfoForEveryTarget) {
  Logger logger = make(nullptr);
  logger.emit(LogLevel::debug, "window", "hidden");
  logger.emit(LogLevel::info, "window", "shown");
  logger.emit(LogLevel::error, "vorn_desktop_lib::tray", "broken");
  EXPECT_THAT(messages(*sink), ElementsAre("window|shown", "vorn_desktop_lib::tray|broken"));
}

TEST_F(LoggerFixture, PerTargetLevelsCoverSubmodulesOnly) {
  Logger logger = make("warn,event_loop=debug,event_loop::wake=off");
  EXPECT_TRUE(logger.enabled(LogLevel::debug, "event_loop"));
  EXPECT_TRUE(logger.enabled(LogLevel::debug, "event_loop::proxy"));
  EXPECT_FALSE(logger.enabled(LogLevel::error, "event_loop::wake"));
  EXPECT_FALSE(logger.enabled(LogLevel::debug, "event_loop_extra"));
  EXPECT_FALSE(logger.enabled(LogLevel::info, "portal"));
  EXPECT_TRUE(logger.enabled(LogLevel::warn, "portal"));
  EXPECT_FALSE(logger.enabled(LogLevel::trace, "event_loop"));
}

TEST_F(LoggerFixture, InvalidDirectiveFallsBackToInfo) {
  for (const char* bad : {"verbose", "event_loop=loud", "=debug", "debug,window=", "a b=debug"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LogFilter::parse(bad).has_value());
    Logger logger = make(bad);
    EXPECT_FALSE(logger.enabled(LogLevel::debug, "window"));
    EXPECT_TRUE(logger.enabled(LogLevel::info, "window"));
  }
  EXPECT_TRUE(LogFilter::parse("").has_value());
  EXPECT_TRUE(LogFilter::parse("DEBUG, device = Trace ,").has_value());
}

TEST_F(LoggerFixture, AddedDirectiveOverridesEnvForItsTarget) {
  LogFilter filter = LogFilter::from_env_value("trace");
  filter.set(std::string("capture::util"), LogLevel::off);
  Logger logger(std::move(filter), {sink});
  EXPECT_FALSE(logger.enabled(LogLevel::error, "capture::util"));
  EXPECT_TRUE(logger.enabled(LogLevel::trace, "capture"));
}

TEST_F(LoggerFixture, RecordsCarryFieldsAndFormatOnOneLine) {
  Logger logger = make(nullptr);
  logger.emit(LogLevel::warn, "vorn_desktop_lib::tray", "Tray unavailable; continuing without it",
              {{"error", "libayatana not found"}, {"attempt", 3}});
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.level, LogLevel::warn);
  ASSERT_EQ(record.fields.size(), 2u);
  EXPECT_EQ(record.fields[1].value, "3");

  const std::string line = format_log_line(record);
  EXPECT_THAT(line, ::testing::MatchesRegex(
                        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  WARN "
                        "vorn_desktop_lib::tray: Tray unavailable; continuing without it "
                        "error=\"libayatana not found\" attempt=3"));
}

TEST(LogFormat, EscapesLineBreaksAndHasNoColourCodes) {
  LogRecord record{std::chrono::system_clock::time_point{}, LogLevel::error, "window",
                   "first\nforged line", {{"path", "a\"b\nc"}}};
  const std::string line = format_log_line(record);
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.000000Z ERROR window: first\\nforged line path=\"a\\\"b\\nc\"");
  EXPECT_THAT(line, Not(HasSubstr("\x1b")));
}

TEST(ProcessLog, MacrosSkipFieldWorkWhenLevelIsOff) {
  auto sink = std::make_shared<CapturingLogSink>();
  process_logger().configure(LogFilter::from_env_value("info,device=debug"), {sink});
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("value");
  };
  VORN_DEBUG("window", "not written", {"detail", expensive()});
  VORN_DEBUG("device", "written", {"detail", expensive()});
  VORN_INFO("window", "plain");
  EXPECT_EQ(evaluated, 1);
  EXPECT_THAT(messages(*sink), ElementsAre("device|written", "window|plain"));
  process_logger().configure(LogFilter{}, {make_stderr_log_sink()});
}

} // namespace
} // namespace vorn::core
