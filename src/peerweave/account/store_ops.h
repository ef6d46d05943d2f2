#pragma once

// The record store's file operations: write, read, remove, list, erase and
// free space of one account's records.
//
// A record is an opaque byte string of at most 32 MiB, kept as a file with
// exactly those bytes. Writes go to a dot-named temporary sibling that is
// written whole, flushed and renamed over the record, so a crash or a failure
// leaves the previous version intact. Every operation but store_free_space
// holds the account's slot and its lock across processes for its whole file
// work (so no two writers, of this process or another, share a temporary
// file, and no reader sees another's half-done change); writes and removes
// need the account's current epoch. Files are made 0600 and directories 0700.
//
// Thread-safety: blocking functions for the blocking pool; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>

#include "peerweave/account/account_scope.h"
#include "peerweave/account/store_locks.h"
#include "peerweave/account/store_paths.h"

namespace vorn {

inline constexpr std::size_t kMaxRecordBytes = 33'554'432;
inline constexpr std::string_view kStoreAbsent = "peerweave-store-absent";
inline constexpr std::string_view kStoreWriteExceedsBound = "peerweave store write exceeds its bound";
inline constexpr std::string_view kStoreReadExceedsBound = "peerweave store read exceeds its bound";
inline constexpr std::string_view kStoreLogTarget = "vorn_desktop";

using StoreBytes = std::vector<std::uint8_t>;

struct ListPage {
  std::vector<std::string> paths;             // ascending byte order, at most `limit`
  std::optional<std::string> next_cursor;     // the last path, when more follow
};

// Opens the account's store for a new writer: claims the next epoch (as
// store_claim does) and, still holding the account's slot and its lock across
// processes so no write of this process or another is under way, removes the temporary siblings that writes cut short
// by a crash left anywhere in the account's record tree. Only regular files of
// this user named as the writer names them (".<record file>.tmp") are removed;
// links are neither followed nor removed. A sweep that fails is logged and
// leaves the claim standing.
[[nodiscard]] core::Expected<std::uint64_t, std::string> store_open_writer(const StoreAccount& account);

[[nodiscard]] core::Expected<void, std::string> store_write(const StoreAccount& account,
                                                            const RecordPath& path, std::uint64_t epoch,
                                                            std::span<const std::uint8_t> body);
// "peerweave-store-absent" when the record has no file.
[[nodiscard]] core::Expected<StoreBytes, std::string> store_read(const StoreAccount& account,
                                                                 const RecordPath& path);
// A missing record is success; a failed flush of its directory is only logged.
[[nodiscard]] core::Expected<void, std::string> store_remove(const StoreAccount& account,
                                                             const RecordPath& path, std::uint64_t epoch);
[[nodiscard]] core::Expected<ListPage, std::string> store_list(const StoreAccount& account,
                                                               std::string_view prefix,
                                                               const std::optional<std::string>& after,
                                                               std::uint32_t limit);
// Raises the epoch first (it stays raised if a later step fails), then deletes
// the account's store directory.
[[nodiscard]] core::Expected<void, std::string> store_erase(const StoreAccount& account);
// Bytes available to unprivileged users on the file system of the root (or of
// its nearest existing ancestor). Takes no lock.
[[nodiscard]] core::Expected<std::uint64_t, std::string> store_free_space(const StoreAccount& account);

// Inner operations; the caller holds the account's slot.
[[nodiscard]] core::Expected<std::optional<StoreBytes>, std::string> read_record_file(
    const StoreAccount& account, const RecordPath& record_path);
[[nodiscard]] core::Expected<bool, std::string> record_exists(const StoreAccount& account,
                                                              std::string_view relative);
[[nodiscard]] core::Expected<ListPage, std::string> list_records(const StoreAccount& account,
                                                                 std::string_view prefix,
                                                                 const std::optional<std::string>& after,
                                                                 std::uint32_t limit);

} // namespace vorn
