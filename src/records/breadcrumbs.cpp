#include "records/breadcrumbs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "vorn/core/atomic_file.h"
#include "vorn/core/files.h"
#include "vorn/core/unique_fd.h"
#include "vorn/core/utf8.h"
#include "records/app_data_dir.h"
#include "records/signal_path.h"

namespace vorn {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the "[<digits>] " that begins `text`, or 0 when it does not.
std::size_t stamp_length(std::string_view text) {
  if (text.empty() || text[0] != '[') return 0;
  std::size_t i = 1;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 1 || i + 2 > text.size() || text[i] != ']' || text[i + 1] != ' ') return 0;
  return i + 2;
}

struct Record {
  std::size_t begin;
  std::size_t end;  // just past its last newline (or the end of the content)
  bool page;
};

std::vector<Record> split_records(std::string_view content) {
  std::vector<Record> records;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const auto nl = content.find('\n', pos);
    const std::size_t line_end = nl == std::string_view::npos ? content.size() : nl + 1;
    const std::string_view rest = content.substr(pos);
    const std::size_t stamp = stamp_length(rest);
    // Text before the first stamped line (the tail of an earlier cut) stands alone.
    if (stamp > 0 || records.empty()) {
      records.push_back({pos, line_end, stamp > 0 && is_page_breadcrumb(rest.substr(stamp))});
    } else {
      records.back().end = line_end;
    }
    pos = line_end;
  }
  return records;
}

// Where the last `budget` bytes of a record begin: at a character boundary,
// then after the first line break within them when there is one before the
// record's own last one.
std::size_t tail_start(std::string_view content, const Record& record, std::size_t budget) {
  std::size_t start = record.end - budget;
  while (start < record.end && is_continuation_byte(content[start])) ++start;
  const std::size_t last = content[record.end - 1] == '\n' ? record.end - 1 : record.end;
  const auto nl = content.substr(0, last).find('\n', start);
  if (nl != std::string_view::npos) start = nl + 1;
  return start;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open file is still the one at `path`: no cut has put a new file
// there, nothing has deleted it. Async-signal-safe.
VORN_SIGNAL_PATH bool still_at_path(int fd, const char* path) {
  struct stat opened {};
  struct stat at_path {};
  return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 && ::stat(path, &at_path) == 0 &&
         same_file(opened, at_path);
}

// How long a writer that must not block tries the lock: this many tries
// without waiting, a millisecond apart.
constexpr int kLockTriesWithoutWaiting = 50;
// How often it writes its line again when a cut replaced the file under it.
constexpr int kRewritesAfterCut = 4;

enum class LockTry { locked, busy, unsupported };

VORN_SIGNAL_PATH LockTry try_lock_without_waiting(int fd) {
  for (int i = 0; i < kLockTriesWithoutWaiting; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockTry::locked;
    if (errno != EWOULDBLOCK && errno != EINTR) return LockTry::unsupported;
    ::poll(nullptr, 0, 1);
  }
  return LockTry::busy;
}

// Appends without the lock, so that no cut can lose the line. A cut, once its
// new file has the name, carries over every whole line appended to the old
// one after its read. So when the old file is still at the path after the
// write, its replacement comes later and that carry takes the line; when it
// is not, the line is written again into the file that now has the name (it
// may then stand twice, never nowhere). A cut that holds the lock is then
// given the same bounded while to finish, so that a dying process does not
// end a cut on another of its threads between its rename and its carry.
// Async-signal-safe.
VORN_SIGNAL_PATH void append_unlocked(const char* path, const char* line, std::size_t len, mode_t mode) {
  for (int round = 0; round < kRewritesAfterCut; ++round) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return;
    signal_safe_write_all(fd, line, len);
    if (still_at_path(fd, path)) {
      (void)try_lock_without_waiting(fd);
      ::close(fd);
      return;
    }
    ::close(fd);
  }
}

