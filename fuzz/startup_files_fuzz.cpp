// The files read at start-up before the interface exists: the start-up
// preferences, the saved window frame and the previous run's session marker.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/startup_prefs.h"
#include "app/window_frame.h"
#include "records/session_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::parse_startup_prefs(text);
  (void)vorn::parse_window_frame(text);
  (void)vorn::parse_session_marker(text);
  return 0;
}
