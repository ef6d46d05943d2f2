#pragma once

// Graphics adapter and web engine diagnostics for the interface: per-process
// GPU memory, GPU capabilities for the studio features, the performance GPU
// adapters, a webview performance sample and a webview memory report.
//
// The measurements behind them exist only for another platform's web engine
// and adapter interfaces. On Linux each answer is fixed: the full answer's
// shape with empty values, or a fixed error text. Nothing here reads a device,
// file, variable or the web engine; pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

namespace vorn {

inline constexpr const char* kWebviewDiagnosticsWindowsOnly = "WebView2 diagnostics are available on Windows only";
inline constexpr const char* kGpuProcessMemoryStatus = "not-windows";
inline constexpr const char* kStudioWindowsOnlyReason = "Studio mode is Windows-only";

struct GpuEngineUsage {
  std::string engine;
  double utilization_pct = 0;
};

struct GpuProcessRow {
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t local_mb = 0;
  std::uint64_t non_local_mb = 0;
  double busiest_engine_pct = 0;
  std::vector<GpuEngineUsage> engines;
};

struct GpuProcessMemory {
  std::string status;
  std::uint64_t instances_found = 0;
  std::uint64_t tree_size = 0;
  std::uint64_t engine_instances_found = 0;
  std::vector<std::uint32_t> sample_pids;
  std::vector<GpuProcessRow> rows;
};

enum class GpuArch { turing, ampere, ada, blackwell };
enum class GpuDetectionConfidence { nvml, dxgi_probable, unsupported };

struct GpuCapabilities {
  std::uint32_t vendor = 0;
  std::string adapterName;
  bool supportsMaxinePrefilter = false;
  std::optional<GpuArch> arch;
  GpuDetectionConfidence detectionConfidence = GpuDetectionConfidence::unsupported;
  std::optional<std::string> reason;
  std::optional<std::string> driverVersion;
};

struct PerformanceGpuAdapter {
  std::string name;
  std::uint32_t vendor = 0;
  std::uint64_t dedicatedVideoMemoryMb = 0;
  std::uint64_t sharedSystemMemoryMb = 0;
  bool software = false;
};

// ---- command bodies (Linux answers) ----

// `gpu_process_memory`: status "not-windows", zero counters, empty lists.
[[nodiscard]] GpuProcessMemory gpu_process_memory();
// `detect_gpu_capabilities`: nothing detected, with the Windows-only reason.
[[nodiscard]] GpuCapabilities detect_gpu_capabilities();
// `detect_performance_gpu_adapters`: an empty list; never fails.
[[nodiscard]] std::vector<PerformanceGpuAdapter> detect_performance_gpu_adapters();
// `webview_performance_sample` (after `durationMs` is bound): the Windows-only
// error at once, without waiting for the duration.
[[nodiscard]] core::Expected<void, std::string> webview_performance_sample(std::uint64_t duration_ms);
// `webview_memory_diagnostics`: the Windows-only error.
[[nodiscard]] core::Expected<void, std::string> webview_memory_diagnostics();

constexpr auto json_describe(const GpuEngineUsage*) {
  using core::json_field;
  using R = GpuEngineUsage;
  return core::json_record<R>("GpuEngineUsage", core::UnknownFields::skip, json_field("engine", &R::engine),
                              json_field("utilization_pct", &R::utilization_pct));
}

constexpr auto json_describe(const GpuProcessRow*) {
  using core::json_field;
  using R = GpuProcessRow;
  return core::json_record<R>("GpuProcessRow", core::UnknownFields::skip, json_field("pid", &R::pid),
                              json_field("name", &R::name), json_field("local_mb", &R::local_mb),
                              json_field("non_local_mb", &R::non_local_mb),
                              json_field("busiest_engine_pct", &R::busiest_engine_pct),
                              json_field("engines", &R::engines));
}

constexpr auto json_describe(const GpuProcessMemory*) {
  using core::json_field;
  using R = GpuProcessMemory;
  return core::json_record<R>("GpuProcessMemory", core::UnknownFields::skip, json_field("status", &R::status),
                              json_field("instances_found", &R::instances_found),
                              json_field("tree_size", &R::tree_size),
                              json_field("engine_instances_found", &R::engine_instances_found),
                              json_field("sample_pids", &R::sample_pids), json_field("rows", &R::rows));
}

constexpr auto json_describe(const GpuArch*) {
  return core::json_enum<GpuArch>("GpuArch", core::json_variant("turing", GpuArch::turing),
                                  core::json_variant("ampere", GpuArch::ampere),
                                  core::json_variant("ada", GpuArch::ada),
                                  core::json_variant("blackwell", GpuArch::blackwell));
}

constexpr auto json_describe(const GpuDetectionConfidence*) {
  return core::json_enum<GpuDetectionConfidence>(
      "GpuDetectionConfidence", core::json_variant("nvml", GpuDetectionConfidence::nvml),
      core::json_variant("dxgiprobable", GpuDetectionConfidence::dxgi_probable),
      core::json_variant("unsupported", GpuDetectionConfidence::unsupported));
}

constexpr auto json_describe(const GpuCapabilities*) {
  using core::json_field;
  using R = GpuCapabilities;
  return core::json_record<R>("GpuCapabilities", core::UnknownFields::skip, json_field("vendor", &R::vendor),
                              json_field("adapterName", &R::adapterName),
                              json_field("supportsMaxinePrefilter", &R::supportsMaxinePrefilter),
                              json_field("arch", &R::arch),
                              json_field("detectionConfidence", &R::detectionConfidence),
                              json_field("reason", &R::reason), json_field("driverVersion", &R::driverVersion));
}

constexpr auto json_describe(const PerformanceGpuAdapter*) {
  using core::json_field;
  using R = PerformanceGpuAdapter;
  return core::json_record<R>("PerformanceGpuAdapter", core::UnknownFields::skip, json_field("name", &R::name),
                              json_field("vendor", &R::vendor),
                              json_field("dedicatedVideoMemoryMb", &R::dedicatedVideoMemoryMb),
                              json_field("sharedSystemMemoryMb", &R::sharedSystemMemoryMb),
                              json_field("software", &R::software));
}

} // namespace vorn
