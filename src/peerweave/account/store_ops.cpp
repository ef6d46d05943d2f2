#include "peerweave/account/store_ops.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <vorn/core/log.h>
#include <vorn/core/unique_fd.h>

#include "peerweave/account/account_scope.h"
#include "peerweave/account/store_dirs.h"
#include "peerweave/account/store_locks.h"
#include "peerweave/account/store_paths.h"

namespace vorn {
namespace {

constexpr std::string_view kRecordSuffix = ".r";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kRecordFileNameLength = kStoreHexSegmentLength + kRecordSuffix.size();

[[nodiscard]] core::Unexpected<std::string> failure(std::string_view text) {
  return core::unexpected(std::string(text));
}

[[nodiscard]] core::Unexpected<std::string> system_failure(int error_number) {
  return core::unexpected(core::os_error_text(error_number));
}

// The account directory's components below the root.
[[nodiscard]] std::vector<std::string> account_components(const StoreAccount& account) {
  return {std::string(kStoreDirName), account.scope.kind(), account.scope.account_id()};
}

// A file of the store: its directory's components below the root and its name.
struct Located {
  std::vector<std::string> dir;
  std::string name;
};

[[nodiscard]] core::Expected<Located, std::string> locate(const StoreAccount& account,
                                                          std::string_view relative) {
  if (auto dir = account_store_dir(account.root, account.scope); !dir) return core::unexpected(dir.error());
  auto segments = relative_segments(relative);
  if (!segments) return core::unexpected(segments.error());
  Located located;
  located.dir = account_components(account);
  located.dir.insert(located.dir.end(), segments->begin(), segments->end() - 1);
  located.name = segments->back();
  return located;
}

[[nodiscard]] core::Expected<void, std::string> remove_stale_temp(int dir, const std::string& name) {
  auto st = stat_entry(dir, name);
  if (!st) return core::unexpected(st.error());
  if (!*st) return {};
  if (!S_ISREG((*st)->st_mode)) return failure(kStorePathInvalid);
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return system_failure(errno);
  return {};
}

[[nodiscard]] core::Expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> body) {
  while (!body.empty()) {
    const ssize_t written = ::write(fd, body.data(), body.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (written == 0) return system_failure(EIO);
    body = body.subspan(static_cast<std::size_t>(written));
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return system_failure(errno);
  }
  return {};
}

// Creates the temporary file (exclusive, not following a link, 0600), writes
// and flushes it, and renames it over the target. The directory flush after
// the rename only warns: the record is in place either way.
[[nodiscard]] core::Expected<void, std::string> replace_file(int dir, const std::string& temp,
                                                             const std::string& target,
                                                             std::span<const std::uint8_t> body) {
  core::UniqueFd file(::openat(dir, temp.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoreFileMode));
  if (!file) return system_failure(errno);
  if (auto written = write_all(file.get(), body); !written) return written;
  if (::close(file.release()) != 0 && errno != EINTR) return system_failure(errno);
  if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) return system_failure(errno);
  if (auto synced = sync_dir(dir); !synced) {
    VORN_WARN(kStoreLogTarget, "peerweave store directory flush failed after replace",
              {"error", synced.error()});
  }
  return {};
}

[[nodiscard]] core::Expected<std::optional<core::UniqueFd>, std::string> open_parent(
    const Located& located, std::string_view root, MissingDirs missing) {
  return open_store_dir(root, located.dir, missing);
}

class ListCollector {
 public:
  ListCollector(const std::optional<std::string>& after, std::uint32_t limit)
      : after_(after), limit_(limit) {}

  [[nodiscard]] bool done() const { return done_; }

  void offer(std::string path) {
    if (done_) return;
    if (!parse_record_path(path)) return;
    if (after_ && !(path > *after_)) return;
    if (page_.paths.size() < limit_) {
      page_.paths.push_back(std::move(path));
      return;
    }
    page_.next_cursor = page_.paths.back();
    done_ = true;
  }

  [[nodiscard]] ListPage take() { return std::move(page_); }

