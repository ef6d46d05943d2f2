#include "vorn/core/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

void remove_tree_at(int parent_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    (void)::unlinkat(parent_fd, name.c_str(), 0);
    return;
  }
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // An unreadable directory is left in place: its removal below fails too.
  if (auto children = entry_names(fd)) {
    for (const auto& child : *children) remove_tree_at(fd, child);
  }
  ::close(fd);
  (void)::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

} // namespace vorn::core
