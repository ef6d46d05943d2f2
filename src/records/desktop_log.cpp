#include "records/desktop_log.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "vorn/core/threads.h"
#include "records/run_files.h"
#include "vorn/core/files.h"

namespace vorn {

namespace {

// "YYYY-MM-DD" after the prefix and its dot.
constexpr std::size_t kDateLength = 10;

// Kept free at the end of a daily file for the note that it is full.
constexpr std::uint64_t kLimitNoteRoom = 512;
// How far a record may be stamped before one already written and still be
// taken for a late record rather than a clock set back.
constexpr auto kClockSetBack = std::chrono::minutes(1);

std::chrono::sys_days day_of(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time);
}

std::string day_file_name(std::chrono::sys_days day) {
  const std::chrono::year_month_day date(day);
  return fmt::format("{}.{:04}-{:02}-{:02}", kDesktopLogPrefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// The daily files this sink rotates: the prefix, a dot and a date.
bool is_daily_file_name(std::string_view name) {
  if (name.size() != kDesktopLogPrefix.size() + 1 + kDateLength ||
      !name.starts_with(kDesktopLogPrefix) || name[kDesktopLogPrefix.size()] != '.') {
    return false;
  }
  const std::string_view date = name.substr(kDesktopLogPrefix.size() + 1);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) {
      return false;
    }
  }
  return true;
}

void write_real_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Appends `text` (whole lines) to the open file with one write where it can:
// another instance appends the same day's file, and a line given to the
// system in two parts could have the other's lines between its parts (the
// stdio buffer cut at any byte). An error loses the lines; nothing is reported.
void append_lines(std::FILE* file, std::string& text) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t n = ::write(::fileno(file), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  text.clear();
}

} // namespace

std::string desktop_log_file_name(std::chrono::system_clock::time_point time) {
  return day_file_name(day_of(time));
}

DesktopLogSink::DesktopLogSink(std::filesystem::path dir, Options options)
    : dir_(std::move(dir)), options_(options) {}

core::Expected<std::shared_ptr<DesktopLogSink>, std::string> DesktopLogSink::open(
    const std::filesystem::path& dir, const WallClock& clock, Options options) {
  std::shared_ptr<DesktopLogSink> sink(new DesktopLogSink(dir, options));
  if (auto opened = sink->open_day(day_of(clock())); !opened) {
    return core::unexpected(opened.error());
  }
  return sink;
}

DesktopLogSink::~DesktopLogSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_all();
  if (writer_.joinable()) {
    writer_.join();
  }
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

void DesktopLogSink::start() {
  std::lock_guard lock(mutex_);
  if (!writer_.joinable()) {
    writer_ = core::start_named_thread("vorn-desktop-log", [this] { writer_loop(); });
  }
}

void DesktopLogSink::write(const core::LogRecord& record) {
  std::string text = core::format_log_line(record);
  text += '\n';
  {
    std::lock_guard lock(mutex_);
    // Only a line larger than the whole bound can push the held bytes past it.
    const std::size_t room = options_.queue_max_bytes - std::min(held_bytes_, options_.queue_max_bytes);
    const bool over_bytes = held_bytes_ > 0 && text.size() > room;
    if (queue_.size() >= options_.queue_capacity || over_bytes) {
      dropped_.fetch_add(1);
      return;
    }
    held_bytes_ += text.size();
    queue_.push_back(Line{record.time, std::move(text)});
  }
  wake_writer_.notify_one();
}

void DesktopLogSink::flush() {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) {
    return;
  }
  drained_.wait(lock, [this] { return (queue_.empty() && !writing_) || stopping_; });
}

core::Expected<void, std::string> DesktopLogSink::open_day(std::chrono::sys_days day) {
  const std::filesystem::path path = dir_ / day_file_name(day);
  std::FILE* file = std::fopen(path.c_str(), "ae");
  const int open_error = errno;
  if (file_ != nullptr) {
    std::fclose(file_);
  }
  // After a failure the day's lines are lost; the next day tries again.
  file_ = file;
  file_day_ = day;
  if (file == nullptr) {
    return core::unexpected(core::os_error_text(open_error));
  }
  file_full_ = false;
  measure_file();
  prune_old_files(day_file_name(day));
  return {};
}

void DesktopLogSink::measure_file() {
  // Another instance may append to the same day's file, so the size is read
  // from the file rather than counted from this process's writes alone.
  struct stat status {};
  file_bytes_ = ::fstat(::fileno(file_), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  file_full_ = file_full_ || file_bytes_ + kLimitNoteRoom >= options_.file_max_bytes;
}

void DesktopLogSink::prune_old_files(const std::string& keep) const {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir_, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (is_daily_file_name(name)) {
      names.push_back(std::move(name));
    }
  }
  if (names.size() <= options_.max_files) {
    return;
  }
  // Dates in the names sort in time order. Names dated after the file just
  // opened were written while the clock ran ahead: they go first, or once
  // the clock is set back they would outrank every later day's file (and,
  // thirty of them, remove each day's file as it opens) until the clock
  // caught up with them.
  std::sort(names.begin(), names.end(), [&keep](const std::string& a, const std::string& b) {
    const bool a_ahead = a > keep;
    const bool b_ahead = b > keep;
    if (a_ahead != b_ahead) return a_ahead;
    return a < b;
  });
  std::size_t excess = names.size() - options_.max_files;
  for (std::size_t i = 0; i < names.size() && excess > 0; ++i) {
    if (names[i] == keep) continue;
    std::filesystem::remove(dir_ / names[i], error);
    --excess;
  }
}

