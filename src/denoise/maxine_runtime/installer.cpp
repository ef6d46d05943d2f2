#include "denoise/maxine_runtime/installer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <span>

#include <fmt/format.h>
#include <vorn/core/atomic_file.h>
#include <vorn/core/log.h>

#include "denoise/maxine_runtime/uninstall.h"
#include "denoise/maxine_runtime/zip_extract.h"

namespace vorn::maxine {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kCoreAllowList{
    "NVAudioEffects.dll", "nvafxdereverbdenoiser.dll", "cublas64_12.dll",      "cublasLt64_12.dll",
    "cufft64_11.dll",     "nvrtc64_120_0.dll",         "nvinfer_10.dll",       "libcrypto-3-x64.dll",
    "ThirdPartyLicenses.txt",
};
constexpr std::array<std::string_view, 1> kModelAllowList{"dereverb_denoiser_48k.trtpkg"};

constexpr std::string_view kLockedFiles =
    ": Studio mode is currently active, so its files are locked. Switch voice processing back to Standard (or "
    "restart Vorn), then try again.";

// The one install that may run in the process.
std::atomic<bool> g_install_running{false};

// Releases the flag on every way out, an abandoned install included.
class InstallFlag {
 public:
  [[nodiscard]] static std::optional<InstallFlag> take() {
    bool expected = false;
    if (!g_install_running.compare_exchange_strong(expected, true)) return std::nullopt;
    return InstallFlag();
  }
  InstallFlag(InstallFlag&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InstallFlag(const InstallFlag&) = delete;
  InstallFlag& operator=(const InstallFlag&) = delete;
  InstallFlag& operator=(InstallFlag&&) = delete;
  ~InstallFlag() {
    if (held_) g_install_running.store(false);
  }

 private:
  InstallFlag() = default;
  bool held_ = true;
};

void emit_error(const MaxineHost& host, std::string_view kind, std::string_view message, bool recoverable) {
  host.send(kErrorEvent, {{"kind", kind}, {"message", message}, {"recoverable", recoverable}});
}

[[nodiscard]] std::string manifest_url(const MaxineSettings& settings) {
  std::string_view origin = settings.release_origin;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin) + std::string(kManifestPath);
}

[[nodiscard]] core::Expected<Manifest, std::string> fetch_manifest(const FetchClient& client, const std::string& url) {
  std::string body;
  FetchSink sink;
  sink.chunk = [&body](std::string_view chunk) -> std::optional<std::string> {
    if (chunk.size() > kMaxManifestBytes - body.size()) {
      return fmt::format("the manifest is larger than {} bytes", kMaxManifestBytes);
    }
    body.append(chunk);
    return std::nullopt;
  };
  auto fetched = client.get(url, std::nullopt, sink);
  if (!fetched) {
    const auto& error = fetched.error();
    switch (error.kind) {
      case FetchError::Kind::send: return core::unexpected(fmt::format("fetch manifest: {}", error.text));
      case FetchError::Kind::status: return core::unexpected(fmt::format("manifest http {}", error.status));
      case FetchError::Kind::stream:
      case FetchError::Kind::receiver: return core::unexpected(fmt::format("read manifest body: {}", error.text));
    }
  }
  auto manifest = core::json_read<Manifest>(body);
  if (!manifest) return core::unexpected("parse manifest: " + manifest.error().text());
  return std::move(manifest).value();
}

[[nodiscard]] const ManifestArtifact& model_of(const Manifest& manifest, GpuArch arch) {
  switch (arch) {
    case GpuArch::turing: return manifest.models.turing;
    case GpuArch::ampere: return manifest.models.ampere;
    case GpuArch::ada: return manifest.models.ada;
    case GpuArch::blackwell: return manifest.models.blackwell;
  }
  return manifest.models.turing;
}

[[nodiscard]] nlohmann::json artifact_json(const ManifestArtifact& artifact) {
  return {{"sha256", artifact.sha256}, {"size", artifact.size}, {"url", artifact.url}};
}

[[nodiscard]] std::uint64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

[[nodiscard]] core::Expected<void, std::string> write_record_file(const fs::path& path, std::string_view text) {
  core::AtomicWriteOptions options;
  options.mode = 0600;
  auto written = core::write_file_atomically(path, text, options);
  if (!written) return core::unexpected(written.error().text());
  return {};
}

// Steps 3 to 17 of an install; any error goes to the caller's error exit.
core::Expected<void, std::string> run_install(const MaxineHost& host, GpuArch arch) {
  auto dir_result = maxine_runtime_dir(host);
  if (!dir_result) return core::unexpected(std::move(dir_result).error());
  const fs::path dir = dir_result.value();
  finish_deferred_uninstall(host);
  remove_pending_marker(host);

  const fs::path core_dir = dir / kCoreDirName;
  const fs::path model_dir = dir / kModelDirName;
  if (auto made = create_private_dirs(dir); !made) return core::unexpected("create runtime root: " + made.error());
  if (auto made = create_private_dirs(core_dir); !made) return core::unexpected("create core dir: " + made.error());
  if (auto made = create_private_dirs(model_dir); !made) return core::unexpected("create model dir: " + made.error());

  auto client = build_fetch_client(host.settings);
  if (!client) return core::unexpected(std::move(client).error());
  const std::string base = manifest_url(host.settings);
  auto fetched = fetch_manifest(client.value(), base);
  if (!fetched) return core::unexpected(std::move(fetched).error());
  const Manifest& manifest = fetched.value();
  if (manifest.sdk_version != kSdkVersion) {
    return core::unexpected(
        fmt::format("manifest sdk_version {} does not match expected {}", manifest.sdk_version, kSdkVersion));
  }

  const ManifestArtifact& model = model_of(manifest, arch);
  std::uint64_t loaded = 0;
  const std::uint64_t total = manifest.core.size + manifest.effect.size + model.size;
  const fs::path downloads = dir / kDownloadsDirName;
  if (auto made = create_private_dirs(downloads); !made) {
    return core::unexpected("create downloads dir: " + made.error());
  }

  auto fetch = [&](std::string label, const ManifestArtifact& entry, std::string file) {
    DownloadJob job;
    job.label = std::move(label);
    job.base_url = base;
    job.entry = entry;
    job.destination = downloads / file;
    job.loaded = &loaded;
    job.total = total;
    job.client = &client.value();
    job.host = &host;
    auto done = download_release_file(job);
    if (!done) return core::Expected<fs::path, std::string>(core::unexpected(std::move(done).error()));
    return core::Expected<fs::path, std::string>(job.destination);
  };

  auto core_zip = fetch("core", manifest.core, "core-win-x64.zip");
  if (!core_zip) return core::unexpected(std::move(core_zip).error());
  if (auto out = extract_zip_allowlisted(core_zip.value(), core_dir, std::span<const std::string_view>(kCoreAllowList));
      !out) {
    return core::unexpected(describe_install_error("install core runtime", out.error()));
  }
  auto effect_zip = fetch("effect", manifest.effect, "effect-dereverb-denoiser-win-x64.zip");
  if (!effect_zip) return core::unexpected(std::move(effect_zip).error());
  if (auto out =
          extract_zip_allowlisted(effect_zip.value(), core_dir, std::span<const std::string_view>(kCoreAllowList));
      !out) {
    return core::unexpected(describe_install_error("install denoiser effect", out.error()));
  }
  auto model_zip = fetch("model", model, fmt::format("model-{}.zip", gpu_arch_name(arch)));
  if (!model_zip) return core::unexpected(std::move(model_zip).error());
  if (auto out =
          extract_zip_allowlisted(model_zip.value(), model_dir, std::span<const std::string_view>(kModelAllowList));
      !out) {
    return core::unexpected(std::move(out).error());
  }

  std::string snapshot;
  try {
    snapshot = manifest_snapshot_text(manifest, arch);
  } catch (const nlohmann::json::exception& error) {
    return core::unexpected(fmt::format("serialize manifest snapshot: {}", error.what()));
  }
  if (auto written = write_record_file(dir / kManifestSnapshotName, snapshot); !written) {
    return core::unexpected("write manifest snapshot: " + written.error());
  }
  InstallRecord record{std::string(kSdkVersion), std::string(gpu_arch_name(arch)), unix_now()};
  if (auto written = write_install_record(dir, record); !written) return written;

  std::error_code ignored;
  fs::remove_all(downloads, ignored);
  fs::remove(dir / kProbeName, ignored);
  VORN_INFO(kLogTarget, "Maxine runtime installed", {"arch", gpu_arch_name(arch)}, {"version", kSdkVersion});
  return {};
}

} // namespace

