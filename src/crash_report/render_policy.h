#pragma once

// The web engine's rendering mode on machines with the NVIDIA proprietary
// driver. Before the engine loads, environment variables choose GPU rendering
// with shared-memory frames or CPU rendering, from what earlier launches left
// in two markers: `.vorn-nvidia-gpu-pending` (a GPU launch that has not yet
// loaded the app) and `.vorn-nvidia-cpu-fallback` (the driver whose GPU launch
// failed). Also reads the one-shot `.vorn-collapse-restart-window` marker.
//
// `apply_webkit_render_env` runs on the main thread before any other thread
// exists; `apply_nvidia_gpu_policy` once in setup on the main thread;
// `note_gpu_render_failure` from any thread (only the first call acts).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "records/breadcrumbs.h"

namespace vorn {

inline constexpr const char* kNvidiaGpuPendingFileName = ".vorn-nvidia-gpu-pending";
inline constexpr const char* kNvidiaCpuFallbackFileName = ".vorn-nvidia-cpu-fallback";
inline constexpr const char* kCollapseRestartFileName = ".vorn-collapse-restart-window";
inline constexpr std::uint32_t kMinGpuDriverMajor = 590;
inline constexpr std::chrono::seconds kGpuFailureWindow{600};
inline constexpr std::uint64_t kCollapseRestartMaxAgeSecs = 60;

enum class NvidiaRenderMode : std::uint8_t {
  kNone = 0,
  kGpuForced = 1,
  kGpuLaunchFailed = 2,
  kCpuFallback = 3,
  kDriverTooOld = 4,
};

enum class CollapseRestartWindow { kNone, kMinimized, kHidden };

// The environment the policy reads and changes.
class RenderEnvironment {
 public:
  virtual ~RenderEnvironment() = default;
  // Absent when unset or not valid Unicode.
  [[nodiscard]] virtual std::optional<std::string> get(const std::string& name) const = 0;
  [[nodiscard]] virtual bool is_set(const std::string& name) const = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
  virtual void unset(const std::string& name) = 0;
};

// The process environment (setenv/unsetenv); only safe before other threads start.
class ProcessRenderEnvironment final : public RenderEnvironment {
 public:
  [[nodiscard]] std::optional<std::string> get(const std::string& name) const override;
  [[nodiscard]] bool is_set(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
  void unset(const std::string& name) override;
};

// The driver version on the first "NVRM version:" line of the driver's
// version text, such as "580.95.05".
[[nodiscard]] std::optional<std::string> parse_nvidia_driver_version(std::string_view version_text);

// The GStreamer rank value that makes the NVIDIA decoders unusable, after
// the existing value's entries.
[[nodiscard]] std::string nvidia_decoder_rank_value(std::string_view existing);

struct RenderPolicyDeps {
  std::filesystem::path proc_root = "/proc";
  std::optional<std::filesystem::path> data_dir;
  UnixClock clock = system_unix_seconds;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
};

class NvidiaRenderPolicy {
 public:
  explicit NvidiaRenderPolicy(RenderPolicyDeps deps);

  void apply_webkit_render_env(RenderEnvironment& env);
  void apply_nvidia_gpu_policy();
  void note_gpu_render_failure(std::string_view reason);
  void write_cpu_fallback_marker();
  [[nodiscard]] CollapseRestartWindow collapse_restart_window();

  [[nodiscard]] NvidiaRenderMode mode() const { return mode_.load(); }
  // "driver <version>", or the application version without a driver.
  [[nodiscard]] std::string nvidia_driver_key();
  // Read once from the driver's version file and kept.
  [[nodiscard]] const std::optional<std::string>& probe_nvidia_driver();

 private:
  RenderPolicyDeps deps_;
  BreadcrumbLog breadcrumbs_;
  std::atomic<NvidiaRenderMode> mode_{NvidiaRenderMode::kNone};
  std::optional<std::chrono::steady_clock::time_point> decided_at_;
  std::atomic<bool> failure_noted_{false};
  bool driver_probed_ = false;
  std::optional<std::string> driver_;
};

// The process-wide policy over "/proc" and `app_data_dir`.
[[nodiscard]] NvidiaRenderPolicy& nvidia_render_policy();

} // namespace vorn
