#include "vorn/core/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "vorn/core/atomic_file.h"
#include "vorn/core/unique_fd.h"

namespace vorn::core {

namespace {

constexpr std::size_t kReadChunk = 8192;

} // namespace

Expected<std::string, FsError> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    return unexpected(FsError::from_errno(error, "open " + path.filename().string()));
  }
  std::string bytes;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return unexpected(FsError::from_errno(error, "read " + path.filename().string()));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

Expected<std::string, FsError> read_open_file(int fd, std::size_t max_bytes, std::string_view name) {
  const std::size_t cap = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  // The size it has now, as a first guess: one read for a file left alone.
  std::size_t guess = kReadChunk;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    guess = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string bytes(std::min(guess, cap), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() >= cap) return unexpected(FsError{FsError::Kind::too_large, 0, "read " + std::string(name)});
      bytes.resize(std::min(std::max(bytes.size() * 2, kReadChunk), cap));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return unexpected(FsError::from_errno(error, "read " + std::string(name)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Expected<void, std::string> create_dir_all(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return unexpected(os_error_text(error.value()));
  return {};
}

Expected<void, std::string> create_parent_dirs(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  return create_dir_all(parent);
}

Expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, Flush flush) {
  if (auto created = create_parent_dirs(path); !created) return created;
  AtomicWriteOptions options;
  options.temp_name = path.filename().string() + std::string(kDefaultTempSuffix);
  options.flush = flush;
  auto written = write_file_atomically(path, bytes, options);
  if (!written) return unexpected(written.error().text());
  return {};
}

Expected<void, std::string> remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(os_error_text(errno));
  return {};
}

} // namespace vorn::core
