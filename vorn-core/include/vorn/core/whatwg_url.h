#pragma once

// URLs of any scheme parsed and serialised the way browsers do (the WHATWG
// URL standard): special schemes (http, https, ws, wss, ftp, file) with their
// host rules, other schemes with opaque hosts or opaque paths, IPv4 in all
// its historic forms, IPv6 with compression, international domain names to
// ASCII through ICU's UTS #46 processing, and the application/x-www-form-urlencoded parser and
// serialiser that query strings and search forms use.
//
// Where callers only need absolute http(s) addresses, url.h stays the smaller
// choice; this one is for text that a user typed or a page supplied.
//
// Thread-safety: pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/core/expected.h"

namespace vorn::core::whatwg {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent for none or the scheme's default
  // Either an opaque path (for "mailto:x", "javascript:…") or segments.
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  [[nodiscard]] bool special() const;
  [[nodiscard]] std::string href() const;
  [[nodiscard]] std::string pathname() const;
  // The host without brackets stripped: "[::1]", "example.com", "" for none.
  [[nodiscard]] std::string hostname() const { return host.value_or(""); }
  // Replaces the scheme by another of the same kind (special or not), as the
  // protocol setter does; false when the switch is not allowed.
  bool set_scheme(std::string_view scheme);
  [[nodiscard]] bool operator==(const Url&) const = default;
};

// The default port of a special scheme, none for others (and for file).
[[nodiscard]] std::optional<std::uint16_t> special_default_port(std::string_view scheme);

// Parses `input` (UTF-8), against `base` when given. The error names why.
[[nodiscard]] Expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&", skips empty pieces, splits each at its first "=", turns "+"
// into a space and decodes percent escapes (invalid UTF-8 becomes U+FFFD).
[[nodiscard]] FormPairs form_urlencoded_parse(std::string_view text);
// Letters, digits, "*", "-", "." and "_" stay, a space becomes "+", every
// other byte "%XX" with upper-case digits.
[[nodiscard]] std::string form_urlencoded_byte_serialize(std::string_view bytes);
[[nodiscard]] std::string form_urlencoded_serialize(const FormPairs& pairs);

// Host tests shared by callers that classify addresses.
[[nodiscard]] std::optional<std::uint32_t> parse_ipv4_dotted(std::string_view text);  // plain a.b.c.d only
[[nodiscard]] std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);

} // namespace vorn::core::whatwg
