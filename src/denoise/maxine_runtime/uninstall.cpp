#include "denoise/maxine_runtime/uninstall.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <vorn/core/atomic_file.h>
#include <vorn/core/files.h>
#include <vorn/core/fs_error.h>
#include <vorn/core/log.h>
#include <vorn/core/text.h>

namespace vorn::maxine {

namespace fs = std::filesystem;

namespace {

[[nodiscard]] bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

[[nodiscard]] std::string error_text(const std::error_code& error) {
  return error.category() == std::generic_category() || error.category() == std::system_category()
             ? core::os_error_text(error.value())
             : error.message();
}

// Owner-only, replaced whole (a marker cut empty by a crash or a full disk
// would end the pending state at the next start), and never through a link
// planted at the marker's name: the rename replaces the link itself.
core::Expected<void, std::string> write_marker(const fs::path& marker, const fs::path& runtime_dir) {
  if (auto made = create_private_dirs(marker.parent_path()); !made) return made;
  core::AtomicWriteOptions options;
  options.mode = 0600;
  auto written = core::write_file_atomically(marker, path_text(runtime_dir), options);
  if (!written) return core::unexpected(written.error().text());
  return {};
}

// The runtime directory, only when it is `maxine-runtime` directly inside the
// data directory and a real directory (a link in its place is removed as a link).
[[nodiscard]] bool is_removable_runtime_dir(const MaxineHost& host, const fs::path& dir) {
  auto data = host.app_data_dir ? host.app_data_dir() : core::DirResult(core::unexpected(std::string()));
  if (!data) return false;
  return dir.parent_path() == data.value() && dir.filename() == kRuntimeDirName;
}

} // namespace

void remove_pending_marker(const MaxineHost& host) {
  auto marker = pending_uninstall_marker_path(host);
  if (!marker) return;
  (void)core::remove_file_if_present(marker.value());
}

core::Expected<void, std::string> uninstall_maxine_runtime(const MaxineHost& host) {
  auto dir = maxine_runtime_dir(host);
  if (!dir) return core::unexpected(std::move(dir).error());
  if (!exists_no_follow(dir.value())) {
    remove_pending_marker(host);
    return {};
  }
  std::error_code last;
  for (int attempt = 1; attempt <= kRemovalAttempts; ++attempt) {
    last = host.remove_tree(dir.value());
    if (!last) {
      remove_pending_marker(host);
      return {};
    }
    // sleep_for resumes after a signal for the time that is left.
    if (attempt < kRemovalAttempts) std::this_thread::sleep_for(kRemovalPause);
  }
  // A deferral that could not be recorded is no deferral: the files stay and
  // nothing would finish their removal, so the caller hears of it.
  if (auto marker = pending_uninstall_marker_path(host)) {
    if (auto recorded = write_marker(marker.value(), dir.value()); !recorded) {
      VORN_WARN(kLogTarget, "Studio files in use; the deferred uninstall could not be recorded",
                {"error", error_text(last)}, {"marker_error", recorded.error()}, {"dir", path_text(dir.value())});
      return core::unexpected("record deferred uninstall: " + recorded.error());
    }
  }
  VORN_WARN(kLogTarget, "Studio files in use; deferring uninstall to next Vorn launch", {"error", error_text(last)},
            {"dir", path_text(dir.value())});
  return {};
}

void finish_deferred_uninstall(const MaxineHost& host) {
  auto marker = pending_uninstall_marker_path(host);
  if (!marker) return;
  auto text = core::try_read_file(marker.value());
  if (!text) return;
  if (core::trim_unicode(*text).empty()) {
    remove_pending_marker(host);
    return;
  }
  auto dir = maxine_runtime_dir(host);
  if (!dir || !is_removable_runtime_dir(host, dir.value()) || !exists_no_follow(dir.value())) {
    remove_pending_marker(host);
    return;
  }
  if (const auto error = host.remove_tree(dir.value())) {
    VORN_WARN(kLogTarget, "Could not finish deferred Studio uninstall yet; will retry next launch",
              {"error", error_text(error)}, {"dir", path_text(dir.value())});
    return;
  }
  VORN_INFO(kLogTarget, "Finished deferred Studio-mode uninstall at startup", {"dir", path_text(dir.value())});
  remove_pending_marker(host);
}

} // namespace vorn::maxine
