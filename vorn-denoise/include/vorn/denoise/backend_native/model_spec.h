#pragma once

// The model sidecar: a small JSON record that describes the network whose
// weights a weight file holds, so that the network build can check the
// tensors against it and the engine can size its buffers.
//
// Pure functions of their input: any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/core/expected.h"
#include "vorn/core/json_record.h"

namespace vorn::denoise {

inline constexpr std::uint32_t kSidecarFormat = 1;
inline constexpr std::uint64_t kMaxDeepFilterBins = 481;

struct ModelSpec {
  std::uint32_t format = 0;
  std::uint64_t lookahead_frames = 0;
  std::uint64_t state_size = 0;
  std::string name;
  std::uint64_t df_bins = 96;
  bool freq_path = false;
  bool aux_est = false;
  std::uint64_t df_low_bins = 0;
  std::uint64_t df_low_taps = 0;
};

constexpr auto json_describe(const ModelSpec*) {
  using core::json_field;
  using core::Presence;
  return core::json_record<ModelSpec>(
      "ModelSpec", core::UnknownFields::skip,
      json_field("format", &ModelSpec::format, Presence::required),
      json_field("lookahead_frames", &ModelSpec::lookahead_frames, Presence::required),
      json_field("state_size", &ModelSpec::state_size, Presence::required),
      json_field("name", &ModelSpec::name, Presence::defaulted),
      json_field("df_bins", &ModelSpec::df_bins, Presence::defaulted),
      json_field("freq_path", &ModelSpec::freq_path, Presence::defaulted),
      json_field("aux_est", &ModelSpec::aux_est, Presence::defaulted),
      json_field("df_low_bins", &ModelSpec::df_low_bins, Presence::defaulted),
      json_field("df_low_taps", &ModelSpec::df_low_taps, Presence::defaulted));
}

// Decodes the sidecar text; the error names the fault, the key where one is
// concerned, and the line and column.
[[nodiscard]] core::Expected<ModelSpec, std::string> parse_model_spec(std::string_view text);

// What the model loader accepts before it looks at the weight file: "parse
// sidecar: {error}", "unsupported sidecar format {format}" or "sidecar df_bins
// {df_bins} out of range 1..=481".
[[nodiscard]] core::Expected<ModelSpec, std::string> accept_model_spec(std::string_view text);

} // namespace vorn::denoise
