/*
 * Keeps cached documents as files in one blob directory, with ExtDocs rows recording which file
 * holds which digest. A save writes the file first and then inserts its row in a transaction
 * carried by the returned SavedBlob: commit() keeps both, while abandon() rolls the row back and
 * removes a file this save created. Because files and rows can drift apart, one sweep drops rows
 * whose file is gone, another removes old files no row names, and a third clears leftover
 * temporary files. A damaged document is dropped row first, file second.
 */
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "saved_blob.h"
#include "sqlite_util.h"
#include "vorn/core/dir_entries.h"
#include "vorn/core/files.h"
#include "vorn/core/log.h"
#include "vorn/core/owner_only.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace vorn::tor_directory {

namespace {

using storage_detail::is_plain_name;
using storage_detail::kLogTarget;

// Added to a blob's name while it is being written.
constexpr std::string_view kTempSuffix = ".tmp";
// A digest of 32 bytes, written as two hexadecimal digits per byte, takes 64 characters.
constexpr std::size_t kSha3HexDigits = 64;

// Exactly the temporary names save_blob makes: "con_<flavor>_sha3-256-"
// followed by 64 lowercase hexadecimal digits and ".tmp".
bool is_temp_blob_name(std::string_view name) {
  if (!name.ends_with(kTempSuffix)) return false;
  name.remove_suffix(kTempSuffix.size());
  for (const ConsensusFlavor flavor : {ConsensusFlavor::microdesc, ConsensusFlavor::ns}) {
    const std::string prefix =
        storage_detail::consensus_doc_type(flavor) + "_" + std::string(storage_detail::kSha3DigestType) + "-";
    if (!name.starts_with(prefix)) continue;
    const std::string_view hex = name.substr(prefix.size());
    // Once a flavor's prefix fits, the rest of the name settles the answer: 63 digits, 65 digits
    // or one uppercase letter all make it a foreign file, which the cleanup leaves alone.
    return hex.size() == kSha3HexDigits &&
           hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }
  return false;
}

// ELOOP is what an open with O_NOFOLLOW reports for a symbolic link, so it is classed as a wrong
// file type and not as an I/O failure. The raw errno is kept in os_error in each case.
PermissionError io_permission_error(int code, const std::filesystem::path& path) {
  PermissionError error;
  error.kind = code == ENOENT ? PermissionError::Kind::not_found
               : code == ELOOP ? PermissionError::Kind::bad_type
                               : PermissionError::Kind::io;
  error.path = path;
  error.os_error = code;
  return error;
}

DirMgrError bad_name(std::string_view name, const std::filesystem::path& dir) {
  PermissionError error;
  error.kind = PermissionError::Kind::bad_type;
  error.path = dir / std::string(name);
  return DirMgrError::CacheAccess{std::move(error)};
}

// The raw names in the blob directory.
core::Expected<std::vector<std::string>, PermissionError> list_dir(int dir_fd, const std::filesystem::path& path) {
  auto names = core::entry_names(dir_fd);
  if (!names) return core::unexpected(io_permission_error(names.error().code, path));
  return std::move(*names);
}

// A file's modification time. A file may carry any 64-bit second count; one
// past what SystemTime holds is taken as its nearest end, so that a file
// dated centuries ahead stays (it is never older than the retention) and one
// dated centuries back counts as old, instead of failing the whole sweep.
SystemTime modification_time(const struct stat& st) {
  constexpr SystemTime::rep kNanosPerSecond = 1'000'000'000;
  SystemTime::rep count = 0;
  // The builtins report overflow where plain signed arithmetic would be undefined. With a 64-bit
  // count, 10,000,000,000 seconds would be 10^19 nanoseconds, past the limit of about 9.22 *
  // 10^18, so the result is SystemTime::max(); the same count below zero gives SystemTime::min().
  if (__builtin_mul_overflow(static_cast<SystemTime::rep>(st.st_mtim.tv_sec), kNanosPerSecond, &count) ||
      __builtin_add_overflow(count, static_cast<SystemTime::rep>(st.st_mtim.tv_nsec), &count)) {
    return st.st_mtim.tv_sec < 0 ? SystemTime::min() : SystemTime::max();
  }
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(count)));
}

} // namespace

// A failed commit also takes away the file this save created, so no file is left behind for a row
// that was never stored.
StoreResult<void> SqliteDirStore::SavedBlob::commit() {
  auto committed = tx_.commit();
  if (!committed) {
    remove_file();
    return core::unexpected(DirMgrError::from_sql(committed.error()));
  }
  // From here the committed row owns the file. With remover_ empty, a later remove_file() returns
  // at once and cannot delete it.
  remover_.reset();
  return {};
}

