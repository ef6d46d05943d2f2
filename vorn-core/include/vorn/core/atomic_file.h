#pragma once

// Whole-file replacement that a crash cannot tear.
//
// The new content goes to a temporary sibling of the target (by default the
// target's name followed by ".tmp"; callers pick e.g. "session.json.pending"),
// is written in full and flushed, and then renamed over the target in one step;
// the directory entry is flushed last. A crash before the rename leaves the old
// target whole and at most a stale temporary file (and its commit name, see
// below), which the next write of the same target removes. Readers of the target never see partial content.
//
// The temporary name must be a plain file name in the target's directory, so
// the rename stays within one file system. The temporary name is shared by
// every writer of the target, so each write removes whatever an earlier one
// left there. Processes that replace one target at once (two instances on one
// profile) still never tear it: a writer gives its file, once whole and
// flushed, the commit name (the temporary name followed by ".commit", linked
// through /proc/self/fd) and renames that, never the shared name, so only
// whole files ever take the target's name. A commit name left by a writer
// killed before its rename is replaced by the next commit. A writer whose
// temporary file another writer removed fails with ENOENT and changes
// nothing; which writer's content stays is up to the callers, who serialise
// writers whose order matters. Without /proc or hard links the shared name is
// renamed when it still names this writer's file.
//
// Thread-safety: AtomicFile is used by one thread at a time; the functions
// here may be called from any thread. All of it blocks on disk: run it on the
// blocking pool, not on the main thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "vorn/core/expected.h"
#include "vorn/core/fs_error.h"
#include "vorn/core/unique_fd.h"

namespace vorn::core {

inline constexpr std::string_view kDefaultTempSuffix = ".tmp";

// Flush::no leaves out the fsyncs that make a creation, removal or
// replacement survive a crash of the machine; it stays as atomic for readers
// and for a crash of the process (the page cache keeps the new content whole).
// For files that live no longer than the process, or whose flush a caller
// does later (flush_file_and_directory, say through a DeferredFlush).
enum class Flush { yes, no };

struct AtomicWriteOptions {
  // File name of the temporary sibling; empty: the target's name + ".tmp".
  std::string temp_name;
  // Mode of the new file, narrowed by the process umask.
  mode_t mode = 0666;
  // Flush::no: commit renames without waiting for the disk (no fsync of the
  // file or the directory); only a crash of the machine before the caller's
  // own flush may leave the old content or an empty file.
  Flush flush = Flush::yes;
};

// One replacement in progress: create(), write() any number of times, then
// commit(). Destroyed without a successful commit, it removes its temporary
// file and leaves the target untouched.
class [[nodiscard]] AtomicFile {
 public:
  // Removes a stale temporary file and creates a fresh one (exclusive, not
  // following links).
  [[nodiscard]] static Expected<AtomicFile, FsError> create(const std::filesystem::path& target,
                                                            const AtomicWriteOptions& options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends all of `bytes`, continuing after short and interrupted writes.
  [[nodiscard]] Expected<void, FsError> write(std::string_view bytes);
  // fsync, link the commit name, remove the temporary name, close, rename
  // the commit name over the target, fsync the directory (without the two fsyncs
  // when the options said Flush::no). After a failure
  // the temporary file is removed and the target is as it was (unless the
  // failure is the final directory flush, after which the new content is in
  // place but may not yet be durable).
  [[nodiscard]] Expected<void, FsError> commit();

  [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, UniqueFd file, Flush flush);
  void abandon() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  UniqueFd file_;
  Flush flush_ = Flush::yes;
};

// Replaces `target` with `bytes` atomically (create, write, commit).
[[nodiscard]] Expected<void, FsError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view bytes,
                                                            const AtomicWriteOptions& options = {});

// fsync of `file` and of the directory that holds its name: what a commit with
// Flush::no left for later.
[[nodiscard]] Expected<void, FsError> flush_file_and_directory(const std::filesystem::path& file);

} // namespace vorn::core
