#include "vorn/core/text.h"

#include <algorithm>
#include <cstdint>

#include "vorn/core/utf8.h"

namespace vorn::core {
namespace {

struct Scalar {
  char32_t value = 0;
  // Bytes taken: the valid sequence's length, or 1 for an invalid byte.
  std::size_t length = 1;
  bool valid = false;
};

Scalar scalar_at(std::string_view text, std::size_t pos) {
  const auto decoded = decode_utf8_scalar(text.substr(pos));
  if (!decoded) return Scalar{};
  return Scalar{decoded->value, decoded->length, true};
}

bool is_space_at(const Scalar& s) { return s.valid && is_unicode_white_space(s.value); }

// C0, DEL or C1.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

template <typename IsSpace>
std::vector<std::string_view> split_runs(std::string_view text, IsSpace is_space) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [space, length] = is_space(pos);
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

} // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_ascii_start(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_ascii_end(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_ascii(std::string_view text) { return trim_ascii_end(trim_ascii_start(text)); }

std::string_view trim_unicode(std::string_view text) {
  // An ASCII byte is always a scalar of its own, so ends that are ASCII and
  // not white space settle the answer without decoding the middle.
  const auto settled_end = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && !is_unicode_white_space(static_cast<char32_t>(c));
  };
  if (!text.empty() && settled_end(text.front()) && settled_end(text.back())) return text;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Scalar s = scalar_at(text, pos);
    if (!is_space_at(s)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + s.length;
    }
    pos += s.length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::string_view trim_unicode_start(std::string_view text) {
  while (!text.empty()) {
    const Scalar s = scalar_at(text, 0);
    if (!is_space_at(s)) break;
    text.remove_prefix(s.length);
  }
  return text;
}

std::vector<std::string_view> split_ascii_white_space(std::string_view text) {
  return split_runs(text, [&](std::size_t pos) {
    return std::pair<bool, std::size_t>{is_ascii_white_space(text[pos]), 1};
  });
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  return split_runs(text, [&](std::size_t pos) {
    const Scalar s = scalar_at(text, pos);
    return std::pair<bool, std::size_t>{is_space_at(s), s.length};
  });
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += scalar_at(text, pos).length;
  return count;
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Scalar s = scalar_at(text, pos);
    if (!s.valid) return false;
    if (is_control(s.value)) return true;
    pos += s.length;
  }
  return false;
}

std::string escape_control_characters(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // An invalid byte is kept as it is and takes only itself: the bytes after
    // it are judged on their own, so a line break never hides behind one.
    const Scalar s = scalar_at(text, pos);
    if (s.valid && s.value == '\n') {
      out += "\\n";
    } else if (s.valid && s.value == '\r') {
      out += "\\r";
    } else if (s.valid && s.value == '\t') {
      out += "\\t";
    } else if (s.valid && is_control(s.value)) {
      out += "\\u{";
      if (s.value >= 0x10) out.push_back(kHex[s.value >> 4]);
      out.push_back(kHex[s.value & 0xF]);
      out.push_back('}');
    } else {
      out.append(text.substr(pos, s.length));
    }
    pos += s.length;
  }
  return out;
}

} // namespace vorn::core
