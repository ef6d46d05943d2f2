#include <cctype>

#include "vorn/asset_pack/pack.h"

namespace vorn::asset_pack {

namespace {

[[nodiscard]] bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

[[nodiscard]] std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view word) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (starts_with_nocase(text, i, word)) return i;
  }
  return std::string_view::npos;
}

// The index just past the '>' that closes the tag opened at `at`, honouring
// quoted attribute values; npos when the tag never closes.
[[nodiscard]] std::size_t end_of_tag(std::string_view html, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

[[nodiscard]] bool is_tag_name_end(std::string_view html, std::size_t at) {
  if (at >= html.size()) return true;
  const char c = html[at];
  return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c));
}

} // namespace

std::vector<std::string> inline_scripts_of(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.compare(lt, 4, "<!--") == 0) {
      const std::size_t close = html.find("-->", lt + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    if (!starts_with_nocase(html, lt, "<script") || !is_tag_name_end(html, lt + 7)) {
      i = lt + 1;
      continue;
    }
    const std::size_t body = end_of_tag(html, lt);
    if (body == std::string_view::npos) break;
    const std::size_t close = find_nocase(html, body, "</script");
    const std::size_t body_end = close == std::string_view::npos ? html.size() : close;
    if (body_end > body) scripts.emplace_back(html.substr(body, body_end - body));
    if (close == std::string_view::npos) break;
    i = close + 8;
  }
  return scripts;
}

} // namespace vorn::asset_pack
