#include "crash_report/render_policy.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "vorn/core/files.h"
#include "vorn/core/text.h"
#include "records/app_data_dir.h"
#include "records/session_marker.h"

namespace vorn {

namespace {

constexpr const char* kRankVar = "GST_PLUGIN_FEATURE_RANK";
constexpr const char* kDisableGlSinkVar = "WEBKIT_GST_DISABLE_GL_SINK";
constexpr const char* kDisableCompositingVar = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* kForceDmabufVar = "WEBKIT_FORCE_DMABUF_RENDERER";
constexpr const char* kForceShmVar = "WEBKIT_DMABUF_RENDERER_FORCE_SHM";
constexpr const char* kSkiaThreadsVar = "WEBKIT_SKIA_GPU_PAINTING_THREADS";
constexpr const char* kRenderEnvVar = "VORN_NVIDIA_RENDER_ENV";

bool is_policy_variable(std::string_view name) {
  return name == kForceDmabufVar || name == kForceShmVar || name == kSkiaThreadsVar || name == kDisableCompositingVar;
}

bool is_ascii_digit_run(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_version_token(std::string_view token) {
  if (token.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = token.find('.', start);
    if (!is_ascii_digit_run(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  const auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  return std::string(core::trim_unicode(*text));
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

} // namespace

std::optional<std::string> ProcessRenderEnvironment::get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool ProcessRenderEnvironment::is_set(const std::string& name) const { return std::getenv(name.c_str()) != nullptr; }

void ProcessRenderEnvironment::set(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ProcessRenderEnvironment::unset(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> parse_nvidia_driver_version(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.starts_with("NVRM version:")) {
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        const auto token = line.substr(start, i - start);
        if (!token.empty() && is_version_token(token)) return std::string(token);
      }
      return std::nullopt;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::string nvidia_decoder_rank_value(std::string_view existing) {
  static constexpr const char* kCodecs[] = {"h264",      "h265",       "av1",        "vp8", "vp9",
                                            "mpegvideo", "mpeg2video", "mpeg4video", "jpeg"};
  std::string list;
  for (const char* codec : kCodecs) {
    if (!list.empty()) list += ",";
    list += std::string("nv") + codec + "dec:NONE";
    for (int device = 1; device <= 3; ++device) {
      list += std::string(",nv") + codec + "device" + std::to_string(device) + "dec:NONE";
    }
  }
  std::string_view prior = core::trim_unicode(existing);
  while (!prior.empty() && prior.back() == ',') prior.remove_suffix(1);
  if (prior.empty()) return list;
  return std::string(prior) + "," + list;
}

NvidiaRenderPolicy::NvidiaRenderPolicy(RenderPolicyDeps deps)
    : deps_(std::move(deps)), breadcrumbs_(deps_.data_dir, deps_.clock) {}

const std::optional<std::string>& NvidiaRenderPolicy::probe_nvidia_driver() {
  if (!driver_probed_) {
    driver_probed_ = true;
    if (const auto text = core::try_read_file(deps_.proc_root / "driver/nvidia/version")) {
      driver_ = parse_nvidia_driver_version(*text);
    }
  }
  return driver_;
}

std::string NvidiaRenderPolicy::nvidia_driver_key() {
  const auto& driver = probe_nvidia_driver();
  return driver ? "driver " + *driver : std::string(kAppVersion);
}

void NvidiaRenderPolicy::apply_webkit_render_env(RenderEnvironment& env) {
  std::error_code ec;
  if (!std::filesystem::exists(deps_.proc_root / "driver/nvidia", ec) || ec) return;

  const std::string ranks = env.get(kRankVar).value_or("");
  bool has_nv_entry = false;
  for (auto entry : core::split_on(ranks, ',')) {
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t' || entry.front() == '\n' || entry.front() == '\r')) {
      entry.remove_prefix(1);
    }
    if (entry.starts_with("nv")) has_nv_entry = true;
  }
  if (!has_nv_entry) env.set(kRankVar, nvidia_decoder_rank_value(ranks));
  if (!env.is_set(kDisableGlSinkVar)) env.set(kDisableGlSinkVar, "1");

  // Variables inherited from a parent that ran this policy are ours, not the user's.
  if (const auto applied = env.get(kRenderEnvVar)) {
    for (const auto name : core::split_on(*applied, ',')) {
      if (is_policy_variable(name)) env.unset(std::string(name));
    }
    env.unset(kRenderEnvVar);
  }
  if (env.is_set(kDisableCompositingVar) || env.is_set(kForceDmabufVar) || env.is_set(kForceShmVar)) return;

  NvidiaRenderMode mode = NvidiaRenderMode::kGpuForced;
  const auto& driver = probe_nvidia_driver();
  std::optional<std::uint32_t> major;
  if (driver) major = parse_decimal_u32(std::string_view(*driver).substr(0, driver->find('.')));
  if (major && *major < kMinGpuDriverMajor) {
    mode = NvidiaRenderMode::kDriverTooOld;
  } else if (deps_.data_dir && read_trimmed(*deps_.data_dir / kNvidiaCpuFallbackFileName) == nvidia_driver_key()) {
    mode = NvidiaRenderMode::kCpuFallback;
  } else if (deps_.data_dir && read_trimmed(*deps_.data_dir / kNvidiaGpuPendingFileName) == std::string(kAppVersion)) {
    mode = NvidiaRenderMode::kGpuLaunchFailed;
  }

  std::vector<std::string> recorded;
  if (mode == NvidiaRenderMode::kGpuForced) {
    env.set(kForceDmabufVar, "1");
    env.set(kForceShmVar, "1");
    recorded = {kForceDmabufVar, kForceShmVar};
    if (!env.is_set(kSkiaThreadsVar)) {
      env.set(kSkiaThreadsVar, "0");
      recorded.push_back(kSkiaThreadsVar);
    }
  } else {
    env.set(kDisableCompositingVar, "1");
    recorded = {kDisableCompositingVar};
  }
  env.set(kRenderEnvVar, join(recorded));
  if (!decided_at_) decided_at_ = deps_.monotonic_now();
  mode_.store(mode);
}

void NvidiaRenderPolicy::write_cpu_fallback_marker() {
  if (deps_.data_dir) (void)core::replace_file(*deps_.data_dir / kNvidiaCpuFallbackFileName, nvidia_driver_key());
}

void NvidiaRenderPolicy::apply_nvidia_gpu_policy() {
  switch (mode_.load()) {
    case NvidiaRenderMode::kGpuForced:
      if (deps_.data_dir) (void)core::replace_file(*deps_.data_dir / kNvidiaGpuPendingFileName, kAppVersion);
      breadcrumbs_.append("nvidia: GPU rendering forced (shared-memory frames), pending until the app loads");
      break;
    case NvidiaRenderMode::kGpuLaunchFailed:
      write_cpu_fallback_marker();
      if (deps_.data_dir) (void)core::remove_file_if_present(*deps_.data_dir / kNvidiaGpuPendingFileName);
      breadcrumbs_.append("nvidia: the last GPU-rendered launch never loaded the app; CPU rendering for " +
                          nvidia_driver_key());
      break;
    case NvidiaRenderMode::kCpuFallback:
      breadcrumbs_.append("nvidia: CPU rendering for " + nvidia_driver_key() +
                          " (a GPU-rendered launch failed to load, crashed or froze early)");
      break;
    case NvidiaRenderMode::kDriverTooOld:
      breadcrumbs_.append("nvidia: driver " + probe_nvidia_driver().value_or("?") + " is older than " +
                          std::to_string(kMinGpuDriverMajor) + "; CPU rendering, GPU not forced");
      break;
    case NvidiaRenderMode::kNone: break;
  }
}

void NvidiaRenderPolicy::note_gpu_render_failure(std::string_view reason) {
  if (mode_.load() != NvidiaRenderMode::kGpuForced || !decided_at_) return;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(deps_.monotonic_now() - *decided_at_);
  if (since > kGpuFailureWindow) return;
  if (failure_noted_.exchange(true)) return;
  write_cpu_fallback_marker();
  if (deps_.data_dir) (void)core::remove_file_if_present(*deps_.data_dir / kNvidiaGpuPendingFileName);
  breadcrumbs_.append("nvidia: renderer " + std::string(reason) + " " + std::to_string(since.count()) +
                      "s into a GPU-rendered launch; CPU rendering for " + nvidia_driver_key() + " from the next launch");
}

CollapseRestartWindow NvidiaRenderPolicy::collapse_restart_window() {
  if (!deps_.data_dir) return CollapseRestartWindow::kNone;
  const std::uint64_t now = deps_.clock();
  const bool clock_failed = now == 0;
  const auto path = *deps_.data_dir / kCollapseRestartFileName;
  const auto text = read_utf8_file(path);
  if (!text) return CollapseRestartWindow::kNone;
  (void)core::remove_file_if_present(path);
  const std::string_view trimmed = core::trim_unicode(*text);
  const auto space = trimmed.find(' ');
  const auto when = parse_decimal_u64(trimmed.substr(0, space));
  if (!when) return CollapseRestartWindow::kNone;
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : trimmed.substr(space + 1);
  const std::uint64_t age = now > *when ? now - *when : 0;
  if (!clock_failed && age > kCollapseRestartMaxAgeSecs) return CollapseRestartWindow::kNone;
  if (rest == "hidden") return CollapseRestartWindow::kHidden;
  if (rest == "minimized") return CollapseRestartWindow::kMinimized;
  return CollapseRestartWindow::kNone;
}

NvidiaRenderPolicy& nvidia_render_policy() {
  static NvidiaRenderPolicy policy(RenderPolicyDeps{"/proc", app_data_dir()});
  return policy;
}

} // namespace vorn
