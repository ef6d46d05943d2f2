#pragma once

// Removing the Maxine runtime. While the Studio voice mode has the runtime's
// files open the removal can fail; then the uninstall is deferred: the
// `.pending-uninstall` marker makes the status pending, and
// `finish_deferred_uninstall` completes the removal at the next start (and
// before every install).
//
// The marker is a flag only. Its content (the directory's path, as older
// versions wrote it) is never trusted as a path to delete: the removal always
// resolves `maxine-runtime` afresh inside the data directory.
//
// Thread-safety: run on the caller's thread; the uninstall blocks it during its
// pauses (at most 800 ms). Neither looks at the install-in-progress flag.

#include <chrono>
#include <string>

#include <vorn/core/expected.h>

#include "denoise/maxine_runtime/layout.h"

namespace vorn::maxine {

inline constexpr int kRemovalAttempts = 5;
inline constexpr std::chrono::milliseconds kRemovalPause{200};

// Removes `maxine-runtime` (retrying), or defers it with the marker. Success in
// both cases; the errors are "resolve app_data_dir: {}" and, when the marker
// cannot be written (a full or read-only disk), "record deferred uninstall: {}"
// (an earlier marker then stays as it was).
[[nodiscard]] core::Expected<void, std::string> uninstall_maxine_runtime(const MaxineHost& host);

// Finishes a deferred uninstall when the marker is there. Every problem is
// logged or ignored.
void finish_deferred_uninstall(const MaxineHost& host);

// Deletes the marker; errors are ignored.
void remove_pending_marker(const MaxineHost& host);

} // namespace vorn::maxine
