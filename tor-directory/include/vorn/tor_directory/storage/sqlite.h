#pragma once

// SqliteDirStore, the directory cache on disk. In the cache directory:
//
//   dir.sqlite3  the database (schema version 4), created owner-only
//   dir.lock     the cross-process writer lock; never removed
//   dir_blobs/   consensus documents as files named by their SHA3-256,
//                created 0700 and written owner-only
//
// The cache directory is outside input: another program, a user or a damaged
// disk may truncate, extend or replace a blob at any time. A blob is read
// into memory of the store's own (never mapped), at most kMaxBlobSize bytes,
// and checked against its digest; one that fails is damaged, dropped like a
// vanished one, and the next-newest consensus serves.
//
// Opening read-write takes the lock when it can and otherwise yields a
// read-only store, which upgrade_to_readwrite may later turn into the writer.
// Whenever a store takes the lock it removes the temporary blob files
// ("<blob name>.tmp") a writer killed mid-write left: only names of exactly
// that form, only owner-only regular files, never through a symbolic link.
// It also drops the consensuses still pending that an older program stored,
// with their files: it stored a download before checking its signatures, so
// nothing that may not have passed its checks outlives a restart. A pending
// consensus this program stored passed them and stays, for whichever process
// holds the lock next to build a directory from it.
// Every multi-row write is one "BEGIN DEFERRED" transaction, and so is every
// batch lookup (one lock for the batch, not one per key); both run on
// statements the connection keeps until it closes. Every connection enforces
// foreign keys, so removing a blob's row removes its consensus rows.
//
// Thread-safety: see DirStore; one thread at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vorn/core/unique_fd.h"
#include "vorn/tor_directory/fs_check.h"
#include "vorn/tor_directory/lock_file.h"
#include "vorn/tor_directory/sqlite_db.h"
#include "vorn/tor_directory/storage.h"

namespace vorn::tor_directory {

// The schema version this store writes (a writer upgrades an older cache to
// it), and the oldest one a read-only store can read.
inline constexpr std::uint32_t kSchemaVersion = 4;
inline constexpr std::uint32_t kOldestReadableSchemaVersion = 3;
// How long a statement waits for another connection's lock before failing.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The largest blob the store writes or reads. A consensus of the live network
// is a few MiB; no directory answer we take in is longer than this
// (DirPortClient::kMaxBody), so a longer file was not written by us.
inline constexpr std::size_t kMaxBlobSize = 64 * 1024 * 1024;

inline constexpr std::string_view kDatabaseFileName = "dir.sqlite3";
inline constexpr std::string_view kLockFileName = "dir.lock";
inline constexpr std::string_view kBlobDirName = "dir_blobs";

enum class OpenMode { read_write, read_only };

struct StoreOptions {
  std::chrono::milliseconds busy_timeout = kBusyTimeout;
};

// Result of reading a blob file: its document, or a note that the file named
// in the database is gone.
struct VanishedFile {};

class SqliteDirStore final : public DirStore {
 public:
  [[nodiscard]] static StoreResult<std::unique_ptr<SqliteDirStore>> open(const std::filesystem::path& cache_dir,
                                                                         const PermissionPolicy& policy,
                                                                         OpenMode mode,
                                                                         const StoreOptions& options = {});
  ~SqliteDirStore() override;

  [[nodiscard]] bool is_readonly() const override { return !lock_.has_value(); }
  [[nodiscard]] StoreResult<bool> upgrade_to_readwrite() override;
  [[nodiscard]] StoreResult<void> expire_dir_store(const ExpirationConfig& config, SystemTime now) override;

  [[nodiscard]] StoreResult<std::optional<InputText>> load_latest_consensus(ConsensusFlavor flavor,
                                                                            std::optional<bool> pending) override;
  [[nodiscard]] StoreResult<std::optional<ConsensusMetadata>> latest_consensus_meta(
      ConsensusFlavor flavor) override;
  [[nodiscard]] StoreResult<bool> has_consensus_text(const Sha3Digest& signed_digest) override;
  [[nodiscard]] StoreResult<std::optional<std::pair<InputText, ConsensusMetadata>>> consensus_by_sha3(
      const Sha3Digest& signed_digest) override;
  [[nodiscard]] StoreResult<void> store_consensus(const ConsensusMetadata& meta, ConsensusFlavor flavor,
                                                  bool pending, std::string_view contents) override;
  [[nodiscard]] StoreResult<bool> mark_consensus_usable(const ConsensusMetadata& meta) override;
  [[nodiscard]] StoreResult<void> delete_consensus(const ConsensusMetadata& meta) override;
  [[nodiscard]] StoreResult<void> remove_orphaned_consensus_blob(const ConsensusMetadata& meta) override;

