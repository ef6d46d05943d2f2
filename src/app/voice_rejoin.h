#pragma once

// The voice rejoin snapshot: a short opaque text (at most 2048 bytes) that the
// web interface hands over before a restart during a call and takes back once
// afterwards. It lives in `voice-update-rejoin.json` in the application data
// directory only between a save and the next take; only the main window may
// save or take it. Saves go through a temporary file and a rename, so a failed
// save leaves an earlier snapshot as it was.
//
// Thread-safety: free functions, callable from any thread; they block on disk.
// The file is not locked: a save racing a take may leave either result.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/files.h"
#include "vorn/core/expected.h"

namespace vorn {

inline constexpr const char* kRejoinSnapshotFileName = "voice-update-rejoin.json";
inline constexpr std::size_t kRejoinSnapshotMaxBytes = 2048;

// The snapshot file of the calling window, or the error text: a window other
// than `main` is refused, an unresolved data directory gives the resolver's text.
[[nodiscard]] core::DirResult rejoin_snapshot_path(std::string_view window_label,
                                             const core::DirResult& app_data_dir);

// Saves `snapshot`, or removes the file when it is null (a missing file is fine).
[[nodiscard]] core::Expected<void, std::string> voice_update_rejoin_save(
    std::string_view window_label, const core::DirResult& app_data_dir,
    const std::optional<std::string>& snapshot);

// Takes the snapshot: its text, or null when there is none or the file had grown
// too large. The file is always consumed.
[[nodiscard]] core::Expected<std::optional<std::string>, std::string> voice_update_rejoin_take(
    std::string_view window_label, const core::DirResult& app_data_dir);

} // namespace vorn