// The row is rolled back before the file goes, so the database does not name a file that has
// already been deleted.
void SqliteDirStore::SavedBlob::abandon() noexcept {
  tx_.rollback();
  remove_file();
}

void SqliteDirStore::SavedBlob::remove_file() noexcept {
  if (!remover_) return;
  // Emptying remover_ before the unlink makes this a one-shot step: a second call does nothing,
  // even when the first unlink failed. The path serves only the log message; the unlink itself
  // uses filename_ relative to dir_fd_, which must still be open.
  const std::filesystem::path path = *std::exchange(remover_, std::nullopt);
  if (::unlinkat(dir_fd_, filename_.c_str(), 0) != 0) {
    const auto error = core::FsError::from_errno(errno, "remove");
    VORN_WARN(kLogTarget, fmt::format("Couldn't remove rolled-back blob file {}", path.string()),
              {"error", error.text()});
  }
}

// Works on a best-effort basis: each failure is logged and none reaches the caller, and one file
// that cannot be removed does not stop the rest.
void SqliteDirStore::remove_stale_temp_blobs() {
  auto dir = blob_dir();
  if (!dir) {
    VORN_WARN(kLogTarget, "Couldn't open the blob store for stale temporary files", {"error", dir.error().report()});
    return;
  }
  auto listed = core::entry_names(*dir);
  if (!listed) {
    VORN_WARN(kLogTarget, "Couldn't list the blob store for stale temporary files", {"error", listed.error().text()});
    return;
  }
  for (const std::string& name : *listed) {
    if (!is_temp_blob_name(name)) continue;
    // Opened without following links and checked as our own owner-only file
    // before the name is removed; anything else stays where it is.
    if (auto removed = core::remove_private_file(*dir, name); !removed) {
      VORN_WARN(kLogTarget, fmt::format("Unable to remove {}", name), {"error", removed.error().text()});
      continue;
    }
    VORN_INFO(kLogTarget, fmt::format("Removed stale temporary file '{}' from blob store", name));
  }
}

