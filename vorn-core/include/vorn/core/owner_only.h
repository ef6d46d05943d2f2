#pragma once

// Owner-only directories and files for secrets.
//
// Everything is reached through directory descriptors: a path is walked from
// "/" one component at a time with openat and O_NOFOLLOW, so no symbolic link
// anywhere on the way is followed, and every check is made on the open
// descriptor (fstat), never on a name that could be swapped in between.
//
// The rules: an owner-only object belongs to the effective user and has no
// group or other permission bit (mode & 077 == 0); a directory must be a
// directory; a file must be a regular file with exactly one hard link (a
// second link would let the content be reached, or kept, from elsewhere).
// Readers and writers hold an exclusive advisory lock (flock) on the directory
// that holds the file for the whole access; closing the descriptor releases it.
//
// Failures are values: a failed system call (FsError::Kind::system, with the
// errno), a broken rule (unsafe), or a file over its size limit (too_large).
//
// Thread-safety: free functions, callable from any thread; they block on disk,
// so run them on the blocking pool. flock locks of two descriptors exclude each
// other, so threads of one process and other processes are both kept out.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorn/core/atomic_file.h"
#include "vorn/core/expected.h"
#include "vorn/core/fs_error.h"
#include "vorn/core/unique_fd.h"

namespace vorn::core {

enum class ObjectType { directory, regular_file };

// owner_only: no group or other bit at all (077). no_foreign_write: group and
// others may read but not write (022), for directories above the private ones.
enum class ModeRule { owner_only, no_foreign_write };

enum class Create { no, yes };

// Owner must be the effective user, the mode must pass `rule`, the type must
// match, and a regular file must have exactly one link.
[[nodiscard]] Expected<void, FsError> check_owner_and_mode(int fd, ObjectType type, ModeRule rule);

// Opens `name` in `dir` as a directory without following a link. With
// Create::yes a missing directory is created with mode 0700 (a concurrent
// creator is fine) and the parent is flushed. A missing directory with
// Create::no is the system error ENOENT (see FsError::not_found).
[[nodiscard]] Expected<UniqueFd, FsError> open_directory_at(int dir, std::string_view name,
                                                            Create create, Flush flush = Flush::yes);

// Walks an absolute path from "/" without following links (a link anywhere on
// the way fails with ELOOP or ENOTDIR). "." and ".." components are refused as
// unsafe. Missing components are created 0700 with Create::yes.
[[nodiscard]] Expected<UniqueFd, FsError> open_directory_path(const std::filesystem::path& path,
                                                              Create create, Flush flush = Flush::yes);

// open_directory_path with Create::yes, then makes the last directory private:
// it must be a directory owned by the effective user, and group or other bits
// on it are removed (chmod 0700). Meant for directories the application owns
// outright; stores that must refuse a loosened directory use
// check_owner_and_mode instead.
[[nodiscard]] Expected<UniqueFd, FsError> ensure_private_directory(const std::filesystem::path& path,
                                                                   Flush flush = Flush::yes);

// Takes an exclusive flock on `fd`, waiting as long as it takes.
[[nodiscard]] Expected<void, FsError> lock_exclusive(int fd);

// Opens `name` in `dir` read-only, without following a link and without
// blocking (a FIFO does not hang the open), and checks it as an owner-only
// regular file.
[[nodiscard]] Expected<UniqueFd, FsError> open_private_file(int dir, std::string_view name);

// open_private_file, then reads it whole; more than `max_bytes` is too_large
// (at most max_bytes + 1 bytes are read).
[[nodiscard]] Expected<std::string, FsError> read_private_file(int dir, std::string_view name,
                                                               std::size_t max_bytes);

// Removes `name` from `dir` after checking it as an owner-only regular file (a
// file that fails the check stays); a missing file is success. The directory
// is flushed after the removal.
[[nodiscard]] Expected<void, FsError> remove_private_file(int dir, std::string_view name,
                                                          Flush flush = Flush::yes);

// Replaces `name` in `dir` atomically with an owner-only file: removes a stale
// `temp_name` (checked as above), creates `temp_name` with O_CREAT | O_EXCL |
// O_NOFOLLOW and mode 0600, checks it, writes all, flushes, renames it over
// `name` and flushes the directory. On failure the temporary file is removed
// and `name` is untouched. The caller holds the directory's lock.
[[nodiscard]] Expected<void, FsError> write_private_file_atomically(int dir, std::string_view name,
                                                                    std::string_view temp_name,
                                                                    std::string_view bytes,
                                                                    Flush flush = Flush::yes);

} // namespace vorn::core
