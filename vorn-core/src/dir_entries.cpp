#include "vorn/core/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vorn::core {

Expected<std::vector<std::string>, FsError> entry_names(int dir_fd) {
  // A fresh open of "." rather than dup: a duplicate shares the read position,
  // so a second listing of the same descriptor would come back empty.
  const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return unexpected(FsError::from_errno(errno, "open directory"));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int code = errno;
    ::close(own);
    return unexpected(FsError::from_errno(code, "open directory"));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return unexpected(FsError::from_errno(code, "read directory"));
  return names;
}

} // namespace vorn::core
