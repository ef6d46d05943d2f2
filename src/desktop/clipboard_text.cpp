#include "desktop/clipboard_text.h"

#include <vector>

#include <vorn/core/utf8.h>

namespace vorn {
namespace {

void strip_trailing_nuls(std::string& text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
}

} // namespace

std::string decode_clipboard_text(std::string_view bytes, bool utf8) {
  std::string text;
  if (utf8) {
    text = core::utf8_lossy(bytes);
  } else {
    for (unsigned char c : bytes) core::append_utf8(text, static_cast<char32_t>(c));
  }
  strip_trailing_nuls(text);
  return text;
}

std::string decode_clipboard_html(std::string_view bytes) {
  const bool big = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
                   static_cast<unsigned char>(bytes[1]) == 0xFF;
  const bool little = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                      static_cast<unsigned char>(bytes[1]) == 0xFE;
  if (!big && !little) return decode_clipboard_text(bytes, true);
  std::string text;
  std::vector<char16_t> units;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(big ? (a << 8 | b) : (b << 8 | a)));
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      core::append_utf8(text, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      core::append_utf8(text, 0xFFFD);
    } else {
      core::append_utf8(text, u);
    }
  }
  strip_trailing_nuls(text);
  return text;
}

} // namespace vorn