GpuDetection detect_gpu_generation() { return GpuDetection{std::nullopt, std::string(kWindowsOnly)}; }

bool install_in_progress() { return g_install_running.load(); }

std::string describe_install_error(std::string_view context, std::string_view error) {
  std::string lower(error);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string_view locked : {"os error 32", "os error 5", "used by another process", "access is denied"}) {
    if (lower.find(locked) != std::string::npos) return std::string(context) + std::string(kLockedFiles);
  }
  return fmt::format("{}: {}", context, error);
}

std::string manifest_snapshot_text(const Manifest& manifest, GpuArch arch) {
  // nlohmann::json keeps object keys in byte order.
  nlohmann::json model = artifact_json(model_of(manifest, arch));
  model["arch"] = gpu_arch_name(arch);
  const nlohmann::json snapshot = {{"core", artifact_json(manifest.core)},
                                   {"effect", artifact_json(manifest.effect)},
                                   {"model", model},
                                   {"schema", manifest.schema},
                                   {"sdk_version", manifest.sdk_version}};
  return snapshot.dump(2);
}

core::Expected<void, std::string> write_install_record(const fs::path& runtime_dir, const InstallRecord& record) {
  std::string text;
  try {
    text = core::json_encode(record).dump(2);
  } catch (const nlohmann::json::exception& error) {
    return core::unexpected(fmt::format("serialize install.json: {}", error.what()));
  }
  if (auto written = write_record_file(runtime_dir / kInstallRecordName, text); !written) {
    return core::unexpected("write install.json: " + written.error());
  }
  return {};
}

