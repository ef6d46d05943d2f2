#include "vorn/core/owner_only.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_io.h"
#include "vorn/core/files.h"

namespace vorn::core {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

FsError unsafe_name(std::string_view name) {
  return FsError::unsafe("unsafe path name: " + std::string(name));
}

FsError errno_error(std::string context) { return FsError::from_errno(errno, std::move(context)); }

Expected<UniqueFd, FsError> open_dir_nofollow(int dir, std::string_view name) {
  const std::string name_text(name);
  UniqueFd fd(::openat(dir, name_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected(errno_error("open directory " + name_text));
  return fd;
}

} // namespace

Expected<void, FsError> check_owner_and_mode(int fd, ObjectType type, ModeRule rule) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return unexpected(errno_error("status"));
  if (status.st_uid != ::geteuid()) return unexpected(FsError::unsafe("not owned by the current user"));
  const mode_t mask = rule == ModeRule::owner_only ? 077 : 022;
  if ((status.st_mode & mask) != 0) {
    return unexpected(FsError::unsafe(rule == ModeRule::owner_only
                                          ? "group or other permission bits are set"
                                          : "writable by group or others"));
  }
  if (type == ObjectType::directory) {
    if (!S_ISDIR(status.st_mode)) return unexpected(FsError::unsafe("not a directory"));
    return {};
  }
  if (!S_ISREG(status.st_mode)) return unexpected(FsError::unsafe("not a regular file"));
  if (status.st_nlink != 1) return unexpected(FsError::unsafe("more than one hard link"));
  return {};
}

Expected<UniqueFd, FsError> open_directory_at(int dir, std::string_view name, Create create, Flush flush) {
  if (!plain_name(name)) return unexpected(unsafe_name(name));
  auto opened = open_dir_nofollow(dir, name);
  if (opened || !opened.error().not_found() || create == Create::no) return opened;
  const std::string name_text(name);
  if (::mkdirat(dir, name_text.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
    return unexpected(errno_error("create directory " + name_text));
  }
  if (flush == Flush::yes) {
    if (auto synced = posix_io::sync(dir, "flush parent of " + name_text); !synced) {
      return unexpected(std::move(synced).error());
    }
  }
  return open_dir_nofollow(dir, name);
}

Expected<UniqueFd, FsError> open_directory_path(const std::filesystem::path& path, Create create, Flush flush) {
  if (!path.is_absolute()) return unexpected(FsError::unsafe("path is not absolute: " + path.string()));
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return unexpected(errno_error("open directory /"));
  for (const auto& component : path.relative_path()) {
    const std::string name = component.string();
    if (name.empty()) continue;  // a trailing separator
    auto next = open_directory_at(current.get(), name, create, flush);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

Expected<UniqueFd, FsError> ensure_private_directory(const std::filesystem::path& path, Flush flush) {
  auto dir = open_directory_path(path, Create::yes, flush);
  if (!dir) return dir;
  struct stat status {};
  if (::fstat(dir->get(), &status) != 0) return unexpected(errno_error("status " + path.string()));
  if (status.st_uid != ::geteuid()) return unexpected(FsError::unsafe("not owned by the current user"));
  if ((status.st_mode & 077) != 0 && ::fchmod(dir->get(), kPrivateDirectoryMode) != 0) {
    return unexpected(errno_error("restrict permissions of " + path.string()));
  }
  return dir;
}

Expected<void, FsError> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return unexpected(errno_error("lock"));
  }
  return {};
}

Expected<UniqueFd, FsError> open_private_file(int dir, std::string_view name) {
  if (!plain_name(name)) return unexpected(unsafe_name(name));
  const std::string name_text(name);
  UniqueFd file(::openat(dir, name_text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return unexpected(errno_error("open " + name_text));
  if (auto checked = check_owner_and_mode(file.get(), ObjectType::regular_file, ModeRule::owner_only);
      !checked) {
    return unexpected(std::move(checked).error());
  }
  return file;
}

Expected<std::string, FsError> read_private_file(int dir, std::string_view name,
                                                 std::size_t max_bytes) {
  auto file = open_private_file(dir, name);
  if (!file) return unexpected(std::move(file).error());
  return read_open_file(file->get(), max_bytes, name);
}

Expected<void, FsError> remove_private_file(int dir, std::string_view name, Flush flush) {
  auto file = open_private_file(dir, name);
  if (!file) {
    if (file.error().not_found()) return {};
    return unexpected(std::move(file).error());
  }
  const std::string name_text(name);
  if (::unlinkat(dir, name_text.c_str(), 0) != 0) {
    return unexpected(errno_error("remove " + name_text));
  }
  if (flush == Flush::no) return {};
  return posix_io::sync(dir, "flush directory after removing " + name_text);
}

Expected<void, FsError> write_private_file_atomically(int dir, std::string_view name,
                                                      std::string_view temp_name,
                                                      std::string_view bytes, Flush flush) {
  if (!plain_name(name)) return unexpected(unsafe_name(name));
  if (!plain_name(temp_name) || temp_name == name) return unexpected(unsafe_name(temp_name));
  if (auto removed = remove_private_file(dir, temp_name, flush); !removed) return removed;

  const std::string temp(temp_name);
  const std::string target(name);
  UniqueFd file(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         kPrivateFileMode));
  if (!file) return unexpected(errno_error("create " + temp));

  auto replace = [&]() -> Expected<void, FsError> {
    if (auto checked = check_owner_and_mode(file.get(), ObjectType::regular_file, ModeRule::owner_only);
        !checked) {
      return checked;
    }
    if (auto written = posix_io::write_all(file.get(), bytes, "write " + temp); !written) return written;
    if (flush == Flush::yes) {
      if (auto synced = posix_io::sync(file.get(), "flush " + temp); !synced) return synced;
    }
    if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) {
      return unexpected(errno_error("rename " + temp + " to " + target));
    }
    if (flush == Flush::no) return {};
    return posix_io::sync(dir, "flush directory after replacing " + target);
  };
  auto replaced = replace();
  if (!replaced) ::unlinkat(dir, temp.c_str(), 0);  // gone already if the rename succeeded
  return replaced;
}

} // namespace vorn::core
