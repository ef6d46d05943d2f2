#pragma once

// The cross-process lock of the directory cache: whoever holds an exclusive
// flock on "dir.lock" is the only writer. The file itself is never removed.
//
// Thread-safety: a LockFile is used by one thread at a time.

#include <filesystem>
#include <optional>

#include "vorn/core/expected.h"
#include "vorn/core/fs_error.h"
#include "vorn/core/unique_fd.h"

namespace vorn::tor_directory {

class [[nodiscard]] LockFile {
 public:
  // Opens (creating if missing) and tries a non-blocking exclusive lock.
  // nullopt: another process holds it, or the file at `path` was replaced
  // while we locked it. An error: anything else.
  [[nodiscard]] static core::Expected<std::optional<LockFile>, core::FsError> try_lock(
      const std::filesystem::path& path);

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;
  ~LockFile() { unlock(); }

  // Releases the lock and closes the file.
  void unlock() noexcept;

 private:
  explicit LockFile(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
};

} // namespace vorn::tor_directory
