#pragma once

// Descriptor-based access to the store tree.
//
// Every directory below the store root (the root itself included) is opened
// with openat and O_NOFOLLOW | O_DIRECTORY from its parent's descriptor, and
// every file is created, renamed, removed and read relative to the descriptor
// of its directory. A symbolic link anywhere from the root down is refused
// ("peerweave store path is invalid") and can never be followed, even when it
// is swapped in between two steps. Directories above the root are resolved
// by the system as usual. New directories are made 0700, files 0600.
//
// Thread-safety: free functions, any thread; they block on disk.

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include <vorn/core/expected.h>
#include <vorn/core/fs_error.h>
#include <vorn/core/unique_fd.h>

namespace vorn {

inline constexpr mode_t kStoreDirMode = 0700;
inline constexpr mode_t kStoreFileMode = 0600;

enum class MissingDirs { absent, create };

// Opens root/<components...> as a directory. With MissingDirs::absent a
// missing directory answers nullopt; with MissingDirs::create missing ones are
// made (0700, also above the root) and the parent of each new directory is
// flushed, deepest first; a failed flush is an error.
[[nodiscard]] core::Expected<std::optional<core::UniqueFd>, std::string> open_store_dir(
    std::string_view root, const std::vector<std::string>& components, MissingDirs missing);

// The entry's own metadata (not following a link); nullopt when missing.
[[nodiscard]] core::Expected<std::optional<struct stat>, std::string> stat_entry(
    int dir, const std::string& name);

// fsync of an open directory.
[[nodiscard]] core::Expected<void, std::string> sync_dir(int dir);

// Removes `name` in `dir` with everything below it, through descriptors
// only (a link inside is removed, never followed). Missing is success.
[[nodiscard]] core::Expected<void, std::string> remove_tree_at(int dir, const std::string& name);

// Names in an open directory (not "." or ".."), with the type the listing
// reports (DT_UNKNOWN when it does not know).
struct DirEntryName {
  std::string name;
  unsigned char type;
};
[[nodiscard]] core::Expected<std::vector<DirEntryName>, std::string> read_dir_entries(int dir);

} // namespace vorn