// Reads [from, to) of the open file; shorter when the file ends first.
std::optional<std::string> read_range(int fd, off_t from, off_t to) {
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, from + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// What a cut (and a report) reads of an open breadcrumb file of `size` bytes:
// all of it up to kBreadcrumbCutReadBytes, else its last kBreadcrumbCutReadBytes
// from the first line start within them (from the first whole character when
// they hold no line break). Absent when unreadable or not UTF-8.
std::optional<std::string> read_tail(int fd, off_t size) {
  constexpr auto kMost = static_cast<off_t>(kBreadcrumbCutReadBytes);
  const off_t from = size > kMost ? size - kMost : 0;
  auto tail = read_range(fd, from, size);
  if (!tail) return std::nullopt;
  if (from > 0) {
    std::size_t start = tail->find('\n');
    if (start != std::string::npos) {
      ++start;
    } else {
      start = 0;
      while (start < tail->size() && is_continuation_byte((*tail)[start])) ++start;
    }
    tail->erase(0, start);
  }
  if (!is_valid_utf8(*tail)) return std::nullopt;
  return tail;
}

// Carries into the new file the whole lines that writers who do not wait for
// the lock (the signal handlers) appended to the old one after the cut read it
// up to `read_to`: the newest kBreadcrumbKeepBytes of them at most.
void carry_late_lines(int old_file, off_t read_to, int new_file) {
  struct stat now {};
  if (::fstat(old_file, &now) != 0 || now.st_size <= read_to) return;
  const off_t from = std::max<off_t>(read_to, now.st_size - static_cast<off_t>(kBreadcrumbKeepBytes));
  auto late = read_range(old_file, from, now.st_size);
  if (!late) return;
  if (from > read_to) {
    const auto nl = late->find('\n');
    if (nl == std::string::npos) return;
    late->erase(0, nl + 1);
  }
  // A line still being written has no line break yet; its writer sees the
  // file replaced and writes it again.
  const auto last = late->rfind('\n');
  if (last == std::string::npos) return;
  late->resize(last + 1);
  const std::string text = core::utf8_lossy(*late);
  signal_safe_write_all(new_file, text.data(), text.size());
}

// Cuts the over-long file at `file`, open and locked as `opened`, back to
// what breadcrumbs_kept_after_cut keeps of its tail. A tail that is not UTF-8
// cannot be cut safely: the file starts afresh instead. Lines appended without
// the lock after the read are carried over into the new file.
void rotate_if_needed(const std::filesystem::path& file, const struct stat& opened) {
  if (static_cast<std::uintmax_t>(opened.st_size) <= kBreadcrumbRotateAbove) return;
  const core::UniqueFd old_file(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat read_at {};
  if (old_file && (::fstat(old_file.get(), &read_at) != 0 || !same_file(read_at, opened))) return;
  const off_t read_to = old_file ? read_at.st_size : 0;
  const auto tail = old_file ? read_tail(old_file.get(), read_to) : std::nullopt;
  const std::string kept = tail ? breadcrumbs_kept_after_cut(*tail) : std::string();
  auto fresh = core::AtomicFile::create(file, {.flush = core::Flush::no});
  if (!fresh || !fresh->write(kept)) return;
  // Locked before it takes the name, so that no append and no other cut
  // reaches the new file before the late lines are in it.
  const core::UniqueFd new_file(::open(fresh->temp_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!new_file) return;
  (void)::flock(new_file.get(), LOCK_EX);
  if (!fresh->commit()) return;
  if (old_file) carry_late_lines(old_file.get(), read_to, new_file.get());
  (void)core::flush_file_and_directory(file);
}

// Opens the file for appending with an exclusive lock on it, once the open
// file is still the one at the path (a cut replaces the file). -1 when it
// cannot be opened. A file system without locks gives an unlocked file
// (`locked` false) rather than none.
int open_locked(const std::filesystem::path& path, struct stat& opened, bool& locked) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    int status;
    do {
      status = ::flock(fd, LOCK_EX);
    } while (status != 0 && errno == EINTR);
    locked = status == 0;
    struct stat at_path {};
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      return -1;
    }
    if (!locked) return fd;
    if (::stat(path.c_str(), &at_path) == 0 && same_file(at_path, opened)) return fd;
    ::close(fd);
  }
  return -1;
}

} // namespace

