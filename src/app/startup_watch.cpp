#include "app/startup_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vorn/core/threads.h"
#include "app_context/app_config.h"
#include "records/breadcrumbs.h"
#include "crash_report/watchdog.h"
#include "records/desktop_log.h"
#include "vorn/core/dir_entries.h"
#include "vorn/core/log.h"
#include "vorn/updater/install.h"

namespace vorn {

namespace {

constexpr const char* kDefaultTempDir = "/tmp";
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

} // namespace

void frontend_ready_watchdog(const shell::App& app, std::shared_ptr<const std::atomic<bool>> handshake_received,
                             core::Clock& clock) {
  blocking_sleep(clock, kFrontendReadyTimeout);
  if (handshake_received->load()) return;
  append_breadcrumb(kFrontendReadyTimeoutBreadcrumb);
  VORN_ERROR(kDesktopLogTarget, kFrontendReadyTimeoutRecord);
  app.run_on_main_thread([app] {
    auto window = app.window(kMainWindowLabel);
    if (!window) return;
    (void)window->set_title(std::string(kStartupIssueTitle));
  });
}

bool is_stale_update_name(std::string_view name, std::string_view app_name) {
  if (app_name.empty() || !name.starts_with(app_name)) return false;
  name.remove_prefix(app_name.size());
  if (!name.starts_with('-')) return false;
  name.remove_prefix(1);
  // The version runs up to the first marker; the suffix after it is the
  // random part of a directory the updater made, never empty and never a
  // name with a dot, so a file such as "<app>-1.0-updater-x.AppImage" stays.
  const std::size_t marker = name.find(kUpdaterMarker);
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::string_view version = name.substr(0, marker);
  const std::string_view suffix = name.substr(marker + kUpdaterMarker.size());
  if (suffix.empty()) return false;
  for (const char c : version) {
    if (!is_version_char(c)) return false;
  }
  for (const char c : suffix) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void remove_stale_update_files(const std::filesystem::path& dir, std::string_view app_name, uid_t owner) {
  const int fd = ::open(dir.c_str(), kDirOpenFlags);
  if (fd < 0) return;
  auto names = core::entry_names(fd);
  if (!names) {
    ::close(fd);
    return;
  }
  for (const auto& name : *names) {
    // A directory of an installation killed part way: nothing is using it at start.
    if (!updater::is_install_dir_name(name) && !is_stale_update_name(name, app_name)) continue;
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only directories are the updater's leftovers: a file under such a name
    // is someone's download. Another user's entry, or a link planted under
    // our name, is none of ours either.
    if (!S_ISDIR(info.st_mode) || info.st_uid != owner) continue;
    core::remove_tree_at(fd, name);
  }
  ::close(fd);
}

std::filesystem::path startup_temp_dir() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path(kDefaultTempDir);
}

void run_startup_cleanup(const std::optional<std::filesystem::path>& app_data_dir,
                         const std::filesystem::path& temp_dir, const std::string& package_name,
                         const std::optional<std::filesystem::path>& executable_path) {
  if (app_data_dir) {
    std::error_code ignored;
    std::filesystem::remove(*app_data_dir / kStartupDiagFileName, ignored);
  }
  remove_stale_update_files(temp_dir, package_name, ::geteuid());
  if (executable_path) updater::remove_install_leftovers(*executable_path, ::geteuid());
}

std::optional<std::filesystem::path> startup_executable_path() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] == '/') return appimage;
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

void start_startup_cleanup(const shell::App& app, const std::string& package_name) {
  std::optional<std::filesystem::path> data_dir;
  if (auto dir = app.path().app_data_dir()) data_dir = dir.value();
  // The run does not depend on the clean-up; when no thread starts, it is
  // tried again next start.
  (void)core::start_named_detached_thread(
      "vorn-start-clean", [data_dir, temp_dir = startup_temp_dir(), package_name, exe = startup_executable_path()] {
        run_startup_cleanup(data_dir, temp_dir, package_name, exe);
      });
}

} // namespace vorn
