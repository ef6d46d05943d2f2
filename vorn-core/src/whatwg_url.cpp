#include "vorn/core/whatwg_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "vorn/core/utf8.h"

namespace vorn::core::whatwg {
namespace {

using Cps = std::u32string;

constexpr bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(lower(c) - 'a' + 10);
}

Cps to_code_points(std::string_view text) {
  Cps out;
  out.reserve(text.size());
  const std::string clean = utf8_lossy(text);
  std::string_view rest = clean;
  while (!rest.empty()) {
    const auto d = decode_utf8_scalar(rest);
    if (!d) {  // cannot happen after utf8_lossy; be safe
      out.push_back(0xFFFD);
      rest.remove_prefix(1);
      continue;
    }
    out.push_back(d->value);
    rest.remove_prefix(d->length);
  }
  return out;
}

std::string to_utf8(const Cps& cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[b >> 4];
  out += digits[b & 15];
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) percent_encode_byte(out, b);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) &&
        is_ascii_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool forbidden_host_cp(char32_t c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}
bool forbidden_domain_cp(char32_t c) {
  return forbidden_host_cp(c) || (c <= 0x1F) || c == '%' || c == 0x7F;
}

// IPv4 number: nothing on failure; `validation` unused (we only need results).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_ascii_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: only "too big" matters
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
    return true;
  return ipv4_number(last).has_value();
}

Expected<std::uint32_t, std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return unexpected(std::string("invalid IPv4 address"));
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return unexpected(std::string("invalid IPv4 address"));
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - nums.size(); ++i) limit *= 256;
  if (nums.back() >= limit) return unexpected(std::string("invalid IPv4 address"));
  std::uint64_t ipv4 = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    std::uint64_t f = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) f *= 256;
    ipv4 += nums[i] * f;
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

std::optional<std::array<std::uint16_t, 8>> ipv6_from(const Cps& in) {
  std::array<std::uint16_t, 8> addr{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : 0xFFFFFFFF; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int n = static_cast<int>(at(p) - '0');
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        addr[piece] = static_cast<std::uint16_t>(addr[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    addr[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return addr;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = a[i];
    do {
      h.insert(h.begin(), digits[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// UTS #46 as the URL standard asks for it: non-transitional, with the
// joiner and bidi checks, without STD3 rules (the forbidden code points are
// checked after), hyphen checks or DNS length limits. The ICU object is
// immutable once opened and safe to share between threads.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(status) ? opened : nullptr, uidna_close);
  }();
  return idna.get();
}

// What CheckHyphens=false and VerifyDnsLength=false leave unchecked.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

Expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](unsigned char c) { return c < 0x80; });
  bool punycode = false;
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
        label[3] == '-')
      punycode = true;
  }
  if (ascii && !punycode) {
    std::string out = domain;
    for (auto& c : out) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    if (out.empty()) return unexpected(std::string("empty host"));
    return out;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    return unexpected(std::string("invalid international domain name"));
  }
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                    static_cast<std::int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
    return unexpected(std::string("invalid international domain name"));
  }
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return unexpected(std::string("empty host"));
  return out;
}

Expected<std::string, std::string> parse_host(const Cps& input, bool not_special) {
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']') return unexpected(std::string("invalid IPv6 address"));
    auto addr = ipv6_from(Cps(input.begin() + 1, input.end() - 1));
    if (!addr) return unexpected(std::string("invalid IPv6 address"));
    return serialize_ipv6(*addr);
  }
  if (not_special) {
    std::string out;
    for (char32_t c : input) {
      if (forbidden_host_cp(c)) return unexpected(std::string("invalid host"));
      append_encoded(out, c, EncodeSet::c0);
    }
    return out;
  }
  const std::string domain = utf8_lossy(percent_decode(to_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (unsigned char c : *ascii)
    if (forbidden_domain_cp(c)) return unexpected(std::string("invalid host"));
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return unexpected(v4.error());
    return serialize_ipv4(*v4);
  }
  return ascii;
}

