#pragma once

// The NVIDIA Maxine audio-effects runtime on disk: one `maxine-runtime`
// directory under the application data directory, the GPU generation its model
// package is chosen for, the install record, and what the runtime's operations
// need of the application (its data directory, its event emitter, settings).
//
// The runtime is Windows software. On this platform nothing can load it, so the
// installer refuses every real install behind a platform gate (see
// MaxineSettings::install_on_this_platform); status and uninstall work on
// whatever is on disk.
//
// Thread-safety: the values here are plain; the functions are pure or read the
// environment through the host's callbacks, and may be called from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/files.h>
#include <vorn/core/json_record.h>

namespace vorn::maxine {

inline constexpr std::string_view kLogTarget = "vorn_maxine";
inline constexpr std::string_view kSdkVersion = "2.1.0";
inline constexpr std::string_view kRuntimeDirName = "maxine-runtime";
inline constexpr std::string_view kMarkerName = ".pending-uninstall";
inline constexpr std::string_view kInstallRecordName = "install.json";
inline constexpr std::string_view kManifestSnapshotName = "manifest.json";
inline constexpr std::string_view kProbeName = "probe.json";
inline constexpr std::string_view kCoreDirName = "core";
inline constexpr std::string_view kModelDirName = "models";
inline constexpr std::string_view kDownloadsDirName = "downloads";

// The generation of the user's NVIDIA GPU, which picks the TensorRT model package.
enum class GpuArch { turing, ampere, ada, blackwell };

// Exact, case-sensitive: "Ampere" and "ampere " are no generation.
[[nodiscard]] std::optional<GpuArch> parse_gpu_arch(std::string_view text);
[[nodiscard]] std::string_view gpu_arch_name(GpuArch arch);

// `install.json`: two-space pretty JSON, keys in this order, no final line break.
struct InstallRecord {
  std::string version;
  std::string arch;
  std::uint64_t installed_at_unix = 0;
};

constexpr auto json_describe(const InstallRecord*) {
  using core::json_field;
  return core::json_record<InstallRecord>("InstallRecord", core::UnknownFields::skip,
                                          json_field("version", &InstallRecord::version),
                                          json_field("arch", &InstallRecord::arch),
                                          json_field("installed_at_unix", &InstallRecord::installed_at_unix));
}

// The build's release server origin (a build setting).
[[nodiscard]] std::string_view default_release_origin();

// Where the release server lives and how the installer may reach it.
struct MaxineSettings {
  // Scheme and host (and port) of the release server; the path is fixed.
  std::string release_origin = std::string(default_release_origin());
  // CA bundle that verifies the release server; empty uses the system's.
  std::string ca_file;
  // The runtime only runs on Windows with an NVIDIA GPU: closed, every install
  // is refused before any download. Tests open it to run the whole installer.
  bool install_on_this_platform = false;
  // A server that does not answer, or stops sending, must not hold the
  // one-install flag until the application restarts.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
};

// Removes a directory tree; the uninstall retries it. Tests replace it to make
// removal fail (permissions do not stop root).
using RemoveTree = std::function<std::error_code(const std::filesystem::path&)>;

[[nodiscard]] std::error_code remove_tree_on_disk(const std::filesystem::path& dir);

// What the runtime's operations need of the application handle.
struct MaxineHost {
  // The application data directory, or the resolver's error text.
  std::function<core::DirResult()> app_data_dir;
  // Emits an event to every window; may be null (nothing is sent).
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  RemoveTree remove_tree = remove_tree_on_disk;
  MaxineSettings settings;

  void send(std::string_view event, const nlohmann::json& payload) const {
    if (emit) emit(event, payload);
  }
};

// `maxine-runtime` in the data directory; "resolve app_data_dir: {}" when the
// data directory cannot be resolved. Nothing is created.
[[nodiscard]] core::Expected<std::filesystem::path, std::string> maxine_runtime_dir(const MaxineHost& host);
[[nodiscard]] core::Expected<std::filesystem::path, std::string> pending_uninstall_marker_path(const MaxineHost& host);

// A path as text, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// Creates `dir` and its missing parents owner-only (0700); "" or the system's text.
[[nodiscard]] core::Expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

} // namespace vorn::maxine
