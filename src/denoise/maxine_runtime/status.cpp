/*
 * Derives the runtime's status from disk alone. A pending-uninstall marker decides first and hides
 * everything else; otherwise the install record and the required files together decide whether the
 * runtime counts as installed. Only then is the directory tree walked for its size.
 */
#include "denoise/maxine_runtime/status.h"

#include <array>
#include <string_view>
#include <system_error>

#include <vorn/core/files.h>

namespace vorn::maxine {

namespace fs = std::filesystem;

namespace {

struct RequiredFile {
  std::string_view dir;
  std::string_view name;
};

// The files without which the runtime cannot load; the licence text is not one.
constexpr std::array<RequiredFile, 9> kRequiredFiles{{
    {kCoreDirName, "NVAudioEffects.dll"},
    {kCoreDirName, "nvafxdereverbdenoiser.dll"},
    {kCoreDirName, "cublas64_12.dll"},
    {kCoreDirName, "cublasLt64_12.dll"},
    {kCoreDirName, "cufft64_11.dll"},
    {kCoreDirName, "nvrtc64_120_0.dll"},
    {kCoreDirName, "nvinfer_10.dll"},
    {kCoreDirName, "libcrypto-3-x64.dll"},
    {kModelDirName, "dereverb_denoiser_48k.trtpkg"},
}};

// Checks presence and file type, not contents; a status error such as a missing file or denied
// access also counts as absent.
[[nodiscard]] bool required_files_present(const fs::path& runtime_dir) {
  for (const auto& file : kRequiredFiles) {
    std::error_code error;
    // A link to a regular file counts: status follows it.
    if (!fs::is_regular_file(fs::status(runtime_dir / file.dir / file.name, error))) return false;
  }
  return true;
}

} // namespace

MaxineRuntimeStatus pending_uninstall_status() {
  MaxineRuntimeStatus status;
  status.reason = std::string(kPendingUninstallReason);
  return status;
}

std::optional<InstallRecord> read_install_record(const fs::path& runtime_dir) {
  auto text = core::try_read_file(runtime_dir / kInstallRecordName);
  if (!text) return std::nullopt;
  auto record = core::json_read<InstallRecord>(*text);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

// Recurses on the unfollowed file type, so a link cycle cannot trap it. A 100-byte file, a
// subdirectory holding 50 bytes and a link to a large file give 150. Entries that cannot be read
// add nothing, so the total may be low.
std::uint64_t directory_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    const auto kind = it->symlink_status(entry_error);
    if (entry_error) continue;
    if (fs::is_regular_file(kind)) {
      const auto size = it->file_size(entry_error);
      if (!entry_error) total += size;
    } else if (fs::is_directory(kind)) {
      total += directory_size(it->path());
    }
  }
  return total;
}

core::Expected<MaxineRuntimeStatus, std::string> maxine_runtime_status(const MaxineHost& host) {
  // A resolver error is passed over here because the next lookup reports it. The marker is not
  // followed, so even a dangling link counts as pending.
  if (auto marker = pending_uninstall_marker_path(host)) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(marker.value(), error))) return pending_uninstall_status();
  }
  auto dir = maxine_runtime_dir(host);
  if (!dir) return core::unexpected(std::move(dir).error());
  const auto record = read_install_record(dir.value());
  MaxineRuntimeStatus status;
  status.installed = record.has_value() && required_files_present(dir.value());
  status.integrityOk = status.installed;
  if (status.installed) status.installSizeBytes = directory_size(dir.value());
  // Filled from the record even when a required file is missing: installed is then false while
  // version and arch are still set.
  if (record) {
    status.version = record->version;
    status.arch = record->arch;
  }
  status.coreDir = path_text(dir.value() / kCoreDirName);
  status.modelDir = path_text(dir.value() / kModelDirName);
  return status;
}

} // namespace vorn::maxine
