#pragma once

// The record store's layout and the rules every store operation applies to
// paths, list prefixes, cursors and journal pairs.
//
// Layout: <store root>/peerweave/<kind>/<account_id>/<record tree>. A record
// path is "peerweave/<space>/journal", "peerweave/<space>/revision" or
// "peerweave/<space>/records/<key>/.../<key>" with 1 to 64 keys, where space
// and keys are 64 lowercase hex digits. Journal and revision paths map to the
// same relative file; a records path maps to its last key + ".r". Every check
// is a pure refusal: nothing is created or locked when one fails.
//
// Thread-safety: pure functions, callable from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>

#include "peerweave/account/account_scope.h"

namespace vorn {

inline constexpr std::string_view kStorePathInvalid = "peerweave store path is invalid";
inline constexpr std::string_view kStoreRootUnavailable = "peerweave store root is unavailable";
inline constexpr std::string_view kStoreListInvalid = "peerweave store list is invalid";

inline constexpr std::string_view kStoreDirName = "peerweave";
inline constexpr std::size_t kStoreHexSegmentLength = 64;
inline constexpr std::size_t kMaxRecordKeys = 64;
inline constexpr std::uint32_t kMaxListLimit = 1000;

// Where the application data directory comes from (the window shell's path
// resolver through the application handle): the directory, or the resolver's
// error text. Called once per command, on the command's own thread.
using StoreRootSource = std::function<core::Expected<std::filesystem::path, std::string>()>;

// The store root: the resolver's error unchanged, or "peerweave store root is
// unavailable" for an empty or relative directory.
[[nodiscard]] core::Expected<std::string, std::string> store_root(const StoreRootSource& source);

// <root>/peerweave/<kind>/<account_id>, or the root refusal.
[[nodiscard]] core::Expected<std::filesystem::path, std::string> account_store_dir(std::string_view root,
                                                                                   const AccountScope& scope);

class RecordPath;

[[nodiscard]] core::Expected<void, std::string> check_path_syntax(std::string_view path);
// The path as a RecordPath, or "peerweave store path is invalid".
[[nodiscard]] core::Expected<RecordPath, std::string> parse_record_path(std::string_view path);

// A record path that parse_record_path accepted; only the parser makes one, so
// the operations handed one never check it again.
class RecordPath {
 public:
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The file below the account's directory (".r" added for records).
  [[nodiscard]] std::string file() const;

 private:
  friend core::Expected<RecordPath, std::string> parse_record_path(std::string_view);
  explicit RecordPath(std::string_view text) : text_(text) {}

  std::string text_;
};
[[nodiscard]] core::Expected<void, std::string> check_list_prefix(std::string_view prefix);
// Prefix first, then 1 <= limit <= 1000, then the cursor (a record path that
// begins with the prefix).
[[nodiscard]] core::Expected<void, std::string> check_list_request(
    std::string_view prefix, const std::optional<std::string>& after, std::uint32_t limit);
// Both record paths of one space, and their base "peerweave/<space>/".
struct JournalPair {
  RecordPath journal;
  RecordPath revision;
  std::string base;
};
[[nodiscard]] core::Expected<JournalPair, std::string> check_journal_pair(std::string_view journal,
                                                                         std::string_view revision);

// The relative file of a valid record path (".r" added for records).
[[nodiscard]] std::string record_file_path(std::string_view record_path);

// A relative path split at "/"; an empty, "." or ".." segment is refused.
[[nodiscard]] core::Expected<std::vector<std::string>, std::string> relative_segments(
    std::string_view relative);

[[nodiscard]] bool is_store_hex_segment(std::string_view segment);

} // namespace vorn
