#include "vorn/tor_directory/input_text.h"

#include <cstdint>

namespace vorn::tor_directory {

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return Utf8Error{i, 1};
    }
    // The first continuation byte has the narrowed range, the rest the full one.
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const std::uint8_t cc = s[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80;
      const std::uint8_t max = k == 1 ? hi : 0xbf;
      if (cc < min || cc > max) return Utf8Error{i, k};
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::string_view InputText::raw() const {
  if (const auto* text = std::get_if<Text>(&form_)) return text->text;
  return std::get<Bytes>(form_).bytes;
}

core::Expected<std::string_view, Utf8Error> input_text_from_bytes(const InputText& input) {
  const std::string_view bytes = input.raw();
  if (std::holds_alternative<InputText::Text>(input.form_) || input.checked_) return bytes;
  if (auto error = validate_utf8(bytes)) return core::unexpected(*error);
  input.checked_ = true;
  return bytes;
}

} // namespace vorn::tor_directory
