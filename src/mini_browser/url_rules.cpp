#include "mini_browser/url_rules.h"

#include <algorithm>

#include "vorn/core/whatwg_url.h"

namespace vorn::mini_browser {
namespace {

namespace whatwg = core::whatwg;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space (UTF-8) from both ends.
std::string_view trim_unicode(std::string_view s) {
  auto lead_len = [](std::string_view t) -> std::size_t {
    const auto c = static_cast<unsigned char>(t[0]);
    if (c < 0x80) return is_unicode_space(c) ? 1 : 0;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
    if (t.size() >= 3 && (c == 0xE1 || c == 0xE2 || c == 0xE3)) {
      const char32_t cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(t[1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(t[2]) & 0x3F);
      return is_unicode_space(cp) ? 3 : 0;
    }
    return 0;
  };
  while (!s.empty()) {
    const auto n = lead_len(s);
    if (!n) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!is_unicode_space(c)) break;
      s.remove_suffix(1);
      continue;
    }
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto tail = s.substr(start);
    if (lead_len(tail) != tail.size()) break;
    s.remove_suffix(tail.size());
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view strip_brackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return h;
}

std::string_view trim_ascii_ws(std::string_view s) {
  while (!s.empty() && is_unicode_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_unicode_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool tracking_key(std::string_view key) {
  return std::find(kTrackingKeys.begin(), kTrackingKeys.end(), key) != kTrackingKeys.end();
}

// The common checks of a candidate address.
core::Expected<std::string, std::string> check_candidate(const std::string& candidate) {
  auto parsed = whatwg::parse(candidate);
  if (!parsed) return core::unexpected(parsed.error());
  auto url = std::move(parsed).value();
  if (url.scheme != "https" && url.scheme != "http")
    return core::unexpected(std::string("Only http and https URLs are allowed"));
  if (!url.host || url.host->empty()) return core::unexpected(std::string("URL must include a host"));
  if (!is_allowed_host(*url.host)) return core::unexpected(std::string("URL host is not allowed"));
  if (url.scheme == "http" && !is_local_host(*url.host) && !url.set_scheme("https"))
    return core::unexpected(std::string("failed to upgrade URL to https"));
  return url.href();
}

std::string rest_after(std::string_view t0, std::size_t prefix) {
  return std::string(trim_unicode(t0.substr(std::min(prefix, t0.size()))));
}

} // namespace

bool is_local_host(std::string_view host) {
  const auto h = ascii_lower(strip_brackets(trim_ascii_ws(host)));
  if (h.empty()) return false;
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (const auto v4 = whatwg::parse_ipv4_dotted(h)) {
    const unsigned a = *v4 >> 24, b = (*v4 >> 16) & 255;
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  }
  if (const auto v6 = whatwg::parse_ipv6(h)) {
    const std::array<std::uint16_t, 8> loopback = {0, 0, 0, 0, 0, 0, 0, 1};
    return *v6 == loopback;
  }
  return false;
}

bool is_allowed_host(std::string_view host) {
  auto trimmed = trim_ascii_ws(host);
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']')
    trimmed = trimmed.substr(1, trimmed.size() - 2);
  const auto h = ascii_lower(trimmed);
  if (h.empty()) return false;
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (whatwg::parse_ipv4_dotted(h) || whatwg::parse_ipv6(h)) return true;
  return h.find('.') != std::string::npos && h.front() != '.' && h.back() != '.';
}

std::string strip_tracking_params(std::string_view text) {
  auto parsed = whatwg::parse(text);
  if (!parsed || !parsed.value().query) return std::string(text);
  auto url = std::move(parsed).value();
  const auto pairs = whatwg::form_urlencoded_parse(*url.query);
  whatwg::FormPairs kept;
  for (const auto& p : pairs)
    if (!tracking_key(p.first)) kept.push_back(p);
  if (kept.size() == pairs.size()) return std::string(text);
  if (kept.empty()) url.query.reset();
  else url.query = whatwg::form_urlencoded_serialize(kept);
  return url.href();
}

std::optional<std::string> clean_navigation_url(std::string_view text) {
  if (text == "about:blank") return std::string(text);
  auto parsed = whatwg::parse(strip_tracking_params(text));
  if (!parsed) return std::nullopt;
  auto url = std::move(parsed).value();
  if ((url.scheme != "https" && url.scheme != "http") || !url.host || url.host->empty()) return std::nullopt;
  if (!is_allowed_host(*url.host)) return std::nullopt;
  if (url.scheme == "http" && !is_local_host(*url.host) && !url.set_scheme("https")) return std::nullopt;
  return url.href();
}

core::Expected<std::string, std::string> mini_browser_resolve_url(std::string_view typed) {
  const auto t0 = trim_unicode(typed);
  if (t0.empty()) return core::unexpected(std::string("Enter a URL or search term"));
  const auto lower = ascii_lower(t0);
  for (std::string_view refused : {"javascript:", "file:", "data:", "blob:"})
    if (lower.starts_with(refused)) return core::unexpected(std::string("That URL scheme is not allowed"));
  // Schemes are case-insensitive: "HTTPS://H" is an address like "https://H".
  if (lower.starts_with("http://") || lower.starts_with("https://"))
    return check_candidate(strip_tracking_params(t0));
  const bool has_space = t0.find(' ') != std::string_view::npos;
  if (!has_space) {
    auto host = t0.substr(0, t0.find_first_of("/?#"));
    host = host.substr(0, host.find(':'));
    if (is_local_host(host)) return check_candidate("http://" + std::string(t0));
  }
  if (!has_space && t0.find('.') != std::string_view::npos)
    return check_candidate(strip_tracking_params("https://" + std::string(t0)));

  auto search = [](std::string_view base, std::string_view text, std::string_view tail = {}) {
    return check_candidate(std::string(base) + whatwg::form_urlencoded_byte_serialize(text) + std::string(tail));
  };
  if (lower == "x" || lower == "tw") return check_candidate("https://x.com");
  if (lower == "yt") return check_candidate("https://www.youtube.com");
  if (lower == "gh") return check_candidate("https://github.com");
  if (lower.starts_with("yt ")) {
    if (auto rest = rest_after(t0, 3); !rest.empty()) return search("https://www.youtube.com/results?search_query=", rest);
  }
  if (lower.starts_with("gh ")) {
    if (auto rest = rest_after(t0, 3); !rest.empty()) {
      if (rest.find(' ') == std::string::npos && rest.find('/') != std::string::npos) {
        const auto first = rest.find_first_not_of('/');
        return check_candidate("https://github.com/" + (first == std::string::npos ? std::string() : rest.substr(first)));
      }
      return search("https://github.com/search?q=", rest, "&type=repositories");
    }
  }
  if (lower.starts_with("r/")) {
    auto rest = rest_after(t0, 2);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (!rest.empty() && rest.find(' ') == std::string::npos && rest.find('/') == std::string::npos)
      return check_candidate("https://www.reddit.com/r/" + rest);
  }
  if (lower.starts_with("d ")) {
    if (auto rest = rest_after(t0, 2); !rest.empty()) return search("https://duckduckgo.com/?q=", rest);
  }
  if (lower.starts_with("g ")) {
    if (auto rest = rest_after(t0, 2); !rest.empty()) return search("https://www.google.com/search?q=", rest);
  }
  if (lower.size() > 2 && lower.starts_with("tw ")) {
    if (auto rest = rest_after(t0, 3); !rest.empty())
      return search("https://x.com/search?q=", rest, "&src=typed_query&f=live");
  }
  return search("https://duckduckgo.com/?q=", t0);
}

} // namespace vorn::mini_browser
