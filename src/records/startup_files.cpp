#include "records/startup_files.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "vorn/core/atomic_file.h"

namespace vorn {

namespace {

constexpr std::size_t kReadChunk = 8192;

} // namespace

std::string os_error_text(int error_number) {
  return core::FsError::from_errno(error_number, {}).text();
}

core::Expected<void, std::string> create_dir_all(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return core::unexpected(os_error_text(error.value()));
  }
  return {};
}

core::Expected<std::string, core::FsError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::unexpected(core::FsError::from_errno(errno, "open " + path.filename().string()));
  }
  std::string bytes;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return core::unexpected(core::FsError::from_errno(error, "read " + path.filename().string()));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

core::Expected<void, std::string> replace_file(const std::filesystem::path& path,
                                               std::string_view bytes) {
  if (auto created = create_dir_all(path.parent_path()); !created) {
    return created;
  }
  core::AtomicWriteOptions options;
  options.temp_name = path.filename().string() + ".tmp";
  auto written = core::write_file_atomically(path, bytes, options);
  if (!written) {
    return core::unexpected(written.error().text());
  }
  return {};
}

core::Expected<void, std::string> remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::unexpected(os_error_text(errno));
  }
  return {};
}

} // namespace vorn