 private:
  const std::optional<std::string>& after_;
  std::uint32_t limit_;
  ListPage page_;
  bool done_ = false;
};

enum class NameKind : unsigned { record = 1, directory = 2 };

[[nodiscard]] core::Expected<void, std::string> walk_directory(int dir, const std::string& prefix,
                                                               ListCollector& collector) {
  if (collector.done()) return {};
  auto entries = read_dir_entries(dir);
  if (!entries) return core::unexpected(entries.error());
  // Both sets in one ordered map: a key may be a record and a directory.
  std::map<std::string, unsigned> names;
  for (const auto& entry : *entries) {
    if (entry.name.starts_with('.')) continue;
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      auto st = stat_entry(dir, entry.name);
      if (!st) return core::unexpected(st.error());
      if (!*st) continue;
      type = S_ISREG((*st)->st_mode) ? DT_REG : S_ISDIR((*st)->st_mode) ? DT_DIR : DT_LNK;
    }
    const std::string_view name(entry.name);
    if (type == DT_REG && name.size() == kRecordFileNameLength && name.ends_with(kRecordSuffix) &&
        is_store_hex_segment(name.substr(0, kStoreHexSegmentLength))) {
      names[std::string(name.substr(0, kStoreHexSegmentLength))] |= unsigned(NameKind::record);
    } else if (type == DT_DIR && is_store_hex_segment(name)) {
      names[entry.name] |= unsigned(NameKind::directory);
    }
  }
  for (const auto& [name, kinds] : names) {
    if (collector.done()) return {};
    if (kinds & unsigned(NameKind::record)) collector.offer(prefix + name);
    if (collector.done()) return {};
    if (!(kinds & unsigned(NameKind::directory))) continue;
    core::UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      // Gone or replaced by a link since the listing: skipped like any link.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      return system_failure(errno);
    }
    if (auto walked = walk_directory(child.get(), prefix + name + "/", collector); !walked) {
      return walked;
    }
  }
  return {};
}

// Record trees nest one directory per path segment; deeper trees are not the writer's.
constexpr int kMaxSweepDepth = 96;

// Files of a space besides its records.
constexpr std::array<std::string_view, 2> kSpaceFileNames = {"journal", "revision"};

// ".<name>.tmp", the temporary sibling store_write makes, for a record file
// ("<64 hex>.r") or a space's journal or revision.
[[nodiscard]] bool is_store_temp_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kTempSuffix.size());
  if (std::find(kSpaceFileNames.begin(), kSpaceFileNames.end(), name) != kSpaceFileNames.end()) return true;
  return name.size() == kRecordFileNameLength && name.ends_with(kRecordSuffix) &&
         is_store_hex_segment(name.substr(0, kStoreHexSegmentLength));
}

// Removes the stale temporary siblings in `dir` and below; how many went.
[[nodiscard]] core::Expected<std::size_t, std::string> sweep_temp_siblings(int dir, int depth) {
  if (depth > kMaxSweepDepth) return std::size_t{0};
  auto entries = read_dir_entries(dir);
  if (!entries) return core::unexpected(entries.error());
  std::size_t removed_here = 0;
  std::size_t removed = 0;
  for (const auto& entry : *entries) {
    const bool temp = is_store_temp_name(entry.name);
    if (!temp && entry.type != DT_DIR && entry.type != DT_UNKNOWN) continue;
    auto st = stat_entry(dir, entry.name);
    if (!st) return core::unexpected(st.error());
    if (!*st) continue;
    if (temp) {
      if (!S_ISREG((*st)->st_mode) || (*st)->st_uid != ::geteuid()) continue;
      if (::unlinkat(dir, entry.name.c_str(), 0) == 0) ++removed_here;
      continue;
    }
    if (!S_ISDIR((*st)->st_mode)) continue;
    core::UniqueFd child(::openat(dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;  // gone, or replaced by a link since the listing
    auto below = sweep_temp_siblings(child.get(), depth + 1);
    if (!below) return below;
    removed += *below;
  }
  if (removed_here > 0) {
    if (auto synced = sync_dir(dir); !synced) return core::unexpected(synced.error());
  }
  return removed + removed_here;
}

} // namespace

core::Expected<void, std::string> store_write(const StoreAccount& account, const RecordPath& path,
                                              std::uint64_t epoch, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxRecordBytes) return failure(kStoreWriteExceedsBound);
  auto guard = lock_account(account);
  if (!guard) return core::unexpected(guard.error());
  if (auto fenced = guard->require_epoch(epoch); !fenced) return fenced;

  auto located = locate(account, path.file());
  if (!located) return core::unexpected(located.error());
  auto dir = open_parent(*located, account.root, MissingDirs::create);
  if (!dir) return core::unexpected(dir.error());
  const int dir_fd = (*dir)->get();
  auto target = stat_entry(dir_fd, located->name);
  if (!target) return core::unexpected(target.error());
  if (*target && S_ISLNK((*target)->st_mode)) return failure(kStorePathInvalid);

  const std::string temp = "." + located->name + std::string(kTempSuffix);
  if (auto cleared = remove_stale_temp(dir_fd, temp); !cleared) return cleared;
  auto replaced = replace_file(dir_fd, temp, located->name, body);
  if (!replaced) ::unlinkat(dir_fd, temp.c_str(), 0);
  return replaced;
}