core::Expected<MaxineRuntimeStatus, std::string> install_maxine_runtime(const MaxineHost& host,
                                                                       const std::optional<std::string>& arch) {
  auto flag = InstallFlag::take();
  if (!flag) {
    emit_error(host, "install_in_progress", "Another Maxine install is already in progress.", true);
    return core::unexpected(std::string(kInstallInProgress));
  }
  // Closed, the gate refuses a named generation just as a missing GPU: the
  // runtime's files would be reported installed where nothing can load them.
  std::optional<GpuArch> chosen = arch ? parse_gpu_arch(*arch) : std::nullopt;
  if (!host.settings.install_on_this_platform) chosen.reset();
  std::optional<std::string> reason;
  if (!chosen) {
    auto detected = detect_gpu_generation();
    chosen = detected.arch;
    reason = detected.reason;
    if (!host.settings.install_on_this_platform) {
      chosen.reset();
      if (!reason) reason = std::string(kWindowsOnly);
    }
  }
  if (!chosen) {
    emit_error(host, "no_supported_gpu", reason.value_or("No supported NVIDIA RTX GPU detected"), false);
    return core::unexpected(std::string(kNoSupportedGpu));
  }
  if (auto installed = run_install(host, *chosen); !installed) {
    emit_error(host, "download_failed", installed.error(), true);
    return core::unexpected(std::move(installed).error());
  }
  return maxine_runtime_status(host);
}

} // namespace vorn::maxine
