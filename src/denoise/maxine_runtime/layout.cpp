/*
 * Turns the host's data directory into the runtime's paths, maps GPU generations to their names
 * and back, and holds the disk helpers for creating and removing directories. The marker path
 * builds on the runtime directory, so a resolver error passes through both unchanged.
 */
#include "denoise/maxine_runtime/layout.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>

#include <vorn/core/fs_error.h>
#include <vorn/core/utf8.h>

namespace vorn::maxine {

namespace fs = std::filesystem;

namespace {

// Read in both directions, so a generation without a row would fail to parse and would be named
// "turing" by the fallback below.
constexpr std::array<std::pair<std::string_view, GpuArch>, 4> kArchNames{{
    {"turing", GpuArch::turing},
    {"ampere", GpuArch::ampere},
    {"ada", GpuArch::ada},
    {"blackwell", GpuArch::blackwell},
}};

} // namespace

#ifndef VORN_MAXINE_RELEASE_ORIGIN
#define VORN_MAXINE_RELEASE_ORIGIN "https://downloads.vorn.chat"
#endif

std::string_view default_release_origin() { return VORN_MAXINE_RELEASE_ORIGIN; }

std::optional<GpuArch> parse_gpu_arch(std::string_view text) {
  for (const auto& [name, arch] : kArchNames) {
    if (name == text) return arch;
  }
  return std::nullopt;
}

std::string_view gpu_arch_name(GpuArch arch) {
  for (const auto& [name, value] : kArchNames) {
    if (value == arch) return name;
  }
  return "turing";
}

std::error_code remove_tree_on_disk(const fs::path& dir) {
  std::error_code error;
  // remove_all deletes a symbolic link itself, never what it points to.
  fs::remove_all(dir, error);
  return error;
}

core::Expected<fs::path, std::string> maxine_runtime_dir(const MaxineHost& host) {
  // Calling an empty std::function would throw, so a missing resolver becomes an ordinary error.
  if (!host.app_data_dir) return core::unexpected(std::string("resolve app_data_dir: no data directory"));
  auto data = host.app_data_dir();
  if (!data) return core::unexpected("resolve app_data_dir: " + data.error());
  return data.value() / kRuntimeDirName;
}

core::Expected<fs::path, std::string> pending_uninstall_marker_path(const MaxineHost& host) {
  auto dir = maxine_runtime_dir(host);
  if (!dir) return core::unexpected(std::move(dir).error());
  return dir.value() / kMarkerName;
}

std::string path_text(const fs::path& path) { return core::utf8_lossy(path.native()); }

core::Expected<void, std::string> create_private_dirs(const fs::path& dir) {
  fs::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) == 0) continue;
    const int error = errno;
    // EEXIST is also reported for a plain file, so it only means the walk may go on; the check
    // after the loop decides. Directories that already exist keep their mode.
    if (error != EEXIST) return core::unexpected(core::os_error_text(error));
  }
  struct stat info{};
  // stat follows links, so a link to a directory is accepted as the final component.
  if (::stat(dir.c_str(), &info) != 0) return core::unexpected(core::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return core::unexpected(core::os_error_text(ENOTDIR));
  return {};
}

} // namespace vorn::maxine