core::Expected<std::uint64_t, std::string> store_open_writer(const StoreAccount& account) {
  auto guard = lock_account(account);
  if (!guard) return core::unexpected(guard.error());
  auto epoch = guard->raise_epoch();
  if (!epoch) return epoch;
  auto dir = open_store_dir(account.root, account_components(account), MissingDirs::absent);
  if (!dir) {
    VORN_WARN(kStoreLogTarget, "peerweave store temporary files not swept", {"error", dir.error()});
    return epoch;
  }
  if (!*dir) return epoch;
  auto swept = sweep_temp_siblings((*dir)->get(), 0);
  if (!swept) {
    VORN_WARN(kStoreLogTarget, "peerweave store temporary files not swept", {"error", swept.error()});
  } else if (*swept > 0) {
    VORN_INFO(kStoreLogTarget, "peerweave store removed interrupted writes' temporary files",
              {"count", *swept});
  }
  return epoch;
}

core::Expected<std::optional<StoreBytes>, std::string> read_record_file(const StoreAccount& account,
                                                                        const RecordPath& record_path) {
  using Answer = std::optional<StoreBytes>;
  auto located = locate(account, record_path.file());
  if (!located) return core::unexpected(located.error());
  auto dir = open_parent(*located, account.root, MissingDirs::absent);
  if (!dir) return core::unexpected(dir.error());
  if (!*dir) return Answer();
  const int dir_fd = (*dir)->get();
  auto st = stat_entry(dir_fd, located->name);
  if (!st) return core::unexpected(st.error());
  if (!*st) return Answer();
  if (S_ISLNK((*st)->st_mode)) return failure(kStorePathInvalid);
  if (static_cast<std::uint64_t>((*st)->st_size) > kMaxRecordBytes) return failure(kStoreReadExceedsBound);

  core::UniqueFd file(::openat(dir_fd, located->name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return Answer();
    if (errno == ELOOP) return failure(kStorePathInvalid);
    return system_failure(errno);
  }
  StoreBytes bytes;
  bytes.reserve(static_cast<std::size_t>((*st)->st_size));
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > kMaxRecordBytes) return failure(kStoreReadExceedsBound);
  }
  return Answer(std::move(bytes));
}

core::Expected<StoreBytes, std::string> store_read(const StoreAccount& account, const RecordPath& path) {
  auto guard = lock_account(account);
  if (!guard) return core::unexpected(guard.error());
  auto record = read_record_file(account, path);
  if (!record) return core::unexpected(record.error());
  if (!*record) return failure(kStoreAbsent);
  return std::move(**record);
}

core::Expected<void, std::string> store_remove(const StoreAccount& account, const RecordPath& path,
                                               std::uint64_t epoch) {
  auto guard = lock_account(account);
  if (!guard) return core::unexpected(guard.error());
  if (auto fenced = guard->require_epoch(epoch); !fenced) return fenced;

  auto located = locate(account, path.file());
  if (!located) return core::unexpected(located.error());
  auto dir = open_parent(*located, account.root, MissingDirs::absent);
  if (!dir) return core::unexpected(dir.error());
  if (!*dir) return {};
  const int dir_fd = (*dir)->get();
  auto st = stat_entry(dir_fd, located->name);
  if (!st) return core::unexpected(st.error());
  if (!*st) return {};
  if (S_ISLNK((*st)->st_mode)) return failure(kStorePathInvalid);
  if (::unlinkat(dir_fd, located->name.c_str(), 0) != 0 && errno != ENOENT) {
    return system_failure(errno);
  }
  // The record is gone; a failed flush only risks its coming back after a
  // power loss, which the caller cannot act on.
  if (auto synced = sync_dir(dir_fd); !synced) {
    VORN_WARN(kStoreLogTarget, "peerweave store directory flush failed after remove",
              {"error", synced.error()});
  }
  return {};
}

core::Expected<bool, std::string> record_exists(const StoreAccount& account, std::string_view relative) {
  auto located = locate(account, relative);
  if (!located) return core::unexpected(located.error());
  auto dir = open_parent(*located, account.root, MissingDirs::absent);
  if (!dir) return core::unexpected(dir.error());
  if (!*dir) return false;
  auto st = stat_entry((*dir)->get(), located->name);
  if (!st) return core::unexpected(st.error());
  return st->has_value();
}