  [[nodiscard]] StoreResult<std::map<AuthCertKeyIds, std::string>> authcerts(
      std::span<const AuthCertKeyIds> keys) override;
  [[nodiscard]] StoreResult<void> store_authcerts(std::span<const AuthCertEntry> certs) override;
  [[nodiscard]] StoreResult<std::map<MdDigest, std::string>> microdescs(std::span<const MdDigest> digests) override;
  [[nodiscard]] StoreResult<void> store_microdescs(std::span<const MicrodescEntry> mds, SystemTime when) override;
  [[nodiscard]] StoreResult<void> update_microdescs_listed(std::span<const MdDigest> digests,
                                                           SystemTime when) override;
  [[nodiscard]] StoreResult<std::map<RdDigest, std::string>> routerdescs(std::span<const RdDigest> digests) override;
  [[nodiscard]] StoreResult<void> store_routerdescs(std::span<const RouterDescEntry> descs) override;

  [[nodiscard]] StoreResult<std::optional<CachedBridgeDescriptor>> lookup_bridgedesc(
      std::string_view bridge_line) override;
  [[nodiscard]] StoreResult<void> store_bridgedesc(std::string_view bridge_line, const CachedBridgeDescriptor& entry,
                                                   SystemTime until) override;
  [[nodiscard]] StoreResult<void> delete_bridgedesc(std::string_view bridge_line) override;

  [[nodiscard]] StoreResult<void> update_protocol_recommendation(SystemTime valid_after,
                                                                 const ProtocolStatuses& statuses) override;
  [[nodiscard]] StoreResult<std::optional<std::pair<SystemTime, ProtocolStatuses>>> cached_protocol_recommendation()
      override;

  // Blob-file plumbing, public for the expiry and repair paths and for tests.
  [[nodiscard]] StoreResult<std::variant<InputText, VanishedFile>> read_blob_file(std::string_view filename);
  [[nodiscard]] StoreResult<void> remove_entries_for_vanished_blobs();
  [[nodiscard]] StoreResult<void> remove_unreferenced_blobs(SystemTime now, std::chrono::nanoseconds retention);

  [[nodiscard]] const std::filesystem::path& blob_dir_path() const { return blob_path_; }

 private:
  class SavedBlob;

  SqliteDirStore(Database db, std::filesystem::path cache_dir, PermissionPolicy policy, core::UniqueFd blob_dir,
                 std::optional<LockFile> lock, StoreOptions options);

  // The blob directory, for every use of it. One removed under us (the cache
  // cleared by hand) is opened again in place of the old one, made again
  // first when this store may write; a reader that finds none there yet
  // keeps the old one, which reads as empty.
  [[nodiscard]] StoreResult<int> blob_dir();
  [[nodiscard]] StoreResult<void> reopen_blob_dir_if_removed(bool create);

  // Called with the cache lock just taken, so no writer is mid-write; a file
  // that cannot be removed is logged and left.
  void remove_stale_temp_blobs();
  // Called with the cache lock just taken (and the schema upgraded): drops the
  // pending consensuses not marked checked (their rows, then their files).
  // Those an older program stored, before checking their signatures; the
  // upgrade leaves every row of a cache from before it unmarked, so they go
  // once, and rows an older program adds later go at the next take-over.
  // Pending ones this program stored are kept: a writer that stopped (or this
  // process, through another handle) builds its directory from one and marks
  // it usable. A failure is logged and the store opens as it is.
  void remove_unfinished_consensuses();
  [[nodiscard]] StoreResult<SavedBlob> save_blob(std::string_view contents, std::string_view doc_type,
                                                 const Sha3Digest& digest, SystemTime expires);
  // Drops a broken cached consensus (its registration, consensus rows and
  // file) so that it does not fail every later start.
  void discard_broken_blob(std::string_view filename, const DirMgrError& why);
  // Inside an open transaction: drops the registrations of consensus blobs
  // no consensus row names (only the one of `digest`, when given) and returns
  // their file names, for remove_blob_files once committed.
  [[nodiscard]] StoreResult<std::vector<std::string>> drop_orphaned_consensus_blobs(
      std::optional<std::string_view> digest);
  // Unlinks these files of the blob directory; one that cannot go is logged.
  [[nodiscard]] StoreResult<void> remove_blob_files(const std::set<std::string>& names);
  // `columns`: valid_after, fresh_until, valid_until, sha3_of_signed_part, digest.
  void discard_broken_consensus_row(const std::array<std::string, 5>& columns, const DirMgrError& why);
  [[nodiscard]] StoreResult<std::optional<InputText>> load_latest_once(ConsensusFlavor flavor,
                                                                       std::optional<bool> pending,
                                                                       bool& vanished);

  // A blob file's identity and its last change, as its status gives them.
  struct BlobStamp {
    std::string filename;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const BlobStamp&, const BlobStamp&) = default;
  };
  // None when the file cannot be looked at (gone, for one).
  [[nodiscard]] std::optional<BlobStamp> blob_stamp(const std::string& filename);

  // Declared first so it is released last, after the connection closes.
  std::optional<LockFile> lock_;
  Database db_;
  std::filesystem::path cache_dir_;
  std::filesystem::path db_path_;
  std::filesystem::path lock_path_;
  std::filesystem::path blob_path_;
  PermissionPolicy policy_;
  core::UniqueFd blob_dir_;
  StoreOptions options_;
  // The consensus blob last written or found whole (its digest checked).
  std::optional<BlobStamp> verified_blob_;
};

} // namespace vorn::tor_directory
