#pragma once

// Which folders may receive downloads, and the folders the user approved.
//
// A folder may receive downloads when it is the default downloads folder, when
// the window shell's file-system scope allows it, or when the user approved it
// earlier; never when it lies inside a protected root (the application's own
// data and configuration, its program folder, the desktop's autostart
// folders). Approvals are remembered in `download-folders.json` in the
// application data directory (newest first, at most 32), written atomically.
//
// `download_adopt_saved_folder` takes a folder the interface saved before the
// approval list existed into the list, once. Since the page names that folder
// freely, adoption also refuses system folders and other programs' private
// folders (hidden folders of the home folder, the XDG base directories).
//
// Paths are compared component by component after canonicalisation (links
// resolved). Everything here blocks on the file system; the three commands run
// inside the command dispatch, the target test on the save tasks. Any thread:
// the approve and adopt bodies serialise on `download_folders_lock`.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

#include "records/app_data_dir.h"

namespace vorn {

inline constexpr std::size_t kMaxApprovedDownloadFolders = 32;
inline constexpr std::string_view kDownloadFoldersFile = "download-folders.json";

struct DownloadFolderRecord {
  std::vector<std::string> folders;
  bool adopted = false;

  bool operator==(const DownloadFolderRecord&) const = default;
};

constexpr auto json_describe(const DownloadFolderRecord*) {
  using core::json_field;
  using R = DownloadFolderRecord;
  return core::json_record<R>("DownloadFolderRecord", core::UnknownFields::skip,
                              json_field("folders", &R::folders, core::Presence::defaulted),
                              json_field("adopted", &R::adopted, core::Presence::defaulted));
}

// The file-system scope's is-allowed test; null allows nothing.
using ScopeAllows = std::function<bool(const std::filesystem::path&)>;

// Where the rules look: every directory comes in here, so tests use a
// temporary tree.
struct DownloadFolderContext {
  std::optional<std::filesystem::path> app_data_dir;        // also holds the record
  std::optional<std::filesystem::path> app_local_data_dir;
  std::optional<std::filesystem::path> app_config_dir;
  std::optional<std::filesystem::path> app_cache_dir;
  std::optional<std::filesystem::path> executable_dir;
  std::optional<std::filesystem::path> config_home;         // XDG configuration home
  std::optional<std::filesystem::path> data_home;           // XDG data home
  std::optional<std::filesystem::path> cache_home;          // XDG cache home
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> xdg_download_dir;    // user-dirs.dirs DOWNLOAD
  ScopeAllows scope_allows;
};

// The context of this process: XDG variables, HOME (else the password
// database), the user-dirs file and /proc/self/exe.
[[nodiscard]] DownloadFolderContext download_folder_context(const EnvLookup& env, ScopeAllows scope_allows);

// XDG_DOWNLOAD_DIR of a user-dirs.dirs text ("$HOME/..." or absolute).
[[nodiscard]] std::optional<std::filesystem::path> parse_user_download_dir(std::string_view user_dirs,
                                                                           const std::optional<std::filesystem::path>& home);

// Inside: `outer`'s components lead `inner`'s (a folder is inside itself).
[[nodiscard]] bool is_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

[[nodiscard]] std::optional<std::filesystem::path> default_downloads_dir(const DownloadFolderContext& context);
// The six protected roots as resolved (not canonicalised), in order.
[[nodiscard]] std::vector<std::filesystem::path> protected_download_roots(const DownloadFolderContext& context);
// System folders and other programs' private folders, which adoption refuses.
[[nodiscard]] bool is_system_or_private_folder(const std::filesystem::path& canonical,
                                               const DownloadFolderContext& context);

[[nodiscard]] std::optional<std::filesystem::path> download_folders_path(const DownloadFolderContext& context);
[[nodiscard]] DownloadFolderRecord load_download_folders(const DownloadFolderContext& context);
[[nodiscard]] core::Expected<void, std::string> save_download_folders(const DownloadFolderContext& context,
                                                                      const DownloadFolderRecord& record);
void remember_download_folder(DownloadFolderRecord& record, const std::string& folder);

// Allowed, or the refusal text. All paths canonical.
[[nodiscard]] core::Expected<void, std::string> download_folder_verdict(
    const std::filesystem::path& target, const std::vector<std::filesystem::path>& protected_roots,
    const std::vector<std::filesystem::path>& approved, const std::optional<std::filesystem::path>& default_folder,
    bool scope_allowed);

// For the save commands: nothing when `directory` may receive `candidate`,
// else the refusal text.
[[nodiscard]] std::optional<std::string> check_download_target(const DownloadFolderContext& context,
                                                               std::string_view directory,
                                                               const std::filesystem::path& candidate);

// The process-wide lock of the approval record's read-change-write.
[[nodiscard]] std::mutex& download_folders_lock();

// Command bodies.
[[nodiscard]] core::Expected<std::string, std::string> download_default_directory(const DownloadFolderContext& context);
[[nodiscard]] core::Expected<std::string, std::string> download_approve_folder(const DownloadFolderContext& context,
                                                                               const std::string& path);
[[nodiscard]] core::Expected<bool, std::string> download_adopt_saved_folder(const DownloadFolderContext& context,
                                                                            const std::optional<std::string>& path);

} // namespace vorn