core::Expected<ListPage, std::string> list_records(const StoreAccount& account, std::string_view prefix,
                                                   const std::optional<std::string>& after,
                                                   std::uint32_t limit) {
  if (auto dir = account_store_dir(account.root, account.scope); !dir) return core::unexpected(dir.error());
  ListCollector collector(after, limit);
  const std::vector<std::string> account_dir = account_components(account);
  auto open_below = [&](std::string_view relative)
      -> core::Expected<std::optional<core::UniqueFd>, std::string> {
    auto segments = relative_segments(relative);
    if (!segments) return core::unexpected(segments.error());
    auto components = account_dir;
    components.insert(components.end(), segments->begin(), segments->end());
    return open_store_dir(account.root, components, MissingDirs::absent);
  };

  if (prefix.ends_with('/')) {
    std::string_view directory = prefix;
    while (directory.ends_with('/')) directory.remove_suffix(1);
    auto dir = open_below(directory);
    if (!dir) return core::unexpected(dir.error());
    if (*dir) {
      if (auto walked = walk_directory((*dir)->get(), std::string(prefix), collector); !walked) {
        return core::unexpected(walked.error());
      }
    }
    return collector.take();
  }

  const auto slash = prefix.rfind('/');
  if (slash == std::string_view::npos) return failure(kStorePathInvalid);
  const std::string last(prefix.substr(slash + 1));
  if (!is_store_hex_segment(last)) return failure(kStorePathInvalid);
  auto parent = open_below(prefix.substr(0, slash));
  if (!parent) return core::unexpected(parent.error());
  if (!*parent) return collector.take();
  const int parent_fd = (*parent)->get();

  auto record = stat_entry(parent_fd, last + std::string(kRecordSuffix));
  if (!record) return core::unexpected(record.error());
  if (*record && S_ISREG((*record)->st_mode)) collector.offer(std::string(prefix));
  if (!collector.done()) {
    core::UniqueFd subtree(::openat(parent_fd, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (subtree) {
      if (auto walked = walk_directory(subtree.get(), std::string(prefix) + "/", collector); !walked) {
        return core::unexpected(walked.error());
      }
    } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
      return system_failure(errno);
    }
  }
  return collector.take();
}

core::Expected<ListPage, std::string> store_list(const StoreAccount& account, std::string_view prefix,
                                                 const std::optional<std::string>& after,
                                                 std::uint32_t limit) {
  if (auto checked = check_list_request(prefix, after, limit); !checked) {
    return core::unexpected(checked.error());
  }
  auto guard = lock_account(account);
  if (!guard) return core::unexpected(guard.error());
  return list_records(account, prefix, after, limit);
}

core::Expected<void, std::string> store_erase(const StoreAccount& account) {
  auto guard = lock_account(account);
  if (!guard) return core::unexpected(guard.error());
  if (auto raised = guard->raise_epoch(); !raised) return core::unexpected(raised.error());
  if (auto dir = account_store_dir(account.root, account.scope); !dir) return core::unexpected(dir.error());
  auto kind_dir = open_store_dir(account.root, {std::string(kStoreDirName), account.scope.kind()},
                                 MissingDirs::absent);
  if (!kind_dir) return core::unexpected(kind_dir.error());
  if (!*kind_dir) return {};
  const int kind_fd = (*kind_dir)->get();
  const std::string& name = account.scope.account_id();
  auto st = stat_entry(kind_fd, name);
  if (!st) return core::unexpected(st.error());
  if (!*st) return {};
  if (S_ISLNK((*st)->st_mode)) return failure(kStorePathInvalid);
  if (auto removed = remove_tree_at(kind_fd, name); !removed) return removed;
  return sync_dir(kind_fd);
}

core::Expected<std::uint64_t, std::string> store_free_space(const StoreAccount& account) {
  if (account.root.empty() || account.root.front() != '/') return failure(kStoreRootUnavailable);
  std::filesystem::path existing(account.root);
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    if (!existing.has_relative_path()) return failure(kStoreRootUnavailable);
    auto parent = existing.parent_path();
    if (parent == existing) return failure(kStoreRootUnavailable);
    existing = std::move(parent);
  }
  struct statvfs fs {};
  if (::statvfs(existing.c_str(), &fs) != 0) return system_failure(errno);
  const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  const std::uint64_t blocks = fs.f_bavail;
  if (unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * unit;
}

} // namespace vorn
