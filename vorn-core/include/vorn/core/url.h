#pragma once

// Absolute http and https URLs parsed and written after the WHATWG URL
// standard, for the addresses the host fetches from or compares: the scheme
// and the host are lowered, the default port is dropped, "." and ".."
// segments are resolved, backslashes count as slashes, and the code points the
// standard escapes in each component are percent-encoded. Two URLs that a
// browser treats as the same address serialize to the same text.
//
// Limits of this parser, each refused rather than guessed: schemes other than
// http and https, hosts with non-ASCII text (no IDNA mapping here), and
// invalid IPv4 or IPv6 addresses.
//
// Thread-safety: pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::optional<std::string> password;  // absent when none (an empty one is dropped too)
  std::string host;                     // lowered; IPv6 in brackets
  std::optional<std::uint16_t> port;    // absent for the scheme's default
  std::string path;                     // always begins with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The serialized text ("href").
  [[nodiscard]] std::string text() const;
  // The port in force: the written one or the scheme's default.
  [[nodiscard]] std::uint16_t effective_port() const;
  [[nodiscard]] bool same_origin(const Url& other) const;
  [[nodiscard]] bool operator==(const Url&) const = default;
};

// The scheme's default port, or none for a scheme this module does not know.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// Nothing when the text is not an absolute http(s) URL by the rules above.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

// Resolves a relative reference (or an absolute URL) against a base, as a
// browser resolves a link: "chain/" against "https://h/a/b.json?q" gives
// "https://h/a/chain/".
[[nodiscard]] std::optional<Url> resolve_url(const Url& base, std::string_view reference);

} // namespace vorn::core
