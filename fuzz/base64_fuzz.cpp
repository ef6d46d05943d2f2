// Base64 text from pages, tor and signature files: whatever the standard
// decoder accepts is the one text of its bytes, so encoding gives it back; the
// URL decoder's bytes encode to a text it reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn/core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = vorn::core::base64_decode(text)) {
    if (vorn::core::base64_encode(*bytes) != text) std::abort();
  }
  if (const auto bytes = vorn::core::base64url_decode(text)) {
    if (vorn::core::base64url_decode(vorn::core::base64url_encode(*bytes)) != *bytes) std::abort();
  }
  return 0;
}