void DesktopLogSink::writer_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_writer_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty() && stopping_) {
      break;
    }
    std::deque<Line> batch;
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    const std::size_t written_bytes = write_batch(batch);
    batch.clear();
    lock.lock();
    held_bytes_ -= written_bytes;
    writing_ = false;
    if (queue_.empty()) {
      drained_.notify_all();
    }
  }
  drained_.notify_all();
}

std::size_t DesktopLogSink::write_batch(const std::deque<Line>& batch) {
  if (file_ != nullptr) measure_file();
  std::size_t batch_bytes = 0;
  std::string pending;
  for (const Line& line : batch) {
    batch_bytes += line.text.size();
    const auto day = day_of(line.time);
    // A record stamped a moment before one already written (by another
    // thread, around midnight) does not send the day back; one a minute or
    // more before it means the clock was set back, and the day follows it:
    // else, after a clock set a year ahead and back, every later record of
    // the run went to that far day's file, and once that file reached its
    // limit of one day's bytes, nowhere.
    const bool set_back = latest_line_ && line.time < *latest_line_ - kClockSetBack;
    if (set_back) {
      latest_line_ = line.time;
    } else if (!latest_line_ || line.time > *latest_line_) {
      latest_line_ = line.time;
    }
    if (day > file_day_ || (set_back && day != file_day_)) {
      // The earlier day's lines go to its own file first.
      if (file_ != nullptr) append_lines(file_, pending);
      // A file that cannot be opened loses its lines; nothing is reported.
      (void)open_day(day);
    }
    if (file_ == nullptr) continue;
    if (file_full_) {
      over_limit_.fetch_add(1);
      continue;
    }
    if (line.text.size() > options_.file_max_bytes - kLimitNoteRoom - file_bytes_) {
      // The day's last line says why the file ends here; it fits in the room
      // kept for it, so the file never passes its limit however often the
      // program starts that day.
      file_full_ = true;
      over_limit_.fetch_add(1);
      std::string note = core::format_log_line(core::LogRecord{
          line.time, core::LogLevel::warn, std::string(kDesktopLogTarget),
          fmt::format("Desktop log file reached its limit of {} bytes for the day; later records of the day "
                      "are left out",
                      options_.file_max_bytes),
          {}});
      note += '\n';
      if (note.size() <= kLimitNoteRoom) pending += note;
      file_bytes_ += note.size();
      continue;
    }
    pending += line.text;
    file_bytes_ += line.text.size();
  }
  if (file_ != nullptr) append_lines(file_, pending);
  return batch_bytes;
}

std::shared_ptr<DesktopLogSink> prepare_desktop_log(const DesktopLogSetup& setup) {
  const TextSink breadcrumb = setup.breadcrumb ? setup.breadcrumb : [](std::string_view) {};
  const TextSink write_stderr = setup.write_stderr ? setup.write_stderr : write_real_stderr;

  std::optional<std::filesystem::path> dir = setup.shell_log_dir;
  if (!dir && setup.app_data_dir) {
    dir = *setup.app_data_dir / "logs";
  }
  if (!dir) {
    breadcrumb("logging: FAILED to resolve log directory");
    write_stderr("[Vorn] Could not resolve desktop log directory\n");
    return nullptr;
  }
  breadcrumb("logging: resolved dir=" + dir->string());

  if (auto created = core::create_dir_all(*dir); !created) {
    breadcrumb("logging: FAILED create_dir_all: " + created.error());
    write_stderr("[Vorn] Could not create desktop log directory " + dir->string() + ": " +
                 created.error() + "\n");
    return nullptr;
  }

  auto sink = DesktopLogSink::open(*dir, setup.clock, DesktopLogSink::Options{});
  if (!sink) {
    breadcrumb("logging: FAILED to open log file: " + sink.error());
    write_stderr("[Vorn] Could not open desktop log file in " + dir->string() + ": " + sink.error() +
                 "\n");
    return nullptr;
  }
  sink.value()->start();
  return sink.value();
}

std::shared_ptr<DesktopLogSink> init_logging(
    const DesktopLogSetup& setup,
    const std::function<void(const std::filesystem::path&)>& bind_log_directory) {
  static std::once_flag once;
  std::shared_ptr<DesktopLogSink> result;
  std::call_once(once, [&] {
    auto sink = prepare_desktop_log(setup);
    if (!sink) {
      return;
    }
    if (!core::init_process_log({sink}, {{kScreenCaptureUtilityTarget, core::LogLevel::off}})) {
      return;
    }
    if (setup.breadcrumb) {
      setup.breadcrumb("logging: tracing subscriber initialized OK");
    }
    if (bind_log_directory) {
      bind_log_directory(sink->dir());
    }
    VORN_INFO(kDesktopLogTarget, "Desktop diagnostics logging initialized",
              {"log_dir", sink->dir().string()});
    result = std::move(sink);
  });
  return result;
}

std::optional<DesktopLogFile> list_desktop_log_files(const std::filesystem::path& log_dir,
                                                     const std::filesystem::directory_entry& entry) {
  const std::string name = utf8_lossy(entry.path().filename().string());
  if (name.size() < kDesktopLogPrefix.size() || !name.starts_with(kDesktopLogPrefix)) {
    return std::nullopt;
  }
  struct stat info {};
  if (::lstat(entry.path().c_str(), &info) != 0) {
    return std::nullopt;
  }
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return DesktopLogFile{modified, log_dir / name};
}

void log_absent_service(std::string_view service) {
  VORN_DEBUG(kDesktopLogTarget, "service not in this build; nothing to do", {"service", service});
}

} // namespace vorn
