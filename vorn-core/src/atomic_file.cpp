#include "vorn/core/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_io.h"

namespace vorn::core {

namespace {

std::filesystem::path directory_of(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Expected<void, FsError> sync_directory(const std::filesystem::path& directory) {
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return unexpected(FsError::from_errno(errno, "open directory " + directory.string()));
  return posix_io::sync(dir.get(), "flush directory " + directory.string());
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` names the open file `fd` (without following a link there).
bool names_file(const std::filesystem::path& path, int fd) {
  struct stat at_path {};
  struct stat open_file {};
  return ::lstat(path.c_str(), &at_path) == 0 && ::fstat(fd, &open_file) == 0 && same_file(at_path, open_file);
}

// "<temp>.commit": the name a writer gives its file once it is whole and
// flushed, and renames over the target. Only whole files ever have it, so
// whatever a rename of it moves is some writer's complete content; one left
// by a writer killed before its rename is replaced by the next commit.
std::filesystem::path commit_name(const std::filesystem::path& temp) {
  std::filesystem::path name = temp;
  name += ".commit";
  return name;
}

enum class Linked { yes, taken, unsupported, removed };

// Gives the open file `fd` the new name `link` through /proc/self/fd.
// `removed`: the file has no name left to link (a second writer removed it as
// stale); `taken`: `link` exists already.
Linked link_open_file(int fd, const std::filesystem::path& link) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) == 0) return Linked::yes;
  const int code = errno;
  if (code == EEXIST) return Linked::taken;
  struct stat open_file {};
  if (code == ENOENT && ::fstat(fd, &open_file) == 0 && open_file.st_nlink == 0) return Linked::removed;
  return Linked::unsupported;
}

} // namespace

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temp, UniqueFd file, Flush flush)
    : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)), flush_(flush) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      file_(std::move(other.file_)),
      flush_(other.flush_) {
  other.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    abandon();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    file_ = std::move(other.file_);
    flush_ = other.flush_;
    other.temp_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::abandon() noexcept {
  if (temp_.empty()) return;
  // The shared name may by now be another writer's file: that one stays.
  if (!file_ || names_file(temp_, file_.get())) ::unlink(temp_.c_str());
  file_.reset();
  temp_.clear();
}

Expected<AtomicFile, FsError> AtomicFile::create(const std::filesystem::path& target,
                                                 const AtomicWriteOptions& options) {
  const std::string name = target.filename().string();
  if (!plain_name(name)) return unexpected(FsError::unsafe("target is not a file path: " + target.string()));
  const std::string temp_name = options.temp_name.empty() ? name + std::string(kDefaultTempSuffix)
                                                          : options.temp_name;
  if (!plain_name(temp_name) || temp_name == name) {
    return unexpected(FsError::unsafe("temporary name is not a sibling file name: " + temp_name));
  }
  const std::filesystem::path temp = directory_of(target) / temp_name;
  // A file left by an interrupted write is stale: start afresh. unlink does
  // not follow a link planted at that name.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return unexpected(FsError::from_errno(errno, "remove " + temp.string()));
  }
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!file) return unexpected(FsError::from_errno(errno, "create " + temp.string()));
  return AtomicFile(target, temp, std::move(file), options.flush);
}

Expected<void, FsError> AtomicFile::write(std::string_view bytes) {
  if (!file_) return unexpected(FsError::from_errno(EBADF, "write " + temp_.string()));
  auto written = posix_io::write_all(file_.get(), bytes, "write " + temp_.string());
  if (!written) abandon();
  return written;
}

Expected<void, FsError> AtomicFile::commit() {
  if (!file_) return unexpected(FsError::from_errno(EBADF, "commit " + target_.string()));
  if (flush_ == Flush::yes) {
    if (auto synced = posix_io::sync(file_.get(), "flush " + temp_.string()); !synced) {
      abandon();
      return synced;
    }
  }
  // The rename moves the commit name, linked to this writer's file. Renaming
  // the shared temporary name instead would move whatever file is there by
  // then: when a second process writing the same target has removed ours as
  // stale and made its own, that is its file, perhaps only half written.
  const std::filesystem::path committed = commit_name(temp_);
  std::filesystem::path source;
  for (int attempt = 0; attempt < 8 && source.empty(); ++attempt) {
    const Linked linked = link_open_file(file_.get(), committed);
    if (linked == Linked::yes) {
      source = committed;
    } else if (linked == Linked::removed) {
      abandon();
      return unexpected(FsError::from_errno(ENOENT, "rename " + temp_.string() + " to " + target_.string()));
    } else if (linked == Linked::taken) {
      // Left by a writer killed before its rename, or another writer's whole
      // file about to be renamed: either way a complete content.
      ::unlink(committed.c_str());
    } else {
      break;
    }
  }
  const bool own_name = !source.empty();
  if (!own_name) {
    // No /proc, or no hard links on this file system: the shared name, when
    // it is still this writer's file.
    if (!names_file(temp_, file_.get())) {
      abandon();
      return unexpected(FsError::from_errno(ENOENT, "rename " + temp_.string() + " to " + target_.string()));
    }
    source = temp_;
  }
  // The shared name goes before the rename, so that the target never has a
  // second name; it is removed only while it still names this file.
  if (own_name && names_file(temp_, file_.get())) ::unlink(temp_.c_str());
  const std::string rename_context = "rename " + temp_.string() + " to " + target_.string();
  // A second descriptor of the file outlives the close below, for the
  // clean-up after a failure.
  UniqueFd identity(::dup(file_.get()));
  auto give_up = [&](int code, const std::string& context) {
    if (own_name && identity && names_file(source, identity.get())) ::unlink(source.c_str());
    file_ = std::move(identity);
    abandon();
    return unexpected(FsError::from_errno(code, context));
  };
  if (::close(file_.release()) != 0) return give_up(errno, "close " + temp_.string());
  // Between this writer's link and its rename a second writer may take the
  // commit name over (its own whole file in place of this one). Each rename
  // then moves the other's file, so each writer's result is read from the
  // target: the writer whose file it holds succeeded, the other did not.
  if (::rename(source.c_str(), target_.c_str()) != 0) {
    const int code = errno;
    if (!(own_name && code == ENOENT && identity && names_file(target_, identity.get()))) {
      return give_up(code, rename_context);
    }
  } else if (own_name && identity && !names_file(target_, identity.get())) {
    return give_up(ENOENT, rename_context);
  }
  temp_.clear();
  if (flush_ == Flush::no) return {};
  return sync_directory(directory_of(target_));
}

Expected<void, FsError> write_file_atomically(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              const AtomicWriteOptions& options) {
  auto file = AtomicFile::create(target, options);
  if (!file) return unexpected(std::move(file).error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

Expected<void, FsError> flush_file_and_directory(const std::filesystem::path& file) {
  UniqueFd opened(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return unexpected(FsError::from_errno(errno, "open " + file.string()));
  if (auto synced = posix_io::sync(opened.get(), "flush " + file.string()); !synced) return synced;
  return sync_directory(directory_of(file));
}

} // namespace vorn::core
