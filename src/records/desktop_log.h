#pragma once

// The desktop log: every record of the process log, as one plain line (never
// coloured), in a daily file "vorn-desktop.log.<UTC date>" in the application's
// `logs` directory, at most 30 files kept. Emitting threads format their record
// and hand the line to a bounded queue of 128,000 lines; one writer thread
// appends them to the file, so logging never waits on disk. When the queue is
// full a new line is dropped and counted instead of blocking the caller. The
// queue is bounded in bytes too (lines queued or being written, 64 MiB): long
// lines at the full line count would otherwise hold gigabytes while the disk
// is slow. A daily file takes at most 128 MiB (its size when it was opened
// counts, so a restart starts no new budget): a runaway loop of records
// then ends in one note line, not in a full disk; the next day's file starts
// afresh.
//
// The file of a line is chosen by the record's own UTC date: the day changes
// with the first record stamped after midnight (a record stamped earlier than
// the current file's day still goes to the current file, so the day never flips
// back). Starting a new day's file deletes the oldest daily files beyond 30.
//
// Set-up reports its progress and failures as breadcrumbs and, when the log is
// lost, as one "[Vorn] ..." line on standard error; start-up always goes on.
//
// Thread-safety: DesktopLogSink::write and flush may be called from any thread;
// the file is written only by the sink's writer thread. init_logging runs once
// per process, on the main thread inside the setup sequence.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vorn/core/expected.h"
#include "vorn/core/log.h"

namespace vorn {

inline constexpr std::string_view kDesktopLogPrefix = "vorn-desktop.log";
inline constexpr std::size_t kDesktopLogMaxFiles = 30;
inline constexpr std::size_t kDesktopLogQueueCapacity = 128000;
inline constexpr std::size_t kDesktopLogQueueMaxBytes = std::size_t{64} << 20;
inline constexpr std::uint64_t kDesktopLogFileMaxBytes = std::uint64_t{128} << 20;
// The utility module of the screen-capture library behind the screenshots
// plugin; its records are never written.
inline constexpr std::string_view kScreenCaptureUtilityTarget = "screenshots::util";
inline constexpr std::string_view kDesktopLogTarget = "vorn_desktop";

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using TextSink = std::function<void(std::string_view)>;

// "vorn-desktop.log.2025-03-03" for any moment of that UTC day.
[[nodiscard]] std::string desktop_log_file_name(std::chrono::system_clock::time_point time);

class DesktopLogSink final : public core::LogSink {
 public:
  struct Options {
    std::size_t queue_capacity = kDesktopLogQueueCapacity;
    // A line that finds nothing held is taken whatever its length.
    std::size_t queue_max_bytes = kDesktopLogQueueMaxBytes;
    std::uint64_t file_max_bytes = kDesktopLogFileMaxBytes;
    std::size_t max_files = kDesktopLogMaxFiles;
  };

  // Opens the file of the clock's current day in `dir` (which must exist), so
  // that a directory that takes no files is found at set-up. The writer thread
  // is not running yet: call start().
  [[nodiscard]] static core::Expected<std::shared_ptr<DesktopLogSink>, std::string> open(
      const std::filesystem::path& dir, const WallClock& clock, Options options);

  DesktopLogSink(const DesktopLogSink&) = delete;
  DesktopLogSink& operator=(const DesktopLogSink&) = delete;
  // Writes what is queued, then stops the writer.
  ~DesktopLogSink() override;

  // Starts the writer thread; once.
  void start();

  // Formats the record on the calling thread and queues the line.
  void write(const core::LogRecord& record) override;

  // Waits until every line queued so far is in the file. Without a running
  // writer it returns at once.
  void flush() override;

  // Lines dropped because the queue was full.
  [[nodiscard]] std::uint64_t dropped_count() const { return dropped_.load(); }

  // Lines left out because their day's file had reached its limit.
  [[nodiscard]] std::uint64_t over_limit_count() const { return over_limit_.load(); }

  // Bytes of the lines queued or being written.
  [[nodiscard]] std::size_t held_bytes() {
    std::lock_guard lock(mutex_);
    return held_bytes_;
  }

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Line {
    std::chrono::system_clock::time_point time;
    std::string text;
  };

  DesktopLogSink(std::filesystem::path dir, Options options);

  [[nodiscard]] core::Expected<void, std::string> open_day(std::chrono::sys_days day);
  // Keeps the newest daily files within the limit; `keep` (the file just
  // opened) is never removed.
  void prune_old_files(const std::string& keep) const;
  void writer_loop();
  // Reads the open file's size (marking it full at its limit).
  void measure_file();
  // Measures the file once, then counts the batch's own writes on top; returns
  // the bytes of the batch's lines, written or not.
  std::size_t write_batch(const std::deque<Line>& batch);

  const std::filesystem::path dir_;
  const Options options_;

  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable drained_;
  std::deque<Line> queue_;
  std::size_t held_bytes_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> over_limit_{0};
  std::thread writer_;

  // Writer-thread state.
  std::FILE* file_ = nullptr;
  std::chrono::sys_days file_day_{};
  // The latest time of a line written, against which a clock set back is told
  // from a record stamped a moment before one already written.
  std::optional<std::chrono::system_clock::time_point> latest_line_;
  std::uint64_t file_bytes_ = 0;
  bool file_full_ = false;
};

struct DesktopLogSetup {
  // The shell's log directory; absent when the shell cannot resolve it.
  std::optional<std::filesystem::path> shell_log_dir;
  // The application data directory, whose `logs` folder is the fallback.
  std::optional<std::filesystem::path> app_data_dir;
  // Appends a breadcrumb line (normally append_breadcrumb).
  TextSink breadcrumb;
  // Writes to standard error; empty: the real standard error.
  TextSink write_stderr;
  WallClock clock = [] { return std::chrono::system_clock::now(); };
};

// The resolve, create and open steps: the running sink, or nullptr when the
// run goes without a log (after one failure breadcrumb and one stderr line).
[[nodiscard]] std::shared_ptr<DesktopLogSink> prepare_desktop_log(const DesktopLogSetup& setup);

// Sets up the process log once per process: prepare_desktop_log, then the
// process logger with the filter of VORN_LOG (info when unset or invalid) and
// the screen-capture utility module silenced, then `bind_log_directory` with
// the directory and the first info record. A second call does nothing. Returns
// the sink (nullptr when there is no log or on a second call).
std::shared_ptr<DesktopLogSink> init_logging(
    const DesktopLogSetup& setup,
    const std::function<void(const std::filesystem::path&)>& bind_log_directory);

struct DesktopLogFile {
  std::chrono::system_clock::time_point modified;
  std::filesystem::path path;
};

// One entry of a listing of the log directory: its modification time (of the
// entry itself, a link not followed) and `log_dir`/name when the name begins
// with "vorn-desktop.log"; absent for other entries and unreadable ones.
[[nodiscard]] std::optional<DesktopLogFile> list_desktop_log_files(
    const std::filesystem::path& log_dir, const std::filesystem::directory_entry& entry);

// Logs, at debug level, that a service whose module is not in this build was
// asked for; the caller carries on as if it had nothing to do.
void log_absent_service(std::string_view service);

} // namespace vorn
