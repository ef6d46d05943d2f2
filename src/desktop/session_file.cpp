#include "desktop/session_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <vorn/core/fs_error.h>
#include <vorn/core/owner_only.h>

namespace vorn {

namespace {

constexpr std::string_view kUnsafe = "Vorn's session file has unsafe permissions";
constexpr std::string_view kUnreadable = "Vorn's session file is unreadable";
constexpr std::string_view kPrefix = "Vorn's session file: ";

[[nodiscard]] std::string error_text(const core::FsError& error) {
  switch (error.kind) {
    case core::FsError::Kind::unsafe: return std::string(kUnsafe);
    case core::FsError::Kind::too_large: return std::string(kUnreadable);
    case core::FsError::Kind::system: break;
  }
  return std::string(kPrefix) + error.text();
}

[[nodiscard]] core::Unexpected<std::string> fail(const core::FsError& error) {
  return core::unexpected(error_text(error));
}

[[nodiscard]] core::Unexpected<std::string> fail_errno(std::string context) {
  return fail(core::FsError::from_errno(errno, std::move(context)));
}

// Opens the store directory, checks it as private and takes its lock.
[[nodiscard]] SessionResult<SessionStore> open_locked(int parent) {
  auto dir = core::open_directory_at(parent, kSessionStoreDirName, core::Create::no);
  if (!dir) return fail(dir.error());
  if (auto checked = core::check_owner_and_mode(dir->get(), core::ObjectType::directory,
                                                core::ModeRule::owner_only);
      !checked) {
    return fail(checked.error());
  }
  if (auto locked = core::lock_exclusive(dir->get()); !locked) return fail(locked.error());
  return SessionStore(std::move(dir).value());
}

[[nodiscard]] SessionResult<core::UniqueFd> open_data_dir(const std::filesystem::path& app_data_dir) {
  const int fd = ::open(app_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno("open " + app_data_dir.string());
  return core::UniqueFd(fd);
}

} // namespace

SessionResult<std::optional<SessionStore>> open_existing_session_store(const std::filesystem::path& app_data_dir) {
  struct stat status {};
  const auto dir_path = app_data_dir / kSessionStoreDirName;
  if (::lstat(dir_path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::optional<SessionStore>();
    return fail_errno("status of " + std::string(kSessionStoreDirName));
  }
  auto parent = open_data_dir(app_data_dir);
  if (!parent) return core::unexpected(std::move(parent).error());
  auto store = open_locked(parent->get());
  if (!store) return core::unexpected(std::move(store).error());
  if (::fstatat(store->fd(), kSessionFileName, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<SessionStore>();
    return fail_errno("status of " + std::string(kSessionFileName));
  }
  return std::optional<SessionStore>(std::move(store).value());
}

SessionResult<SessionStore> create_session_store(const std::filesystem::path& app_data_dir) {
  auto parent = open_data_dir(app_data_dir);
  if (!parent) return core::unexpected(std::move(parent).error());
  if (auto checked = core::check_owner_and_mode(parent->get(), core::ObjectType::directory,
                                                core::ModeRule::no_foreign_write);
      !checked) {
    return fail(checked.error());
  }
  if (::mkdirat(parent->get(), kSessionStoreDirName, 0700) != 0 && errno != EEXIST) {
    return fail_errno("create " + std::string(kSessionStoreDirName));
  }
  return open_locked(parent->get());
}

SessionResult<SessionState> read_session_state(const SessionStore& store) {
  auto bytes = core::read_private_file(store.fd(), kSessionFileName, kSessionFileMaxBytes);
  if (!bytes) {
    if (bytes.error().not_found()) return SessionState{};
    return fail(bytes.error());
  }
  // An object only: the record reader would also take an array of the values.
  const auto start = bytes->find_first_not_of(" \t\r\n");
  if (start == std::string::npos || (*bytes)[start] != '{') return core::unexpected(std::string(kUnreadable));
  auto state = core::json_read<SessionState>(*bytes);
  if (!state) return core::unexpected(std::string(kUnreadable));
  return std::move(state).value();
}

SessionResult<void> write_session_state(const SessionStore& store, const SessionState& state) {
  auto text = core::json_dump(state);
  if (!text) return core::unexpected(std::string(kUnreadable));
  // The reader refuses a longer file, and an unreadable file stops every
  // sign-in command until it is removed by hand: keep the old one instead.
  if (text->size() > kSessionFileMaxBytes) {
    return core::unexpected(std::string(kPrefix) + "the content would be longer than " +
                            std::to_string(kSessionFileMaxBytes) + " bytes");
  }
  if (auto written = core::write_private_file_atomically(store.fd(), kSessionFileName, kSessionPendingName, *text);
      !written) {
    return fail(written.error());
  }
  return {};
}

SessionResult<void> remove_session_file(const SessionStore& store) {
  if (auto removed = core::remove_private_file(store.fd(), kSessionFileName); !removed) return fail(removed.error());
  return {};
}

} // namespace vorn
