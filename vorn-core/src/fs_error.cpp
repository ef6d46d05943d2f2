#include "vorn/core/fs_error.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#include "posix_io.h"

namespace vorn::core {

std::string os_error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message() + " (os error " +
         std::to_string(error_number) + ")";
}

std::string FsError::text() const {
  switch (kind) {
    case Kind::system: return os_error_text(code);
    case Kind::unsafe: return context;
    case Kind::too_large: return "file is too large";
  }
  return context;
}

std::string FsError::describe() const {
  if (kind == Kind::unsafe || context.empty()) return text();
  return context + ": " + text();
}

bool FsError::not_found() const { return kind == Kind::system && code == ENOENT; }

FsError FsError::from_errno(int code, std::string context) {
  return FsError{Kind::system, code, std::move(context)};
}

FsError FsError::unsafe(std::string rule) { return FsError{Kind::unsafe, 0, std::move(rule)}; }

namespace posix_io {

Expected<void, FsError> write_all(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return unexpected(FsError::from_errno(errno, std::string(context)));
    }
    if (written == 0) {
      return unexpected(FsError::from_errno(EIO, std::string(context) + " (failed to write whole buffer)"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Expected<void, FsError> sync(int fd, std::string_view context) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return unexpected(FsError::from_errno(errno, std::string(context)));
  }
  return {};
}

} // namespace posix_io

} // namespace vorn::core