bool is_page_breadcrumb(std::string_view message) {
  for (const std::string_view prefix : kPageBreadcrumbPrefixes) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

std::string breadcrumbs_kept_after_cut(std::string_view content) {
  const std::vector<Record> records = split_records(content);
  std::vector<std::size_t> kept_from(records.size(), std::string_view::npos);
  // The newest records of one side, newest first, while they fit the budget.
  const auto take = [&](bool page, std::size_t budget) {
    std::size_t used = 0;
    for (std::size_t i = records.size(); i-- > 0;) {
      const Record& record = records[i];
      if (record.page != page) continue;
      const std::size_t size = record.end - record.begin;
      if (used + size <= budget) {
        kept_from[i] = record.begin;
        used += size;
        continue;
      }
      if (used == 0 && budget > 0) {
        kept_from[i] = tail_start(content, record, budget);
        used = record.end - kept_from[i];
      }
      break;
    }
    return used;
  };
  const std::size_t page_used = take(true, kBreadcrumbPageShareBytes);
  (void)take(false, kBreadcrumbKeepBytes - page_used);
  std::string kept;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (kept_from[i] != std::string_view::npos) kept.append(content.substr(kept_from[i], records[i].end - kept_from[i]));
  }
  return kept;
}

std::optional<std::string> read_breadcrumb_tail(const std::filesystem::path& file) {
  // Not waiting on a pipe or device someone put at the path.
  const core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_tail(fd.get(), st.st_size);
}

BreadcrumbLog::BreadcrumbLog(std::optional<std::filesystem::path> dir, UnixClock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

std::optional<std::filesystem::path> BreadcrumbLog::file() const {
  if (!dir_) return std::nullopt;
  return *dir_ / kBreadcrumbFileName;
}

void BreadcrumbLog::append(std::string_view message) const {
  const auto path = file();
  if (!path) return;
  struct stat opened {};
  bool locked = false;
  int fd = open_locked(*path, opened, locked);
  if (fd < 0) return;
  if (locked && static_cast<std::uintmax_t>(opened.st_size) > kBreadcrumbRotateAbove) {
    // The lock is held from the read to the replacement, so no line written
    // meanwhile is lost. The cut puts a new file at the path (or, when it
    // fails, leaves the long one); the line goes into whichever is there.
    rotate_if_needed(*path, opened);
    ::close(fd);
    fd = open_locked(*path, opened, locked);
    if (fd < 0) return;
  }
  std::string line = "[" + std::to_string(clock_()) + "] ";
  // Messages carry outside text (device and application names); one byte
  // that is not UTF-8 would make the next rotation delete the whole file.
  line.append(core::utf8_lossy(message));
  line.push_back('\n');
  if (!locked) {
    // Without locks on this file system a cut may run meanwhile; write so
    // that it cannot lose the line.
    ::close(fd);
    append_unlocked(path->c_str(), line.data(), line.size(), 0666);
    return;
  }
  signal_safe_write_all(fd, line.data(), line.size());
  ::close(fd);
}

VORN_SIGNAL_PATH void append_breadcrumb_line_from_handler(const char* path, const char* line, std::size_t len) noexcept {
  // The lock, when it comes within the bounded tries: no cut runs meanwhile.
  // Never waiting for it: the interrupted thread may hold it itself.
  for (int attempt = 0; attempt < kRewritesAfterCut; ++attempt) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (try_lock_without_waiting(fd) != LockTry::locked) {
      ::close(fd);
      break;
    }
    if (still_at_path(fd, path)) {
      signal_safe_write_all(fd, line, len);
      ::close(fd);
      return;
    }
    ::close(fd);  // a cut put a new file there while this waited
  }
  append_unlocked(path, line, len, 0600);
}

void append_breadcrumb(std::string_view message) {
  static const BreadcrumbLog log(app_data_dir());
  log.append(message);
}

} // namespace vorn
