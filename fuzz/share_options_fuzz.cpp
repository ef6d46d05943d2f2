// The `options` a page sends with `native_screen_start`: bound from JSON text
// (object or array form) and normalised.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vorn/core/json_record.h>

#include "media/native_video/share_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = vorn::core::json_read<vorn::native_video::ShareOptions>(text);
  if (!options) return 0;
  if (auto normalised = vorn::native_video::parse_screen_source_id(options.value())) {
    (void)vorn::native_video::fit_capture_size(normalised.value().width, normalised.value().height, 1920, 1080);
  }
  return 0;
}
