#include "vorn/core/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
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
  file_.reset();
  ::unlink(temp_.c_str());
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
  if (::close(file_.release()) != 0) {
    const int code = errno;
    abandon();
    return unexpected(FsError::from_errno(code, "close " + temp_.string()));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int code = errno;
    abandon();
    return unexpected(FsError::from_errno(code, "rename " + temp_.string() + " to " + target_.string()));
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
