#include "general/gpu_diagnostics.h"

namespace vorn {

GpuProcessMemory gpu_process_memory() {
  GpuProcessMemory answer;
  answer.status = kGpuProcessMemoryStatus;
  return answer;
}

GpuCapabilities detect_gpu_capabilities() {
  GpuCapabilities answer;
  answer.detectionConfidence = GpuDetectionConfidence::unsupported;
  answer.reason = kStudioWindowsOnlyReason;
  return answer;
}

std::vector<PerformanceGpuAdapter> detect_performance_gpu_adapters() { return {}; }

core::Expected<void, std::string> webview_performance_sample(std::uint64_t /*duration_ms*/) {
  return core::unexpected(std::string(kWebviewDiagnosticsWindowsOnly));
}

core::Expected<void, std::string> webview_memory_diagnostics() {
  return core::unexpected(std::string(kWebviewDiagnosticsWindowsOnly));
}

} // namespace vorn
