/*
 * Takes an exclusive advisory lock on a file without waiting, and hands back an owner of the
 * descriptor that holds it.
 */
#include "vorn/tor_directory/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::tor_directory {

namespace {
constexpr mode_t kLockFileMode = 0666;  // narrowed by the umask; it holds nothing
} // namespace

core::Expected<std::optional<LockFile>, core::FsError> LockFile::try_lock(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode));
  if (!fd) return core::unexpected(core::FsError::from_errno(errno, "open " + path.string()));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Another holder is an ordinary outcome, told apart from a failure by the empty optional.
    if (errno == EWOULDBLOCK) return std::optional<LockFile>();
    return core::unexpected(core::FsError::from_errno(errno, "lock " + path.string()));
  }
  struct stat held {};
  struct stat named {};
  if (::fstat(fd.get(), &held) != 0) {
    return core::unexpected(core::FsError::from_errno(errno, "status " + path.string()));
  }
  // The path may have been removed or replaced between open and flock; a lock on the old inode
  // would not keep out a process that opens the new one.
  if (::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    ::flock(fd.get(), LOCK_UN);
    return std::optional<LockFile>();
  }
  return std::optional<LockFile>(LockFile(std::move(fd)));
}

// Dropping fd_ makes a second call do nothing.
void LockFile::unlock() noexcept {
  if (fd_) {
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
  }
}

} // namespace vorn::tor_directory
