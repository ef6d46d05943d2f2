// Clipboard HTML as another program offers it: UTF-8, or UTF-16 of either
// byte order after its byte-order mark. Whatever comes, the decoded text is
// valid UTF-8 with no trailing NUL; and the input read as code points (the
// first byte picks the order) written as UTF-16 with a mark decodes back to
// exactly those code points, a lone (low) surrogate as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <vorn/core/utf8.h>

#include "desktop/clipboard_text.h"

namespace {

void put16(std::string& out, char16_t unit, bool big) {
  const auto high = static_cast<char>(unit >> 8);
  const auto low = static_cast<char>(unit & 0xff);
  out += big ? high : low;
  out += big ? low : high;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string decoded = vorn::decode_clipboard_html(bytes);
  if (vorn::core::utf8_lossy(decoded) != decoded) std::abort();
  if (!decoded.empty() && decoded.back() == '\0') std::abort();
  if (size < 1) return 0;

  // Code points of 21 bits from each 3 bytes, written as UTF-16 with a mark.
  const bool big = (data[0] & 1) != 0;
  std::string utf16 = big ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
  std::string expected;
  for (std::size_t i = 1; i + 2 < size; i += 3) {
    char32_t c = (static_cast<char32_t>(data[i]) << 16 | static_cast<char32_t>(data[i + 1]) << 8 | data[i + 2]) % 0x110000;
    if (c == 0) c = 1;  // trailing NULs are dropped by design
    // A high surrogate alone could pair with what follows: none is written
    // alone; a low one alone is, and reads as U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF) c ^= 0x800;
    if (c >= 0x10000) {
      put16(utf16, static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)), big);
      put16(utf16, static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), big);
    } else {
      put16(utf16, static_cast<char16_t>(c), big);
    }
    vorn::core::append_utf8(expected, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
  }
  if (vorn::decode_clipboard_html(utf16) != expected) std::abort();
  return 0;
}
