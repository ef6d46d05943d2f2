#pragma once

// Leveled, targeted logging for every module of the host.
//
// A record carries a level, a target (the module path, e.g.
// "vorn_desktop_lib::tray", or a fixed name such as "event_loop"), a fixed
// English message and named fields for the details:
//
//   VORN_WARN("vorn_desktop_lib::tray", "Tray unavailable; continuing without it",
//             {"error", err});
//
// The macros test the level before they build any field, so a disabled record
// costs one relaxed atomic load (plus a filter lookup when some target is more
// verbose than the record). Records go to the process logger, which hands each
// passing record to its sinks on the emitting thread. A sink that writes files
// should queue the record and write on a thread of its own so that logging
// never waits on disk.
//
// Thread-safety: Logger and the sinks here may be used from any thread.

#include <atomic>
#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vorn/core/log_filter.h"
#include "vorn/core/log_level.h"

namespace spdlog {
class logger;
} // namespace spdlog

namespace vorn::core {

// The environment variable that holds the process log's filter directives.
inline constexpr const char* kLogFilterEnv = "VORN_LOG";

// One named detail of a record; values are kept as text.
struct LogField {
  std::string name;
  std::string value;

  LogField(std::string_view field_name, std::string_view field_value)
      : name(field_name), value(field_value) {}
  LogField(std::string_view field_name, const char* field_value)
      : name(field_name), value(field_value) {}
  LogField(std::string_view field_name, const std::string& field_value)
      : name(field_name), value(field_value) {}
  template <typename T>
    requires(!std::convertible_to<const T&, std::string_view> && fmt::is_formattable<T>::value)
  LogField(std::string_view field_name, const T& field_value)
      : name(field_name), value(fmt::format("{}", field_value)) {}
};

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level = LogLevel::info;
  std::string target;
  std::string message;
  std::vector<LogField> fields;
};

// The plain one-line text of a record, without a line break and without colour
// codes: UTC RFC 3339 time with microseconds, level, "target:", message, then
// the fields as name=value. Line breaks and control characters in the message
// or values are escaped, so one record is always one line; values with spaces,
// quotes or '=' are quoted.
[[nodiscard]] std::string format_log_line(const LogRecord& record);

// Where passing records go. write() is called on the emitting thread, possibly
// from several threads at once, and must not block for long.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
  virtual void flush() {}
};
using LogSinkPtr = std::shared_ptr<LogSink>;

// Writes the formatted line through an spdlog logger, whose pattern is set to
// the bare message so that our line format is kept whatever its sinks are.
class SpdlogSink final : public LogSink {
 public:
  explicit SpdlogSink(std::shared_ptr<spdlog::logger> logger);
  void write(const LogRecord& record) override;
  void flush() override;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

// Plain lines on standard error (never coloured): the sink of a process whose
// log files are not set up yet.
[[nodiscard]] LogSinkPtr make_stderr_log_sink();

// Keeps every record it receives; for tests.
class CapturingLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  [[nodiscard]] std::vector<LogRecord> records() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// A filter and a set of sinks. The process has one (process_logger()); tests
// may build their own.
class Logger {
 public:
  Logger();
  Logger(LogFilter filter, std::vector<LogSinkPtr> sinks);

  // Replaces filter and sinks. Records being emitted concurrently go to either
  // the old or the new set.
  void configure(LogFilter filter, std::vector<LogSinkPtr> sinks);

  [[nodiscard]] bool enabled(LogLevel level, std::string_view target) const {
    if (static_cast<std::uint8_t>(level) < most_verbose_.load(std::memory_order_relaxed)) {
      return false;
    }
    return enabled_slow(level, target);
  }

  // Sends the record to every sink when the filter lets it pass.
  void emit(LogLevel level, std::string_view target, std::string_view message,
            std::initializer_list<LogField> fields = {});

  void flush();

 private:
  [[nodiscard]] bool enabled_slow(LogLevel level, std::string_view target) const;

  std::atomic<std::uint8_t> most_verbose_;
  mutable std::shared_mutex mutex_;
  LogFilter filter_;
  std::vector<LogSinkPtr> sinks_;
};

// The process-wide logger. Until init_process_log it passes info and above to
// standard error.
[[nodiscard]] Logger& process_logger();

// Sets up the process logger once: the filter from VORN_LOG (info when unset
// or invalid) plus `extra_directives` applied on top, and the given sinks.
// Returns false, changing nothing, when it already ran.
bool init_process_log(std::vector<LogSinkPtr> sinks,
                      std::initializer_list<std::pair<std::string_view, LogLevel>> extra_directives = {});

} // namespace vorn::core

#define VORN_LOG(level, target, message, ...)                                  \
  do {                                                                         \
    auto& vorn_logger_ = ::vorn::core::process_logger();                       \
    if (vorn_logger_.enabled((level), (target))) {                             \
      vorn_logger_.emit((level), (target), (message), {__VA_ARGS__});          \
    }                                                                          \
  } while (0)

#define VORN_TRACE(target, message, ...) \
  VORN_LOG(::vorn::core::LogLevel::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VORN_DEBUG(target, message, ...) \
  VORN_LOG(::vorn::core::LogLevel::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VORN_INFO(target, message, ...) \
  VORN_LOG(::vorn::core::LogLevel::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VORN_WARN(target, message, ...) \
  VORN_LOG(::vorn::core::LogLevel::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VORN_ERROR(target, message, ...) \
  VORN_LOG(::vorn::core::LogLevel::error, target, message __VA_OPT__(, ) __VA_ARGS__)
