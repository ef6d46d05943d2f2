#pragma once

// Installation of a verified package, and the scratch space it needs.
//
// AppImage (and every kind but .deb and .rpm): the running image is
// hard-linked into an owner-only backup directory on its own file system,
// the new image (or the AppImage entry of a compressed package) is written to
// a sibling temporary file with the old image's permission bits, synced, and
// renamed over the old path; the path never stands empty or half written.
//
// .deb and .rpm: the package is written to a new file in an owner-only
// directory, read back and compared, and handed to the system's package tool
// for local packages (`apt-get install`, `dnf install`, `zypper install`,
// which bring its new dependencies along or change nothing; `dpkg -i` or
// `rpm -U --nosignature` where there is none) through `pkexec`, else
// `sudo -S` with a password from `zenity` or `kdialog`, else `sudo -n`. The
// tool's reason for a failure is the error's text.
//
// Thread-safety: install_update blocks its thread for the whole installation,
// dialogs included (run it on the blocking pool); the other functions are
// pure or touch only their own directories.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>

#include "vorn/updater/error.h"
#include "vorn/updater/release.h"

namespace vorn::updater {

[[nodiscard]] bool is_deb_package(std::string_view bytes);
[[nodiscard]] bool is_rpm_package(std::string_view bytes);
[[nodiscard]] bool is_compressed_appimage(std::string_view bytes);
[[nodiscard]] bool is_appimage(std::string_view bytes);

// The three locations an installation makes its directories in, in order.
[[nodiscard]] std::vector<std::filesystem::path> temp_dir_candidates(const std::filesystem::path& executable_path);

inline constexpr std::string_view kDirMarker = "vornupd";
// "vornupd_current_app", "vornupd_deb_update", "vornupd_rpm_update".
[[nodiscard]] std::string backup_dir_prefix();
[[nodiscard]] std::string package_dir_prefix(std::string_view extension);

// A directory name an installation makes: one of the three prefixes and six
// letters or digits.
[[nodiscard]] bool is_install_dir_name(std::string_view name);
// The new image an AppImage installation writes beside `executable_name`
// before renaming it over: "." + name + ".vornupd-" + decimal digits, the
// name cut on a character boundary so that the whole fits a file name's
// 255 bytes whatever the executable's own length.
[[nodiscard]] std::string install_sibling_name(std::string_view executable_name, std::uint32_t number);
[[nodiscard]] bool is_install_sibling_name(std::string_view name, std::string_view executable_name);

// Removes what an installation killed part way left behind: its directories
// (backup, .deb, .rpm) in every candidate location of `executable_path` and
// the half-written new image beside it. Only entries under those names owned
// by `owner` go; links are neither followed nor removed. The backup holds a
// second link to an image that is still, or no longer needed, at its path, so
// it is never the only copy. An installation still running (in another
// instance) holds a lock on its directory: that directory stays, and while
// one does, so do the new images beside the executable. Errors are ignored.
void remove_install_leftovers(const std::filesystem::path& executable_path, uid_t owner);

// A directory removed with its content when the handle goes, unless released.
// One made by create_temp_dir is held under a lock (`lock_fd`) until then, so
// that another instance's clean-up leaves it alone.
class TempDir {
 public:
  TempDir() = default;
  explicit TempDir(std::filesystem::path path, int lock_fd = -1) : path_(std::move(path)), lock_fd_(lock_fd) {}
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
    other.path_.clear();
    other.lock_fd_ = -1;
  }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Keeps the directory on disk.
  std::filesystem::path release();

 private:
  void unlock();
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// A new directory named prefix + six random letters or digits, with `mode`.
[[nodiscard]] core::Expected<TempDir, std::string> create_temp_dir(const std::filesystem::path& base,
                                                                   std::string_view prefix, unsigned mode = 0700);

enum class ExtractResult { unpacked, no_appimage_entry };
// The first regular-file entry named *.AppImage of a gzip tar, written to
// `target` with the entry's nine permission bits.
[[nodiscard]] core::Expected<ExtractResult, std::string> extract_appimage_from_archive(
    std::string_view bytes, const std::filesystem::path& target);

// The last three non-empty lines of an installer's error output, the package
// path written "<package>", joined by " | ", at most 400 characters and "…".
[[nodiscard]] std::string summarize_install_output(std::string_view error_output, const std::filesystem::path& package);

// What a failed package tool said that the user can act on: its dependency
// lines (at most three) and its last error line, else its last three lines;
// joined and bounded as summarize_install_output's.
[[nodiscard]] std::string install_failure_reason(std::string_view output, const std::filesystem::path& package);

// The package tool an installation runs as root, the package's path last.
struct Installer {
  std::string name;                  // in log records: "apt-get", "dnf", "zypper", "dpkg", "rpm"
  std::vector<std::string> command;  // the package's path follows
  std::string by_hand;               // how a user installs the downloaded FILE themselves
};
// The tools found in the folders of `search_path` (a PATH value): apt-get for
// a .deb, else dpkg; dnf, else zypper, else rpm for an .rpm. dpkg and rpm
// are the search's too, else their usual /usr/bin paths.
[[nodiscard]] Installer deb_installer(std::string_view search_path);
[[nodiscard]] Installer rpm_installer(std::string_view search_path);

[[nodiscard]] core::Expected<void, Error> install_with_privileges(const Update& update, std::string_view bytes,
                                                                  const Installer& tool, std::string_view extension);

[[nodiscard]] core::Expected<void, Error> install_update(const Update& update, std::string_view bytes, BundleKind kind);
[[nodiscard]] inline core::Expected<void, Error> install_update(const Update& update, std::string_view bytes) {
  return install_update(update, bytes, bundle_type());
}

} // namespace vorn::updater
