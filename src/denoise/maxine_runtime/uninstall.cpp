#include "denoise/maxine_runtime/uninstall.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <vorn/core/files.h>
#include <vorn/core/fs_error.h>
#include <vorn/core/log.h>
#include <vorn/core/text.h>
#include <vorn/core/unique_fd.h>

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

// Owner-only, not through a link planted at the marker's name.
void write_marker(const fs::path& marker, const fs::path& runtime_dir) {
  if (!create_private_dirs(marker.parent_path())) return;
  core::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  const std::string text = path_text(runtime_dir);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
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
  if (auto marker = pending_uninstall_marker_path(host)) write_marker(marker.value(), dir.value());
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