bool windows_drive_letter(const Cps& s, std::size_t i, bool normalized_only) {
  if (i + 1 >= s.size()) return false;
  if (!is_ascii_alpha(s[i])) return false;
  return s[i + 1] == ':' || (!normalized_only && s[i + 1] == '|');
}
bool starts_with_drive_letter(const Cps& s, std::size_t p) {
  if (s.size() - p < 2 || p >= s.size()) return false;
  if (!windows_drive_letter(s, p, false)) return false;
  if (s.size() - p == 2) return true;
  const char32_t c = s[p + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
bool normalized_drive(const std::string& seg) {
  return seg.size() == 2 && is_ascii_alpha(seg[0]) && seg[1] == ':';
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_drive(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

bool single_dot(const std::string& s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool double_dot(std::string s) {
  for (auto& c : s) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
  port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment
};

} // namespace

std::optional<std::uint16_t> special_default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& s : path) out += "/" + s;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

bool Url::set_scheme(std::string_view s) {
  if (is_special_scheme(s) != special()) return false;
  if (s == "file" && (!username.empty() || !password.empty() || port)) return false;
  if (scheme == "file" && host && host->empty()) return false;
  scheme = std::string(s);
  if (port && special_default_port(scheme) == port) port.reset();
  return true;
}

Expected<Url, std::string> parse(std::string_view text, const Url* base) {
  Cps input = to_code_points(text);
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // everywhere.
  std::size_t b = 0, e = input.size();
  while (b < e && input[b] <= 0x20) ++b;
  while (e > b && input[e - 1] <= 0x20) --e;
  Cps in;
  in.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') in.push_back(input[i]);

  Url url;
  State state = State::scheme_start;
  Cps buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  constexpr char32_t eof = 0xFFFFFFFF;
  auto fail = [](const char* why) { return unexpected(std::string(why)); };

  for (std::size_t p = 0; p <= in.size(); ++p) {
    const char32_t c = p < in.size() ? in[p] : eof;
    auto remaining = [&](std::size_t k) -> char32_t { return p + k < in.size() ? in[p + k] : eof; };
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;
      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining(1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.has_opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          url.scheme.clear();
          state = State::no_scheme;
          p = static_cast<std::size_t>(-1);
        }
        break;
      case State::no_scheme:
        if (!base || (base->has_opaque_path && c != '#')) return fail("relative URL without a base");
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque_path = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;
      case State::special_relative_or_authority:
        if (c == '/' && remaining(1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;
      case State::path_or_authority:
        if (c == '/') state = State::authority;
        else {
          state = State::path;
          --p;
        }
        break;
      case State::relative:
        url.scheme = base->scheme;
        if (c == '/') state = State::relative_slash;
        else if (url.special() && c == '\\') state = State::relative_slash;
        else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != eof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;
      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;
      case State::special_authority_slashes:
        if (c == '/' && remaining(1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::authority:
        if (c == '@') {
          if (at_sign_seen) {
            Cps prefix = {'%', '4', '0'};
            buffer.insert(buffer.begin(), prefix.begin(), prefix.end());
          }
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, cp, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("invalid credentials");
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !url.special());
          if (!host) return unexpected(host.error());
          url.host = *host;
          buffer.clear();
          state = State::port;
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !url.special());
          if (!host) return unexpected(host.error());
          url.host = *host;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return fail("invalid port");
            }
            if (special_default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail("invalid port");
        }
        break;
      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != eof) {
            url.query.reset();
            if (!starts_with_drive_letter(in, p)) shorten_path(url);
            else url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(in, p) && !base->path.empty() && normalized_drive(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (buffer.size() == 2 && windows_drive_letter(buffer, 0, false)) {
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return unexpected(host.error());
            url.host = *host == "localhost" ? "" : *host;
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        if (c == eof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          std::string seg = to_utf8(buffer);  // buffer already holds encoded ASCII
          const bool slash = c == '/' || (url.special() && c == '\\');
          if (double_dot(seg)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(seg) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(seg)) {
            if (url.scheme == "file" && url.path.empty() && seg.size() == 2 && is_ascii_alpha(seg[0]) &&
                seg[1] == '|')
              seg[1] = ':';
            url.path.push_back(seg);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          std::string enc;
          append_encoded(enc, c, EncodeSet::path);
          for (char ch : enc) buffer.push_back(static_cast<unsigned char>(ch));
        }
        break;
      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c == ' ' && (remaining(1) == '?' || remaining(1) == '#')) {
          // A bare space there would be cut as trailing once the query or
          // fragment went, so the address would not read back as itself.
          url.opaque_path += "%20";
        } else if (c != eof) {
          append_encoded(url.opaque_path, c, EncodeSet::c0);
        }
        break;
      case State::query:
        if (c == '#' || c == eof) {
          const EncodeSet set = url.special() ? EncodeSet::special_query : EncodeSet::query;
          for (char32_t cp : buffer) append_encoded(*url.query, cp, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::fragment:
        if (c != eof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
  }
  return url;
}

FormPairs form_urlencoded_parse(std::string_view text) {
  FormPairs out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) {
      if (amp == text.size()) break;
      continue;
    }
    const auto eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    out.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
    if (amp == text.size()) break;
  }
  return out;
}

std::string form_urlencoded_byte_serialize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c == ' ') out += '+';
    else if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else percent_encode_byte(out, c);
  }
  return out;
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencoded_byte_serialize(k);
    out += '=';
    out += form_urlencoded_byte_serialize(v);
  }
  return out;
}

std::optional<std::uint32_t> parse_ipv4_dotted(std::string_view text) {
  const auto parts = split_dots(text);
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3) return std::nullopt;
    if (p.size() > 1 && p[0] == '0') return std::nullopt;
    unsigned n = 0;
    for (char c : p) {
      if (!is_ascii_digit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return std::nullopt;
    v = v << 8 | n;
  }
  return v;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  Cps cps;
  for (unsigned char c : text) cps.push_back(c);
  return ipv6_from(cps);
}

} // namespace vorn::core::whatwg
