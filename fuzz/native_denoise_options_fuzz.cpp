// The native denoise arguments a page sends: the start options with their
// nested `vexilor`/`neural` parameter records and `voiceFx` request, the
// voice effect request on its own, and a parameter record read from text.
// The input is JSON text; what does not parse is still read as a record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "denoise/native_denoise/start_options.h"
#include "denoise/native_denoise/voice_fx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::read_denoise_params_text(text);
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  (void)vorn::bind_start_options(value);
  if (auto request = vorn::read_voice_fx_request(value)) (void)vorn::resolve_voice_fx(*request);
  return 0;
}
