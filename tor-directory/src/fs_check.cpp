#include "vorn/tor_directory/fs_check.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace vorn::tor_directory {

namespace {

enum class Role { target, ancestor, content };

PermissionError make_error(PermissionError::Kind kind, const std::filesystem::path& path) {
  PermissionError error;
  error.kind = kind;
  error.path = path;
  return error;
}

PermissionError errno_error(int code, const std::filesystem::path& path) {
  PermissionError error = make_error(
      code == ENOENT ? PermissionError::Kind::not_found : PermissionError::Kind::io, path);
  error.os_error = code;
  return error;
}

core::Expected<void, PermissionError> check_rules(const PermissionPolicy& policy, const struct stat& st,
                                                  const std::filesystem::path& path, Role role) {
  if (!policy.enabled) return {};
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    PermissionError error = make_error(PermissionError::Kind::bad_owner, path);
    error.uid = st.st_uid;
    return core::unexpected(std::move(error));
  }
  if (S_ISLNK(st.st_mode)) return {};
  mode_t forbidden = S_IWOTH;
  if (!(policy.trusted_group && *policy.trusted_group == st.st_gid)) forbidden |= S_IWGRP;
  // Sticky directories above us (such as /tmp) only let owners rename or
  // remove their own entries.
  if (role == Role::ancestor && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) forbidden = 0;
  if ((st.st_mode & forbidden) != 0) {
    PermissionError error = make_error(PermissionError::Kind::bad_permission, path);
    error.mode = st.st_mode & 07777;
    return core::unexpected(std::move(error));
  }
  return {};
}

core::Expected<void, PermissionError> check_contents(const PermissionPolicy& policy,
                                                     const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return core::unexpected(errno_error(ec.value(), dir));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return core::unexpected(errno_error(ec.value(), dir));
    const auto entry = it->path();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed while we looked
      return core::unexpected(errno_error(errno, entry));
    }
    if (auto ok = check_rules(policy, st, entry, Role::content); !ok) return ok;
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = check_contents(policy, entry); !ok) return ok;
    }
  }
  if (ec) return core::unexpected(errno_error(ec.value(), dir));
  return {};
}

} // namespace

core::Expected<void, PermissionError> check_status(const PermissionPolicy& policy, const struct stat& status,
                                                   const std::filesystem::path& path, ExpectedType type) {
  const bool type_ok = type == ExpectedType::directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
  if (!type_ok) return core::unexpected(make_error(PermissionError::Kind::bad_type, path));
  return check_rules(policy, status, path, Role::target);
}

core::Expected<void, PermissionError> check_path(const PermissionPolicy& policy,
                                                 const std::filesystem::path& path, ExpectedType type,
                                                 CheckContents contents) {
  const std::filesystem::path target = path.lexically_normal();
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return core::unexpected(errno_error(errno, target));
  if (S_ISLNK(st.st_mode)) return core::unexpected(make_error(PermissionError::Kind::bad_type, target));
  if (auto ok = check_status(policy, st, target, type); !ok) return ok;

  for (auto parent = target.parent_path(); !parent.empty(); parent = parent.parent_path()) {
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0) return core::unexpected(errno_error(errno, parent));
    if (auto ok = check_rules(policy, pst, parent, Role::ancestor); !ok) return ok;
    if (parent == parent.root_path()) break;
  }
  if (contents == CheckContents::yes && type == ExpectedType::directory) return check_contents(policy, target);
  return {};
}

} // namespace vorn::tor_directory