// On success the transaction is still open, so the caller can add its own rows through the
// SavedBlob before calling commit(). The checks on name and size come before anything touches the
// disk.
StoreResult<SqliteDirStore::SavedBlob> SqliteDirStore::save_blob(std::string_view contents, std::string_view doc_type,
                                                                 const Sha3Digest& digest, SystemTime expires) {
  const std::string digest_string = storage_detail::blob_digest_string(digest);
  // For the ns flavor this gives "con_ns_sha3-256-" and 64 hexadecimal digits. load_latest_once()
  // later reads the digest back out of this name, so the two formats have to change together.
  const std::string filename = std::string(doc_type) + "_" + digest_string;
  if (!is_plain_name(filename)) return core::unexpected(bad_name(filename, blob_path_));
  const std::filesystem::path full_path = blob_path_ / filename;
  // What could not be read back is not written.
  if (contents.size() > kMaxBlobSize) {
    return core::unexpected(DirMgrError::cache_file(
        "saving", full_path, core::FsError{core::FsError::Kind::too_large, 0, "write " + filename}));
  }

  // Owner-only, flushed before the rename: a crash leaves the old file or the
  // whole new one, never a torn blob under its final name.
  VORN_ASSIGN(dir, blob_dir());
  // The name is the content's digest: a file there already holds this very
  // document, and rows committed earlier may name it. A rollback of this
  // save gives those rows back, so it must leave the file in place.
  struct stat before {};
  // Only a regular file counts as already present. A symbolic link under this name is not followed
  // and leaves existed false.
  const bool existed = ::fstatat(dir, filename.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(before.st_mode);
  auto written =
      core::write_private_file_atomically(dir, filename, filename + std::string(kTempSuffix), contents);
  if (!written) {
    const core::FsError& error = written.error();
    if (error.kind == core::FsError::Kind::unsafe) {
      PermissionError perm;
      perm.kind = PermissionError::Kind::bad_permission;
      perm.path = full_path;
      return core::unexpected(DirMgrError(DirMgrError::CacheAccess{std::move(perm)}));
    }
    return core::unexpected(DirMgrError::cache_file("saving", full_path, error));
  }

  auto tx = Transaction::begin(db_);
  if (!tx) {
    // No SavedBlob exists yet to clean up after a failed begin, so the new file is removed by
    // hand, under the same condition that remover_ expresses below.
    if (!existed) ::unlinkat(dir, filename.c_str(), 0);
    return core::unexpected(DirMgrError::from_sql(tx.error()));
  }
  // An empty path here is what tells remove_file() to leave an older file in place when this save
  // is rolled back.
  SavedBlob blob(std::move(*tx), filename, digest_string, dir,
                 existed ? std::nullopt : std::optional<std::filesystem::path>(full_path));
  const std::string expires_text = format_stored_time(expires);
  VORN_SQL_TRY(db_.execute("INSERT OR REPLACE INTO ExtDocs ( digest, created, expires, type, filename )\n"
                           "VALUES ( ?, datetime('now'), ?, ?, ? );",
                           {std::string_view(digest_string), std::string_view(expires_text), doc_type,
                            std::string_view(filename)}));
  return blob;
}

// A listed file that is absent comes back as the value VanishedFile and not as an error, so
// callers can tell a repairable mismatch from a file that exists but cannot be used.
StoreResult<std::variant<InputText, VanishedFile>> SqliteDirStore::read_blob_file(std::string_view filename) {
  if (!is_plain_name(filename)) return core::unexpected(bad_name(filename, blob_path_));
  const std::string name(filename);
  const std::filesystem::path full_path = blob_path_ / name;
  VORN_ASSIGN(dir, blob_dir());
  // O_NOFOLLOW refuses a symbolic link in the last path component. O_NONBLOCK keeps the open from
  // waiting for a writer if the name turns out to be a FIFO; the type check below then asks for a
  // regular file.
  core::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      VORN_WARN(kLogTarget,
                fmt::format("{} was listed in the database, but its corresponding file had been deleted", name));
      return std::variant<InputText, VanishedFile>(VanishedFile{});
    }
    return core::unexpected(DirMgrError(DirMgrError::CacheAccess{io_permission_error(errno, full_path)}));
  }
  struct stat st {};
  // The status comes from the open descriptor and not from the name, so the checks describe the
  // very file that is read, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return core::unexpected(DirMgrError(DirMgrError::CacheAccess{io_permission_error(errno, full_path)}));
  }
  if (auto checked = check_status(policy_, st, full_path, ExpectedType::regular_file); !checked) {
    return core::unexpected(DirMgrError(DirMgrError::CacheAccess{checked.error()}));
  }
  // A file grown past any blob we write is not read at all.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBlobSize) {
    return core::unexpected(DirMgrError::cache_file(
        "loading", name, core::FsError{core::FsError::Kind::too_large, 0, "read " + name}));
  }
  // The limit is passed again because the file can still grow after its size was checked.
  auto bytes = core::read_open_file(fd.get(), kMaxBlobSize, name);
  if (!bytes) return core::unexpected(DirMgrError::cache_file("loading", name, bytes.error()));
  return std::variant<InputText, VanishedFile>(InputText::from_bytes(std::move(*bytes)));
}

// Compares one directory listing with the filenames in ExtDocs. With rows for a and b and files b
// and c, the row for a is deleted; file c is left to remove_unreferenced_blobs().
StoreResult<void> SqliteDirStore::remove_entries_for_vanished_blobs() {
  VORN_SQL_ASSIGN(tx, Transaction::begin(db_));
  if (auto checked = check_path(policy_, blob_path_, ExpectedType::directory); !checked) {
    return core::unexpected(DirMgrError(DirMgrError::CacheAccess{checked.error()}));
  }
  VORN_ASSIGN(dir, blob_dir());
  auto listed = list_dir(dir, blob_path_);
  if (!listed) return core::unexpected(DirMgrError(DirMgrError::CacheAccess{listed.error()}));
  const std::set<std::string> present(listed->begin(), listed->end());

  // Names are gathered first and deleted after the select has gone out of scope, so the table is
  // not changed while it is being walked.
  std::vector<std::string> missing;
  {
    VORN_SQL_ASSIGN(select, db_.prepare("SELECT filename FROM ExtDocs;"));
    for (;;) {
      VORN_SQL_ASSIGN(row, select.step());
      if (!row) break;
      VORN_SQL_ASSIGN(name, select.column_text(0));
      if (!present.contains(name)) missing.push_back(std::move(name));
    }
  }
  VORN_SQL_ASSIGN(remove, db_.prepare("DELETE FROM ExtDocs WHERE filename = ?;"));
  for (const auto& name : missing) {
    VORN_SQL_TRY(remove.bind({std::string_view(name)}));
    VORN_SQL_TRY(remove.run());
  }
  VORN_SQL_TRY(tx.commit());
  return {};
}

