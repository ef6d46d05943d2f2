#include "peerweave/account/key_file.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vorn/core/fs_error.h>
#include <vorn/core/owner_only.h>

#include "peerweave/account/account_scope.h"
#include "peerweave/account/secret_names.h"
#include "peerweave/account/store_dirs.h"
#include "peerweave/account/store_paths.h"

namespace vorn {
namespace {

// Record trees are at most a few dozen levels deep; anything deeper is
// counted as data rather than walked.
constexpr int kMaxSavedCopyDepth = 96;

[[nodiscard]] core::Unexpected<std::string> unsafe() {
  return core::unexpected(std::string(kKeyStorageUnsafe));
}

[[nodiscard]] core::Unexpected<std::string> failure(std::string_view text) {
  return core::unexpected(std::string(text));
}

// The helpers' errors in this module's words.
[[nodiscard]] std::string storage_text(const core::FsError& error) {
  switch (error.kind) {
    case core::FsError::Kind::system: return key_storage_error(error.code);
    case core::FsError::Kind::unsafe: return std::string(kKeyStorageUnsafe);
    case core::FsError::Kind::too_large: return std::string(kKeyStorageTooLarge);
  }
  return std::string(kKeyStorageUnsafe);
}

[[nodiscard]] bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

[[nodiscard]] core::ModeRule rule_of(ModeCheck check) {
  return check == ModeCheck::strict ? core::ModeRule::owner_only : core::ModeRule::no_foreign_write;
}

// The path's components below "/", or the unsafe text.
[[nodiscard]] core::Expected<std::vector<std::string>, std::string> data_dir_components(
    const std::filesystem::path& data_dir) {
  const std::string& text = data_dir.native();
  if (text.empty() || text.front() != '/' || has_nul(text)) return unsafe();
  std::vector<std::string> components;
  for (const auto& part : data_dir.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return unsafe();
    components.push_back(name);
  }
  if (components.empty()) return unsafe();
  return components;
}

// nullopt when a component is missing and nothing may be created.
[[nodiscard]] core::Expected<std::optional<core::UniqueFd>, std::string> open_data_dir(
    const std::filesystem::path& data_dir, CreateDirs create) {
  auto components = data_dir_components(data_dir);
  if (!components) return core::unexpected(components.error());
  core::UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return failure(key_storage_error(errno));
  for (const auto& name : *components) {
    auto next = core::open_directory_at(current.get(), name,
                                        create == CreateDirs::yes ? core::Create::yes : core::Create::no);
    if (!next) {
      if (next.error().not_found() && create == CreateDirs::no) return std::optional<core::UniqueFd>();
      return failure(storage_text(next.error()));
    }
    current = std::move(*next);
  }
  if (auto checked = check_owner_and_mode(current.get(), EntryType::directory, ModeCheck::lenient);
      !checked) {
    return core::unexpected(checked.error());
  }
  return std::optional<core::UniqueFd>(std::move(current));
}

// True when the open directory holds anything but (empty) directories.
[[nodiscard]] core::Expected<bool, std::string> holds_record_data(int dir, int depth) {
  if (depth > kMaxSavedCopyDepth) return true;
  auto entries = read_dir_entries(dir);
  if (!entries) return core::unexpected(entries.error());
  for (const auto& entry : *entries) {
    bool is_dir = entry.type == DT_DIR;
    if (entry.type == DT_UNKNOWN) {
      auto st = stat_entry(dir, entry.name);
      if (!st) return core::unexpected(st.error());
      if (!*st) continue;  // gone meanwhile
      is_dir = S_ISDIR((*st)->st_mode);
    }
    if (!is_dir) return true;
    core::UniqueFd child(::openat(dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      if (errno == ENOENT) continue;
      return failure(core::os_error_text(errno));
    }
    auto inner = holds_record_data(child.get(), depth + 1);
    if (!inner || *inner) return inner;
  }
  return false;
}

// Removes the temporary files that key-file writes cut short by a crash left
// in an open scope directory: "<account id>.json.pending" for an account id of
// this kind, a regular file of this user with one link. Called with the key
// directory's lock held, so no writer of any process is between its create
// and its rename. A link or another user's file stays (and a later write of
// that account refuses it). Best effort: errors leave the files in place.
void sweep_pending_key_files(int scope_dir, std::string_view kind) {
  auto entries = read_dir_entries(scope_dir);
  if (!entries) return;
  const std::string suffix = std::string(kKeyFileSuffix) + std::string(kPendingSuffix);
  bool removed = false;
  for (const auto& entry : *entries) {
    std::string_view name(entry.name);
    if (!name.ends_with(suffix)) continue;
    if (!parse_account_scope(kind, name.substr(0, name.size() - suffix.size()))) continue;
    auto st = stat_entry(scope_dir, entry.name);
    if (!st || !*st) continue;
    if (!S_ISREG((*st)->st_mode) || (*st)->st_uid != ::geteuid() || (*st)->st_nlink != 1) continue;
    if (::unlinkat(scope_dir, entry.name.c_str(), 0) == 0) removed = true;
  }
  if (removed) (void)sync_dir(scope_dir);
}

} // namespace

std::string key_storage_error(int error_number) {
  return std::string(kKeyStoragePrefix) + core::FsError::from_errno(error_number, {}).text();
}

core::Expected<void, std::string> check_owner_and_mode(int fd, EntryType type, ModeCheck check) {
  const auto object = type == EntryType::directory ? core::ObjectType::directory
                                                   : core::ObjectType::regular_file;
  if (auto checked = core::check_owner_and_mode(fd, object, rule_of(check)); !checked) {
    return failure(storage_text(checked.error()));
  }
  return {};
}

core::Expected<std::optional<core::UniqueFd>, std::string> open_key_subdir(int dir, std::string_view name,
                                                                           CreateDirs create,
                                                                           ModeCheck check) {
  if (has_nul(name) || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos) {
    return unsafe();
  }
  auto opened =
      core::open_directory_at(dir, name, create == CreateDirs::yes ? core::Create::yes : core::Create::no);
  if (!opened) {
    if (opened.error().not_found() && create == CreateDirs::no) return std::optional<core::UniqueFd>();
    return failure(storage_text(opened.error()));
  }
  if (auto checked = check_owner_and_mode(opened->get(), EntryType::directory, check); !checked) {
    return core::unexpected(checked.error());
  }
  return std::optional<core::UniqueFd>(std::move(*opened));
}

core::Expected<std::optional<KeyStorageHandle>, std::string> open_key_storage(
    const std::filesystem::path& data_dir, std::string_view kind, std::string_view account_id,
    CreateDirs create) {
  if (auto scope = parse_account_scope(kind, account_id); !scope) return core::unexpected(scope.error());
  auto data = open_data_dir(data_dir, create);
  if (!data) return core::unexpected(data.error());
  if (!*data) return std::optional<KeyStorageHandle>();

  auto key_dir = open_key_subdir((*data)->get(), kKeyDirName, create, ModeCheck::strict);
  if (!key_dir) return core::unexpected(key_dir.error());
  if (!*key_dir) return std::optional<KeyStorageHandle>();
  if (auto locked = core::lock_exclusive((*key_dir)->get()); !locked) {
    return failure(storage_text(locked.error()));
  }
  auto scope_dir = open_key_subdir((*key_dir)->get(), kind, create, ModeCheck::strict);
  if (!scope_dir) return core::unexpected(scope_dir.error());
  if (!*scope_dir) return std::optional<KeyStorageHandle>();
  sweep_pending_key_files((*scope_dir)->get(), kind);

  KeyStorageHandle handle;
  handle.file_name = std::string(account_id) + std::string(kKeyFileSuffix);
  handle.data_dir = std::move(**data);
  handle.key_dir = std::move(**key_dir);
  handle.scope_dir = std::move(**scope_dir);
  return std::optional<KeyStorageHandle>(std::move(handle));
}

core::Expected<void, std::string> validate_key_file(const PeerweaveKeyFile& file) {
  if (file.version != kKeyFileVersion) return failure(kKeyStorageInvalid);
  if (!file.secrets.empty() && file.backend != KeyStorageBackend::file) return failure(kKeyStorageInvalid);
  for (const auto& [name, value] : file.secrets) {
    if (!is_account_secret_name(name)) return failure(kUnknownAccountSecret);
    if (auto checked = check_secret_value(value); !checked) return checked;
  }
  return {};
}

core::Expected<std::optional<PeerweaveKeyFile>, std::string> read_key_file(const KeyStorageHandle& handle) {
  if (has_nul(handle.file_name)) return unsafe();
  auto bytes = core::read_private_file(handle.scope_dir.get(), handle.file_name, kMaxKeyFileBytes);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<PeerweaveKeyFile>();
    return failure(storage_text(bytes.error()));
  }
  auto record = parse_key_file_record(*bytes);
  if (!record) return failure(kKeyStorageInvalid);
  if (auto valid = validate_key_file(*record); !valid) return core::unexpected(valid.error());
  return std::optional<PeerweaveKeyFile>(std::move(*record));
}

core::Expected<void, std::string> write_key_file(const KeyStorageHandle& handle,
                                                 const PeerweaveKeyFile& file) {
  if (auto valid = validate_key_file(file); !valid) return valid;
  auto text = serialize_key_file_record(file);
  if (!text) return failure(kKeyStorageInvalid);
  if (text->size() > kMaxKeyFileBytes) return failure(kKeyStorageTooLarge);
  if (has_nul(handle.file_name)) return unsafe();
  const std::string temp_name = handle.file_name + std::string(kPendingSuffix);
  if (auto written = core::write_private_file_atomically(handle.scope_dir.get(), handle.file_name,
                                                         temp_name, *text);
      !written) {
    return failure(storage_text(written.error()));
  }
  return {};
}

core::Expected<void, std::string> remove_stale_key_file(int dir, std::string_view name) {
  if (has_nul(name)) return unsafe();
  if (auto removed = core::remove_private_file(dir, name); !removed) {
    return failure(storage_text(removed.error()));
  }
  return {};
}

core::Expected<bool, std::string> saved_copy_exists(int data_dir, std::string_view kind,
                                                    std::string_view account_id) {
  int current = data_dir;
  core::UniqueFd held;
  for (const std::string_view name : {kStoreDirName, kind, account_id}) {
    auto next = open_key_subdir(current, name, CreateDirs::no, ModeCheck::lenient);
    if (!next) return core::unexpected(next.error());
    if (!*next) return false;
    held = std::move(**next);
    current = held.get();
  }
  return holds_record_data(current, 0);
}

core::Expected<bool, std::string> saved_copy_exists_in(const std::filesystem::path& data_dir,
                                                       std::string_view kind, std::string_view account_id) {
  auto data = open_data_dir(data_dir, CreateDirs::no);
  if (!data) return core::unexpected(data.error());
  if (!*data) return false;
  return saved_copy_exists((*data)->get(), kind, account_id);
}

} // namespace vorn
