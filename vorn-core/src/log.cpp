/*
 * Turns log records into single text lines and hands them to a set of sinks. A record enters
 * through Logger::emit, is checked against the filter and goes to each sink in turn; SpdlogSink
 * renders it with format_log_line, while CapturingLogSink stores it unrendered. Logger guards its
 * filter and sink list with a shared mutex, so many threads can emit at once while configure swaps
 * both exclusively. The process-wide logger works from first use with a default filter and stderr,
 * and init_process_log replaces that setup once.
 */
#include "vorn/core/log.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vorn::core {

namespace {

// Decides whether a field value would be ambiguous if written bare. An empty value counts, so it
// shows up as name="" and not as a dangling name=.
bool needs_quotes(std::string_view value) {
  if (value.empty()) {
    return true;
  }
  for (const char c : value) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

// Keeps a record on one line: control characters become escapes.
void append_escaped(std::string& out, std::string_view text, bool escape_quotes) {
  for (const char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        // Backslashes and quotes are doubled or escaped only inside a quoted value, where a bare
        // quote would end it early. In message text C:\tmp stays as it is; in a quoted value it
        // becomes C:\\tmp.
        out += escape_quotes ? "\\\\" : "\\";
        break;
      case '"':
        out += escape_quotes ? "\\\"" : "\"";
        break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there,
        // pass the < 0x20 test and be escaped. With it they are copied unchanged, while byte 0x1b
        // becomes \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  // floor rounds towards the past, unlike duration_cast, so the remainder is never negative. A
  // time 0.25 s before the epoch gives second -1 and 750000 microseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return spdlog::level::trace;
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::info:
      return spdlog::level::info;
    case LogLevel::warn:
      return spdlog::level::warn;
    case LogLevel::error:
      return spdlog::level::err;
    case LogLevel::off:
      break;
  }
  return spdlog::level::off;
}

} // namespace

// Builds "time LEVEL target: message name=value ..." without a trailing newline. The reserve is
// only an estimate that leaves out the fields; the string grows if needed.
std::string format_log_line(const LogRecord& record) {
  std::string line;
  line.reserve(64 + record.target.size() + record.message.size());
  append_timestamp(line, record.time);
  const std::string_view level = log_level_name(record.level);
  line += ' ';
  // Right-aligns the level to five columns so targets line up: INFO gets one extra space, OFF two,
  // TRACE none. The min keeps the unsigned subtraction from wrapping if a name is ever longer than
  // five.
  line.append(5 - std::min<std::size_t>(5, level.size()), ' ');
  line += level;
  line += ' ';
  line += record.target;
  line += ": ";
  append_escaped(line, record.message, false);
  for (const auto& field : record.fields) {
    line += ' ';
    append_escaped(line, field.name, false);
    line += '=';
    if (needs_quotes(field.value)) {
      line += '"';
      append_escaped(line, field.value, true);
      line += '"';
    } else {
      // Written without escaping because needs_quotes has already ruled out control characters,
      // spaces, quotes and equals signs.
      line += field.value;
    }
  }
  return line;
}

SpdlogSink::SpdlogSink(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {
  // The line already carries its time and level, so spdlog prints the bare text. Its own level is
  // opened to trace because filtering is Logger's job; a stricter level here would drop records
  // the filter let through.
  logger_->set_pattern("%v");
  logger_->set_level(spdlog::level::trace);
}

void SpdlogSink::write(const LogRecord& record) {
  logger_->log(to_spdlog(record.level), format_log_line(record));
}

void SpdlogSink::flush() { logger_->flush(); }

LogSinkPtr make_stderr_log_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return std::make_shared<SpdlogSink>(std::make_shared<spdlog::logger>("vorn-stderr", std::move(sink)));
}

void CapturingLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> CapturingLogSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

Logger::Logger() : Logger(LogFilter{}, {}) {}

// most_verbose_ must be read from filter before filter_ moves it away. Members are initialised in
// the order of their declaration in the class, not of this list, so that declaration order
// matters.
Logger::Logger(LogFilter filter, std::vector<LogSinkPtr> sinks)
    : most_verbose_(static_cast<std::uint8_t>(filter.most_verbose())),
      filter_(std::move(filter)),
      sinks_(std::move(sinks)) {}

void Logger::configure(LogFilter filter, std::vector<LogSinkPtr> sinks) {
  std::unique_lock lock(mutex_);
  // Has to come before the move of filter below. Relaxed order is enough because emit consults the
  // filter again under the lock, so a stale value cannot let an unwanted record through.
  most_verbose_.store(static_cast<std::uint8_t>(filter.most_verbose()), std::memory_order_relaxed);
  filter_ = std::move(filter);
  sinks_ = std::move(sinks);
}

bool Logger::enabled_slow(LogLevel level, std::string_view target) const {
  std::shared_lock lock(mutex_);
  return filter_.enabled(level, target);
}

void Logger::emit(LogLevel level, std::string_view target, std::string_view message,
                  std::initializer_list<LogField> fields) {
  // The record owns copies of the target, message and fields, so a sink may keep it after the
  // caller's views are gone. Building it before locking keeps the allocations out of the locked
  // section.
  LogRecord record{std::chrono::system_clock::now(), level, std::string(target),
                   std::string(message), std::vector<LogField>(fields)};
  std::shared_lock lock(mutex_);
  if (!filter_.enabled(level, target)) {
    return;
  }
  // The lock is shared, so several threads can be in the same sink's write at once and each sink
  // must do its own locking. A sink must not call configure on this logger from write: that waits
  // for the exclusive lock while this one is held.
  for (const auto& sink : sinks_) {
    sink->write(record);
  }
}

void Logger::flush() {
  std::shared_lock lock(mutex_);
  for (const auto& sink : sinks_) {
    sink->flush();
  }
}

Logger& process_logger() {
  // The process-wide log: constructed on first use, never destroyed, so that
  // records emitted during static destruction stay safe.
  static Logger* const logger = new Logger(LogFilter{}, {make_stderr_log_sink()});
  return *logger;
}

// Returns true only for the call that did the setup; later calls leave the logger as it is and
// ignore their arguments. The extra directives are applied after the environment value, so they
// win when both name the same target.
bool init_process_log(std::vector<LogSinkPtr> sinks,
                      std::initializer_list<std::pair<std::string_view, LogLevel>> extra_directives) {
  static std::once_flag once;
  bool ran = false;
  std::call_once(once, [&] {
    LogFilter filter = LogFilter::from_env_value(std::getenv(kLogFilterEnv));
    for (const auto& [target, level] : extra_directives) {
      filter.set(std::string(target), level);
    }
    process_logger().configure(std::move(filter), std::move(sinks));
    ran = true;
  });
  return ran;
}

} // namespace vorn::core
