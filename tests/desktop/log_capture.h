#pragma once

// Captures the process log for one test and gives it back on destruction.

#include <memory>
#include <string>
#include <string_view>

#include "vorn/core/log.h"
#include "vorn/core/log_filter.h"

namespace vorn::desktop_testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<core::CapturingLogSink>()) {
    core::process_logger().configure(core::LogFilter::from_env_value("debug"), {sink_});
  }
  ~LogCapture() { core::process_logger().configure(core::LogFilter(), {core::make_stderr_log_sink()}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Records whose message contains `text`.
  [[nodiscard]] int count(std::string_view text) const {
    int n = 0;
    for (const auto& record : sink_->records()) n += record.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  [[nodiscard]] std::string all() const {
    std::string text;
    for (const auto& record : sink_->records()) text += core::format_log_line(record) + "\n";
    return text;
  }

 private:
  std::shared_ptr<core::CapturingLogSink> sink_;
};

} // namespace vorn::desktop_testing
