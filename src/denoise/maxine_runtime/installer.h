#pragma once

// Installing the Maxine runtime: one install at a time in the process, the
// release manifest (fetched, checked and kept as a snapshot), the three
// verified downloads, allow-listed unpacking, the install record, and the
// "maxine-download-error" event that tells the web interface why an install
// stopped. Progress events come from the downloads.
//
// A failed install leaves what it made (directories, verified zips, a `.part`
// file to resume, extracted files); a later install starts again and skips the
// zips that still match. The records are written through a temporary file and
// a rename, owner-only.
//
// The release manifest is not signed; its digests protect the files against a
// broken transfer, not against the release server itself. On this platform the
// platform gate refuses every install before anything is fetched.
//
// Thread-safety: blocking (network and disk); run it on the blocking pool. The
// one-install flag is a process-wide atomic.

#include <optional>
#include <string>
#include <string_view>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

#include "denoise/maxine_runtime/download.h"
#include "denoise/maxine_runtime/layout.h"
#include "denoise/maxine_runtime/status.h"

namespace vorn::maxine {

inline constexpr std::string_view kManifestPath = "/maxine-runtime/v2.1.0/manifest.json";
inline constexpr std::string_view kErrorEvent = "maxine-download-error";
inline constexpr std::string_view kWindowsOnly = "Studio mode is Windows-only";
inline constexpr std::string_view kInstallInProgress = "install already in progress";
inline constexpr std::string_view kNoSupportedGpu = "no supported GPU";
// A manifest is a few hundred bytes; a server sending more is not a release server.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

struct ModelsByArch {
  ManifestArtifact turing;
  ManifestArtifact ampere;
  ManifestArtifact ada;
  ManifestArtifact blackwell;
};

constexpr auto json_describe(const ModelsByArch*) {
  using core::json_field;
  return core::json_record<ModelsByArch>("ModelsByArch", core::UnknownFields::skip,
                                         json_field("turing", &ModelsByArch::turing),
                                         json_field("ampere", &ModelsByArch::ampere),
                                         json_field("ada", &ModelsByArch::ada),
                                         json_field("blackwell", &ModelsByArch::blackwell));
}

struct Manifest {
  ManifestArtifact core;
  std::uint32_t schema = 0;
  std::string sdk_version;
  ManifestArtifact effect;
  ModelsByArch models;
};

constexpr auto json_describe(const Manifest*) {
  using core::json_field;
  return core::json_record<Manifest>("Manifest", core::UnknownFields::skip, json_field("core", &Manifest::core),
                                     json_field("schema", &Manifest::schema, core::Presence::defaulted),
                                     json_field("sdk_version", &Manifest::sdk_version),
                                     json_field("effect", &Manifest::effect), json_field("models", &Manifest::models));
}

// What GPU detection found: a generation, or none with the reason.
struct GpuDetection {
  std::optional<GpuArch> arch;
  std::optional<std::string> reason;
};

// No NVIDIA runtime exists on this platform: never a generation.
[[nodiscard]] GpuDetection detect_gpu_generation();

// `arch` names the generation (exactly), otherwise detection decides. Answers
// the status after a successful install.
[[nodiscard]] core::Expected<MaxineRuntimeStatus, std::string> install_maxine_runtime(
    const MaxineHost& host, const std::optional<std::string>& arch);

// The context, then either the sentence about locked files (for the texts of a
// file held open by the running effect) or ": " and the error.
[[nodiscard]] std::string describe_install_error(std::string_view context, std::string_view error);

// `manifest.json`: two-space pretty JSON, keys in byte order, no final line break.
[[nodiscard]] std::string manifest_snapshot_text(const Manifest& manifest, GpuArch arch);

// `install.json` written through a temporary sibling, owner-only.
[[nodiscard]] core::Expected<void, std::string> write_install_record(const std::filesystem::path& runtime_dir,
                                                                     const InstallRecord& record);

// Whether an install holds the process-wide flag now.
[[nodiscard]] bool install_in_progress();

} // namespace vorn::maxine