// A file with no row may belong to a save still in progress, since save_blob() writes the file
// before its row is committed. The retention period gives such a file time to gain its row.
StoreResult<void> SqliteDirStore::remove_unreferenced_blobs(SystemTime now, std::chrono::nanoseconds retention) {
  VORN_ASSIGN(dir, blob_dir());
  auto listed = list_dir(dir, blob_path_);
  if (!listed) return core::unexpected(DirMgrError(DirMgrError::CacheAccess{listed.error()}));

  auto remove = [&](const std::string& name, std::string_view shown) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
      const auto error = core::FsError::from_errno(errno, "remove");
      VORN_WARN(kLogTarget, fmt::format("Unable to remove {}", shown), {"error", error.text()});
    }
  };

  for (const std::string& name : *listed) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return core::unexpected(
          DirMgrError::cache_file("getting metadata", name, core::FsError::from_errno(errno, "status " + name)));
    }
    const SystemTime mtime = modification_time(st);
    // The comparison is strict: with a retention of 7 days, a file from day 1 is kept at the same
    // hour of day 8 and becomes eligible just after it. Saturation keeps a clamped far-future time
    // from wrapping round into the past.
    if (!(saturating_add(mtime, std::chrono::duration_cast<SystemTime::duration>(retention)) < now)) continue;

    // A result here means the name is not valid UTF-8. Such a file is removed without a database
    // lookup, and the log shows a replacement character for each byte of 0x80 or above, while the
    // unlink still uses the raw name.
    if (validate_utf8(name)) {
      std::string shown;
      for (unsigned char c : name) shown += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
      VORN_WARN(kLogTarget, fmt::format("Removing bizarre file '{}' from blob store.", shown));
      remove(name, shown);
      continue;
    }
    VORN_SQL_ASSIGN(count_stmt, db_.prepare("SELECT COUNT(*) FROM ExtDocs WHERE filename = ?;"));
    VORN_SQL_TRY(count_stmt.bind({std::string_view(name)}));
    VORN_SQL_ASSIGN(has_row, count_stmt.step());
    // COUNT(*) yields a row even when nothing matches, so a missing row is an error and must not
    // be read as a count of zero, which would delete the file.
    if (!has_row) return core::unexpected(DirMgrError::from_sql(SqlError{SqlError::Source::no_row}));
    VORN_SQL_ASSIGN(count, count_stmt.column_int64(0));
    if (count == 0) {
      VORN_WARN(kLogTarget, fmt::format("Removing unreferenced file '{}' from blob store", name));
      remove(name, name);
    }
  }
  return {};
}

// Describes a blob cheaply enough to tell later whether it is still the file that was checked. Any
// failure gives nullopt, which callers must treat as unknown.
std::optional<SqliteDirStore::BlobStamp> SqliteDirStore::blob_stamp(const std::string& filename) {
  if (!is_plain_name(filename)) return std::nullopt;
  auto dir = blob_dir();
  if (!dir) return std::nullopt;
  struct stat st {};
  if (::fstatat(*dir, filename.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  BlobStamp stamp;
  stamp.filename = filename;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec;
  // The change time is kept beside the modification time because a program can set the latter back
  // after a write, while that very act moves the former.
  stamp.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNanosPerSecond + st.st_ctim.tv_nsec;
  return stamp;
}

void SqliteDirStore::discard_broken_blob(std::string_view filename, const DirMgrError& why) {
  if (is_readonly()) {
    VORN_WARN(kLogTarget, fmt::format("Ignoring unreadable cached document {}", filename),
              {"error", why.report()});
    return;
  }
  VORN_WARN(kLogTarget, fmt::format("Removing unreadable cached document {}", filename), {"error", why.report()});
  // The row goes first, and if that fails the file is kept, so no surviving row loses its file
  // here. If instead the unlink below fails, the file is merely unreferenced and
  // remove_unreferenced_blobs() can collect it later.
  if (auto removed = db_.execute("DELETE FROM ExtDocs WHERE filename = ?;", {filename}); !removed) {
    VORN_WARN(kLogTarget, "Couldn't remove the record of an unreadable cached document",
              {"error", removed.error().text()});
    return;
  }
  // A stored name that is not plain still loses its row above, but it is not used to reach into
  // the file system.
  if (is_plain_name(filename)) {
    const std::string name(filename);
    auto dir = blob_dir();
    if (!dir) {
      VORN_WARN(kLogTarget, fmt::format("Unable to remove {}", name), {"error", dir.error().report()});
      return;
    }
    // ENOENT is no failure, because the file is already gone as wanted.
    if (::unlinkat(*dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      const auto error = core::FsError::from_errno(errno, "remove");
      VORN_WARN(kLogTarget, fmt::format("Unable to remove {}", name), {"error", error.text()});
    }
  }
}

} // namespace vorn::tor_directory
