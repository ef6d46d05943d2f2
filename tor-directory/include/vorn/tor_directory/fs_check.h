#pragma once

// The file-permission checker of the directory cache: a cache directory that
// someone else could write into could feed us forged directory documents or
// read the bridge lines we keep, so every path is checked before use.
//
// The rules, unless the policy is disabled: the object and every directory
// above it belong to the effective user or to root; none is writable by others
// (a sticky directory above the target, like /tmp, is allowed) nor by its group
// unless that group is trusted. Reading by others is allowed. A directory
// checked "with contents" has every entry below it checked the same way.
//
// Thread-safety: free functions and plain values; callable from any thread.

#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/err.h"

namespace vorn::tor_directory {

struct PermissionPolicy {
  // false: trust everything (storage.permissions.dangerously_trust_everyone).
  bool enabled = true;
  // A group whose members may write where we read.
  std::optional<gid_t> trusted_group;
};

enum class ExpectedType { directory, regular_file };
enum class CheckContents { no, yes };

// Checks an absolute path, its ancestors and (optionally) what lies below it.
[[nodiscard]] core::Expected<void, PermissionError> check_path(const PermissionPolicy& policy,
                                                               const std::filesystem::path& path,
                                                               ExpectedType type,
                                                               CheckContents contents = CheckContents::no);

// Checks an already opened object (its status) by the same rules; `path` only
// names it in the error.
[[nodiscard]] core::Expected<void, PermissionError> check_status(const PermissionPolicy& policy,
                                                                 const struct stat& status,
                                                                 const std::filesystem::path& path,
                                                                 ExpectedType type);

} // namespace vorn::tor_directory
