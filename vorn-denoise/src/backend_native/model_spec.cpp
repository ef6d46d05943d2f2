#include "vorn/denoise/backend_native/model_spec.h"

namespace vorn::denoise {

core::Expected<ModelSpec, std::string> parse_model_spec(std::string_view text) {
  auto spec = core::json_read<ModelSpec>(text);
  if (!spec) return core::unexpected(spec.error().text());
  return std::move(spec).value();
}

core::Expected<ModelSpec, std::string> accept_model_spec(std::string_view text) {
  auto spec = parse_model_spec(text);
  if (!spec) return core::unexpected("parse sidecar: " + spec.error());
  if (spec->format != kSidecarFormat) {
    return core::unexpected("unsupported sidecar format " + std::to_string(spec->format));
  }
  if (spec->df_bins < 1 || spec->df_bins > kMaxDeepFilterBins) {
    return core::unexpected("sidecar df_bins " + std::to_string(spec->df_bins) +
                            " out of range 1..=" + std::to_string(kMaxDeepFilterBins));
  }
  return std::move(spec).value();
}

} // namespace vorn::denoise
