#include "records/breadcrumbs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "vorn/core/files.h"
#include "vorn/core/utf8.h"
#include "records/app_data_dir.h"

namespace vorn {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Cuts an over-long file back to its newest whole lines. A file whose content
// is not UTF-8 cannot be cut safely and is deleted instead.
void rotate_if_needed(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size <= kBreadcrumbRotateAbove) return;
  const auto content = read_utf8_file(file);
  if (!content) {
    (void)core::remove_file_if_present(file);
    return;
  }
  std::size_t start = 0;
  if (content->size() > kBreadcrumbKeepBytes) {
    start = content->size() - kBreadcrumbKeepBytes;
    while (start < content->size() && is_continuation_byte((*content)[start])) ++start;
  }
  if (const auto nl = content->find('\n', start); nl != std::string::npos) start = nl + 1;
  (void)core::replace_file(file, std::string_view(*content).substr(start));
}

} // namespace

BreadcrumbLog::BreadcrumbLog(std::optional<std::filesystem::path> dir, UnixClock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

std::optional<std::filesystem::path> BreadcrumbLog::file() const {
  if (!dir_) return std::nullopt;
  return *dir_ / kBreadcrumbFileName;
}

void BreadcrumbLog::append(std::string_view message) const {
  const auto path = file();
  if (!path) return;
  rotate_if_needed(*path);
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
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
