#include "desktop/file_url.h"

#include <vector>

#include <glib.h>

namespace vorn {

namespace {

// Whether `text` is `lower` (lowercase ASCII) in any case.
bool is_ascii_nocase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && g_ascii_strncasecmp(text.data(), lower.data(), lower.size()) == 0;
}

// Percent-decodes a path; none for an encoded "/" or any NUL, raw or encoded:
// the path is handed to the system as a C string, which would end at the NUL
// and name another file than the one shown.
std::optional<std::string> percent_decode_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && g_ascii_isxdigit(text[i + 1]) && g_ascii_isxdigit(text[i + 2])) {
      const char c = static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2]));
      if (c == '/' || c == '\0') return std::nullopt;
      out.push_back(c);
      i += 2;
    } else if (text[i] == '\0') {
      return std::nullopt;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_dot_segment(std::string_view s, bool two) {
  auto dots = [](std::string_view x) -> int {
    int n = 0;
    while (!x.empty()) {
      if (x.starts_with(".")) {
        x.remove_prefix(1);
      } else if (x.size() >= 3 && x[0] == '%' && x[1] == '2' && (x[2] == 'e' || x[2] == 'E')) {
        x.remove_prefix(3);
      } else {
        return -1;
      }
      ++n;
    }
    return n;
  };
  return dots(s) == (two ? 2 : 1);
}

} // namespace

std::optional<std::string> file_url_to_path(std::string_view url) {
  if (url.size() < 5 || !is_ascii_nocase(url.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !is_ascii_nocase(host, "localhost")) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (!rest.starts_with("/")) return std::nullopt;
  // Dot segments, as the URL parser resolves them, then percent-decoding.
  std::vector<std::string_view> segments;
  std::size_t start = 1;
  while (true) {
    const auto slash = rest.find('/', start);
    const std::string_view segment = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const bool last = slash == std::string_view::npos;
    if (is_dot_segment(segment, true)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_dot_segment(segment, false)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string joined;
  for (const auto& segment : segments) {
    joined += '/';
    joined += segment;
  }
  if (joined.empty()) joined = "/";
  return percent_decode_path(joined);
}

} // namespace vorn
