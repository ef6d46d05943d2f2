#pragma once

// The per-account Peerweave key file: peerweave-keys-v1/<kind>/<account_id>.json
// under the application data directory.
//
// The file says which backend keeps the account's secrets (the keychain, or
// the file itself) and, for the file backend, holds them. Every access walks
// from "/" with directory descriptors and never follows a symbolic link; the
// key directory and the scope directory must be owner-only (no group or other
// bit), the data directory must not be writable by others, and the key file
// must be an owner-only regular file with a single link. An exclusive flock
// on the key directory is held for the life of the handle, which keeps other
// threads and a second application instance out. Files are replaced through
// "<name>.pending": written 0600, flushed, renamed, then the directory flushed.
// Nothing is cached; an invalid or unsafe file is never repaired or deleted.
//
// Thread-safety: blocking functions for the blocking pool, callable from any
// thread; the callers serialise them with the process-wide secret lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>
#include <vorn/core/unique_fd.h>

#include "peerweave/account/key_file_record.h"

namespace vorn {

inline constexpr std::string_view kKeyDirName = "peerweave-keys-v1";
inline constexpr std::string_view kKeyFileSuffix = ".json";
inline constexpr std::string_view kPendingSuffix = ".pending";
inline constexpr std::size_t kMaxKeyFileBytes = 65'536;
inline constexpr std::uint8_t kKeyFileVersion = 1;

inline constexpr std::string_view kKeyStorageUnsafe = "Peerweave key storage permissions or path are unsafe";
inline constexpr std::string_view kKeyStorageTooLarge = "Peerweave key storage is too large";
inline constexpr std::string_view kKeyStorageInvalid = "Peerweave key storage is invalid";
inline constexpr std::string_view kKeyStoragePrefix = "Peerweave key storage: ";

// One account's open key storage, for one operation. Closing it (destruction)
// releases the key directory lock.
struct KeyStorageHandle {
  std::string file_name;     // "<account_id>.json"
  core::UniqueFd data_dir;   // the application data directory
  core::UniqueFd key_dir;    // peerweave-keys-v1, locked
  core::UniqueFd scope_dir;  // peerweave-keys-v1/<kind>
};

enum class CreateDirs { no, yes };
// strict: owner-only (no bit for group or others); lenient: no write for them.
enum class ModeCheck { strict, lenient };
enum class EntryType { directory, regular_file };

// "Peerweave key storage: <system description> (os error <n>)".
[[nodiscard]] std::string key_storage_error(int error_number);

// Owner is the effective user, mode passes the check, type matches, and a
// regular file has exactly one link; else the unsafe text.
[[nodiscard]] core::Expected<void, std::string> check_owner_and_mode(int fd, EntryType type,
                                                                     ModeCheck check);

// Opens `name` in `dir` as a directory without following a link and checks
// it. nullopt ("absent") when it is missing and `create` is no; with yes it
// is made 0700 and the parent flushed.
[[nodiscard]] core::Expected<std::optional<core::UniqueFd>, std::string> open_key_subdir(
    int dir, std::string_view name, CreateDirs create, ModeCheck check);

// Checks the scope, walks to the data directory (creating missing ones 0700
// with `create`), opens or creates the key and scope directories and locks
// the key directory. Holding the lock, it removes the "<id>.json.pending"
// files interrupted writes of this scope left (regular files of this user
// only; links and foreign files stay). nullopt ("absent") only without
// `create`, when a directory on the way is missing; nothing is created then.
[[nodiscard]] core::Expected<std::optional<KeyStorageHandle>, std::string> open_key_storage(
    const std::filesystem::path& data_dir, std::string_view kind, std::string_view account_id,
    CreateDirs create);

// Version 1; secrets only with the file backend; known names; valid values.
[[nodiscard]] core::Expected<void, std::string> validate_key_file(const PeerweaveKeyFile& file);

// The validated key file, or nullopt when it does not exist. Reads at most
// 65,537 bytes; more than 65,536 is "too large"; any parse failure is
// "invalid" (the reader's own detail is dropped).
[[nodiscard]] core::Expected<std::optional<PeerweaveKeyFile>, std::string> read_key_file(
    const KeyStorageHandle& handle);

// Validates, serialises compactly and replaces the key file atomically. A
// leftover "<name>.pending" is removed first (refused as unsafe, and left in
// place, when it is not an owner-only regular file of ours).
[[nodiscard]] core::Expected<void, std::string> write_key_file(const KeyStorageHandle& handle,
                                                               const PeerweaveKeyFile& file);

// Removes `name` in `dir` after the owner-only file check; missing is success.
[[nodiscard]] core::Expected<void, std::string> remove_stale_key_file(int dir, std::string_view name);

// Whether the account has a saved copy of its record store: its directory
// peerweave/<kind>/<account_id> exists and holds record data (any entry that
// is not a directory, at any depth). An empty directory, or a tree of empty
// directories, is no saved copy. Creates nothing.
[[nodiscard]] core::Expected<bool, std::string> saved_copy_exists(int data_dir, std::string_view kind,
                                                                  std::string_view account_id);
// The same, from the data directory's path (false when it does not exist).
[[nodiscard]] core::Expected<bool, std::string> saved_copy_exists_in(const std::filesystem::path& data_dir,
                                                                     std::string_view kind,
                                                                     std::string_view account_id);

} // namespace vorn
