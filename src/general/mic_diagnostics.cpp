#include "general/mic_diagnostics.h"

namespace vorn {

std::optional<MicDiagnostics> mic_endpoint_diagnostics(std::uint32_t /*window_ms*/) { return std::nullopt; }

DenoiseEngineChoice parse_denoise_engine(std::optional<std::string_view> name) {
  if (!name || name->empty()) return DenoiseEngineChoice::none;
  std::string lowered(*name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "maxine") return DenoiseEngineChoice::maxine;
  if (lowered == "vexilor" || lowered == "neural") return DenoiseEngineChoice::neural;
  return DenoiseEngineChoice::none;
}

} // namespace vorn
