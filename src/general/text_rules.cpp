#include "general/text_rules.h"

#include <optional>

#include <glib.h>

#include "vorn/core/utf8.h"

namespace vorn::unicode {
namespace {

struct Decoded {
  char32_t scalar = 0;
  std::size_t length = 0;
};

// One strictly valid UTF-8 scalar at `pos` (no overlong forms, surrogates or
// values past U+10FFFF); absent when the bytes there are not one. NUL is a
// valid scalar here, unlike in GLib's validator.
std::optional<Decoded> decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{value, length};
}

using core::append_utf8;

} // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    std::size_t length = d ? d->length : 1;
    if (!d || !is_unicode_white_space(d->scalar)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + length;
    }
    pos += length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::string to_lower_unicode(std::string_view text) {
  // GLib stops at NUL, so each NUL-free run is lowered on its own.
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t nul = text.find('\0', start);
    std::string_view run = text.substr(start, nul == std::string_view::npos ? text.size() - start : nul - start);
    if (!run.empty()) {
      gchar* lowered = g_utf8_strdown(run.data(), static_cast<gssize>(run.size()));
      out += lowered;
      g_free(lowered);
    }
    if (nul == std::string_view::npos) break;
    out += '\0';
    start = nul + 1;
  }
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    auto d = decode_at(text, pos);
    pos += d ? d->length : 1;
  }
  return count;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto d = decode_at(bytes, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (auto d = decode_at(bytes, pos)) {
      out.append(bytes.substr(pos, d->length));
      pos += d->length;
    } else {
      append_utf8(out, 0xFFFD);
      ++pos;
    }
  }
  return out;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    std::size_t length = d ? d->length : 1;
    bool space = d && is_unicode_white_space(d->scalar);
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    if (!d) return false;
    if (d->scalar <= 0x1F || (d->scalar >= 0x7F && d->scalar <= 0x9F)) return true;
    pos += d->length;
  }
  return false;
}

} // namespace vorn::unicode
