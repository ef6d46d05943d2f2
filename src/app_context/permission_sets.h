#pragma once

// The application's own permission manifest: the named permissions that list
// its commands and the permission sets that group them. The access table is
// resolved from these. Constant data; any thread.

#include <span>
#include <string_view>

namespace vorn {

// Name under which the application's manifest is kept beside the plugins'.
inline constexpr std::string_view kAppManifestName = "__app-acl__";

struct Permission {
  std::string_view identifier;
  std::span<const std::string_view> allow;  // commands, in stored order; none denied
};

struct PermissionSet {
  std::string_view identifier;
  std::span<const std::string_view> permissions;
};

[[nodiscard]] std::span<const Permission> app_permissions();
[[nodiscard]] std::span<const PermissionSet> app_permission_sets();

// The permission of this identifier, or null.
[[nodiscard]] const Permission* find_permission(std::string_view identifier);
// The set of this identifier, or null.
[[nodiscard]] const PermissionSet* find_permission_set(std::string_view identifier);

} // namespace vorn
