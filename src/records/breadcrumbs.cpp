#include "records/breadcrumbs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "vorn/core/files.h"
#include "vorn/core/utf8.h"
#include "records/app_data_dir.h"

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

// Cuts an over-long file back to what breadcrumbs_kept_after_cut keeps. A file
// whose content is not UTF-8 cannot be cut safely and is deleted instead.
// Called with the file's lock held.
void rotate_if_needed(const std::filesystem::path& file, std::uintmax_t size) {
  if (size <= kBreadcrumbRotateAbove) return;
  const auto content = read_utf8_file(file);
  if (!content) {
    (void)core::remove_file_if_present(file);
    return;
  }
  (void)core::replace_file(file, breadcrumbs_kept_after_cut(*content));
}

// Opens the file for appending with an exclusive lock on it, once the open
// file is still the one at the path (a cut replaces the file, a failed read
// deletes it). -1 when it cannot be opened. A file system without locks gives
// an unlocked file rather than none.
int open_locked(const std::filesystem::path& path, struct stat& opened) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat at_path {};
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      return -1;
    }
    if (locked != 0) return fd;
    if (::stat(path.c_str(), &at_path) == 0 && at_path.st_dev == opened.st_dev && at_path.st_ino == opened.st_ino) {
      return fd;
    }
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
  int fd = open_locked(*path, opened);
  if (fd < 0) return;
  if (static_cast<std::uintmax_t>(opened.st_size) > kBreadcrumbRotateAbove) {
    // The lock is held from the read to the replacement, so no line written
    // meanwhile is lost. The cut puts a new file at the path (or, when it
    // fails, leaves the long one); the line goes into whichever is there.
    rotate_if_needed(*path, static_cast<std::uintmax_t>(opened.st_size));
    ::close(fd);
    fd = open_locked(*path, opened);
    if (fd < 0) return;
  }
  std::string line = "[" + std::to_string(clock_()) + "] ";
  // Messages carry outside text (device and application names); one byte
  // that is not UTF-8 would make the next rotation delete the whole file.
  line.append(core::utf8_lossy(message));
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void append_breadcrumb(std::string_view message) {
  static const BreadcrumbLog log(app_data_dir());
  log.append(message);
}

} // namespace vorn
