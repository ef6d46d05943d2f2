#pragma once

// The native denoise start request: its 21 keyed arguments bound in order
// and normalised. This platform offers no native denoise, so a request that
// passes the checks is answered with kWindowsOnlyText; the record exists so
// that the checks and the normalisation are the ones a native engine would get.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "denoise/native_denoise/voice_fx.h"
#include "general/mic_diagnostics.h"
#include "vorn/core/expected.h"
#include "vorn/denoise/engine.h"

namespace vorn {

inline constexpr std::string_view kStartNativeDenoise = "start_native_denoise";
inline constexpr std::string_view kWindowsOnlyText = "Native denoise is only available on Windows.";
inline constexpr std::string_view kInvalidBufferRequestIdText = "Invalid native voice buffer request ID";
inline constexpr std::uint32_t kMaxAecInitialDelayMs = 500;
inline constexpr std::size_t kMaxBufferRequestIdBytes = 128;

struct NativeDenoiseStartOptions {
  std::optional<std::string> device_id_hint;
  std::optional<std::string> device_label_hint;
  std::optional<std::string> device_endpoint_id_hint;
  std::optional<std::string> output_device_label_hint;
  std::uint32_t sample_rate = 0;
  std::optional<bool> hybrid;
  DenoiseEngineChoice engine = DenoiseEngineChoice::none;
  bool echo_cancel_native = false;
  bool ns_wanted = false;
  bool browser_ns_active = true;
  bool browser_aec_active = false;
  std::optional<std::uint32_t> aec_initial_delay_ms;  // at most 500
  bool leveler = false;
  bool diag_tap = false;
  denoise::DenoiseParams params;
  std::optional<ResolvedVoiceFx> voice_fx;
  std::optional<std::string> buffer_request_id;  // 1 to 128 bytes
};

// Reads a `DenoiseParams` argument (object with defaults, or an array of up
// to four values); the error is the JSON reader's reason.
[[nodiscard]] core::Expected<denoise::DenoiseParams, std::string> read_denoise_params(const nlohmann::json& value);

// The same from JSON text, where a repeated key can still be seen and is refused.
[[nodiscard]] core::Expected<denoise::DenoiseParams, std::string> read_denoise_params_text(std::string_view text);

// Binds the keyed arguments of a start from the invoke's payload in their
// declared order; the first that fails is the bridge's argument error
// (naming the key and the command). Then checks the buffer request id and
// normalises the rest.
[[nodiscard]] core::Expected<NativeDenoiseStartOptions, std::string> bind_start_options(
    const nlohmann::json& payload);

} // namespace vorn
