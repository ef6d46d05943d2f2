#include "peerweave/account/store_dirs.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <vorn/core/fs_error.h>

#include "peerweave/account/store_paths.h"

namespace vorn {
namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[nodiscard]] core::Unexpected<std::string> system_failure(int error_number) {
  return core::unexpected(core::os_error_text(error_number));
}

[[nodiscard]] core::Unexpected<std::string> invalid_path() {
  return core::unexpected(std::string(kStorePathInvalid));
}

[[nodiscard]] bool is_symlink_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Creates the directories above the root that are missing; the system
// resolves links there as usual.
[[nodiscard]] core::Expected<void, std::string> make_dirs_above(const std::filesystem::path& dir) {
  std::filesystem::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (::mkdir(walked.c_str(), kStoreDirMode) != 0 && errno != EEXIST) {
      return system_failure(errno);
    }
  }
  return {};
}

enum class OpenStep { opened, missing };

// Opens one directory below `parent` without following a link.
[[nodiscard]] core::Expected<OpenStep, std::string> open_child(int parent, const std::string& name,
                                                               core::UniqueFd& out) {
  const int fd = ::openat(parent, name.c_str(), kDirOpenFlags);
  if (fd >= 0) {
    out.reset(fd);
    return OpenStep::opened;
  }
  const int error = errno;
  if (error == ENOENT) return OpenStep::missing;
  if ((error == ELOOP || error == ENOTDIR) && is_symlink_at(parent, name)) return invalid_path();
  return system_failure(error);
}

} // namespace

core::Expected<std::optional<core::UniqueFd>, std::string> open_store_dir(
    std::string_view root, const std::vector<std::string>& components, MissingDirs missing) {
  if (root.empty() || root.front() != '/') return core::unexpected(std::string(kStoreRootUnavailable));
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  const std::filesystem::path root_path(root);
  const auto above = root_path.parent_path();
  std::vector<std::string> chain;
  if (root_path.has_filename()) chain.push_back(root_path.filename().string());
  chain.insert(chain.end(), components.begin(), components.end());

  core::UniqueFd current(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) {
    const int error = errno;
    if (error != ENOENT) return system_failure(error);
    if (missing == MissingDirs::absent) return std::optional<core::UniqueFd>();
    if (auto made = make_dirs_above(above); !made) return core::unexpected(made.error());
    current.reset(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return system_failure(errno);
  }

  // Parents of directories made here, flushed deepest first at the end.
  std::vector<core::UniqueFd> made_in;
  for (const auto& name : chain) {
    core::UniqueFd next;
    auto step = open_child(current.get(), name, next);
    if (!step) return core::unexpected(step.error());
    if (*step == OpenStep::missing) {
      if (missing == MissingDirs::absent) return std::optional<core::UniqueFd>();
      if (::mkdirat(current.get(), name.c_str(), kStoreDirMode) != 0 && errno != EEXIST) {
        return system_failure(errno);
      }
      step = open_child(current.get(), name, next);
      if (!step) return core::unexpected(step.error());
      if (*step == OpenStep::missing) return system_failure(ENOENT);
      made_in.push_back(std::move(current));
    }
    current = std::move(next);
  }
  for (auto it = made_in.rbegin(); it != made_in.rend(); ++it) {
    if (auto synced = sync_dir(it->get()); !synced) return core::unexpected(synced.error());
  }
  return std::optional<core::UniqueFd>(std::move(current));
}

core::Expected<std::optional<struct stat>, std::string> stat_entry(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return system_failure(errno);
}

core::Expected<void, std::string> sync_dir(int dir) {
  while (::fsync(dir) != 0) {
    if (errno != EINTR) return system_failure(errno);
  }
  return {};
}

core::Expected<std::vector<DirEntryName>, std::string> read_dir_entries(int dir) {
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return system_failure(errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int error = errno;
    ::close(copy);
    return system_failure(error);
  }
  std::vector<DirEntryName> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.push_back({std::string(name), entry->d_type});
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return system_failure(error);
  return names;
}

core::Expected<void, std::string> remove_tree_at(int dir, const std::string& name) {
  auto st = stat_entry(dir, name);
  if (!st) return core::unexpected(st.error());
  if (!*st) return {};
  if (S_ISDIR((*st)->st_mode)) {
    core::UniqueFd child;
    auto step = open_child(dir, name, child);
    if (!step) return core::unexpected(step.error());
    if (*step == OpenStep::opened) {
      auto entries = read_dir_entries(child.get());
      if (!entries) return core::unexpected(entries.error());
      for (const auto& entry : *entries) {
        if (auto removed = remove_tree_at(child.get(), entry.name); !removed) return removed;
      }
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return system_failure(errno);
    }
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return system_failure(errno);
  return {};
}

} // namespace vorn
