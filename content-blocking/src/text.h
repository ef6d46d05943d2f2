#pragma once

// Bytes, tokens, hashes and hosts of addresses and rules: the small helpers
// every part of the engine reads with, inline because a check calls them for
// every byte of an address.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/content_blocking/engine.h"

namespace vorn::content_blocking::detail {

constexpr std::uint32_t type_bit(RequestType t) { return 1u << static_cast<unsigned>(t); }
constexpr std::uint32_t kAllTypes = (1u << 12) - 1;

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}
inline constexpr auto kTokenChars = [] {
  std::array<bool, 256> token{};
  for (int c = 0; c < 256; ++c)
    token[c] = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' || (c >= 'A' && c <= 'Z');
  return token;
}();
inline bool token_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }
// The "^" separator: anything but a letter, a digit or one of _ - . %.
inline bool separator(char c) {
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '%');
}
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
// The mixing every hash of texts here shares: eight bytes a round (the last
// round's word zero-filled), from a start the caller picks.
class WordMix {
 public:
  explicit WordMix(std::uint64_t start) : h_(start) {}
  void add(std::uint64_t word) {
    h_ = (h_ ^ word) * 0xFF51AFD7ED558CCDull;
    h_ ^= h_ >> 32;
  }
  [[nodiscard]] std::uint64_t done() const {
    const std::uint64_t h = h_ * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
  }

 private:
  std::uint64_t h_;
};
// The hash of a token's bytes, lower-cased already, read eight at a time
// (a check hashes every token of an address): `p` must be readable for eight
// bytes from every position before `p + n`, as a padded buffer is. Never 0.
inline std::uint32_t token_hash_padded(const char* p, std::size_t n) {
  WordMix mix(0x9E3779B97F4A7C15ull ^ n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (n - i < 8) word &= (std::uint64_t{1} << (8 * (n - i))) - 1;
    mix.add(word);
  }
  const auto token = static_cast<std::uint32_t>(mix.done() >> 32);
  return token == 0 ? 1 : token;
}
// A text's hash under `seed`, for tables whose slots never reach the cache:
// with a seed nobody outside knows, names cannot be made to share one.
inline std::uint64_t seeded_text_hash(std::string_view s, std::uint64_t seed) {
  WordMix mix(0x9E3779B97F4A7C15ull ^ s.size() ^ seed);
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    mix.add(word);
  }
  if (i < s.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, s.size() - i);
    mix.add(word);
  }
  return mix.done();
}
inline std::uint64_t random_seed() {
  std::random_device source;
  return (std::uint64_t{source()} << 32) ^ source();
}
// A hash table's hash for texts read from lists and caches, under a seed of
// the table's own: a list cannot be written so that its lines crowd one slot
// and turn every insert and lookup into a walk past all of them.
struct SeededTextHash {
  using is_transparent = void;
  std::uint64_t seed = random_seed();
  std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(seeded_text_hash(s, seed)); }
};
inline std::uint32_t hash_token(std::string_view s) {
  std::string padded(s.size() + 8, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) padded[i] = lower(s[i]);
  return token_hash_padded(padded.data(), s.size());
}

// A hash of a site's name read from its end, so that one pass over a host
// gives those of the host and of every site above it: `each(hash)` for the
// name's last label, its last two, and so on up to the whole name.
template <class Each>
inline void site_hashes(std::string_view name, Each&& each) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = name.size(); i-- > 0;) {
    h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    if (i == 0 || name[i - 1] == '.') each(h);
  }
}
inline std::uint32_t site_hash(std::string_view name) {
  std::uint32_t last = 0;
  site_hashes(name, [&](std::uint32_t h) { last = h; });
  return last;
}

// The longest site a walk over a page's host and its beginnings looks at.
// A DNS name is at most 253 bytes, so no host that resolves has a longer
// site, and a host made of thousands of labels (the address of a page or
// of a frame is the page's to choose) cannot make the walks that try each
// of its beginnings cost its length squared.
inline constexpr std::size_t kLongestSite = 253;
// The end of `name` that holds its sites of at most kLongestSite bytes:
// the whole name when it is that short, else from the first label that
// begins within its last kLongestSite bytes (empty when none does).
inline std::string_view nearest_sites(std::string_view name) {
  if (name.size() <= kLongestSite) return name;
  const auto dot = name.find('.', name.size() - kLongestSite - 1);
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// The pieces of `s` between `sep` characters, empty ones included, read in
// place: `for (auto piece : Pieces(s, ','))`.
class Pieces {
 public:
  Pieces(std::string_view s, char sep) : s_(s), sep_(sep) {}

  class iterator {
   public:
    iterator(std::string_view s, char sep, std::size_t start) : s_(s), sep_(sep), start_(start) { find_end(); }
    std::string_view operator*() const { return s_.substr(start_, end_ - start_); }
    iterator& operator++() {
      start_ = end_ + 1;
      find_end();
      return *this;
    }
    bool operator!=(const iterator& other) const { return start_ != other.start_; }

   private:
    void find_end() {
      if (start_ > s_.size()) return;
      end_ = s_.find(sep_, start_);
      if (end_ == std::string_view::npos) end_ = s_.size();
    }
    std::string_view s_;
    char sep_;
    std::size_t start_, end_ = 0;
  };

  iterator begin() const { return {s_, sep_, 0}; }
  iterator end() const { return {s_, sep_, s_.size() + 1}; }

 private:
  std::string_view s_;
  char sep_;
};

// What each byte means in an address's authority: 1 ends it ("/", "?",
// "#"), 2 ends its user part ("@"), 3 may begin its port (":").
inline constexpr auto kAuthorityBytes = [] {
  std::array<std::uint8_t, 256> kind{};
  kind['/'] = kind['?'] = kind['#'] = 1;
  kind['@'] = 2;
  kind[':'] = 3;
  return kind;
}();

// Where the host of an http(s)/ws(s) address lies, in one pass over its
// authority: [start, end) of the address; none when it has none. The
// delimiters are the same in any case, so the address may be lower-cased or
// not (the scheme is compared without regard to case).
inline std::optional<std::pair<std::size_t, std::size_t>> host_range(std::string_view url) {
  // The scheme is the address's beginning up to its first "://".
  std::size_t start = 0;
  auto at = [&](std::size_t i) { return i < url.size() ? lower(url[i]) : '\0'; };
  if (at(0) == 'h' && at(1) == 't' && at(2) == 't' && at(3) == 'p') {
    start = at(4) == 's' ? 5 : 4;
  } else if (at(0) == 'w' && at(1) == 's') {
    start = at(2) == 's' ? 3 : 2;
  } else {
    return std::nullopt;
  }
  if (at(start) != ':' || at(start + 1) != '/' || at(start + 2) != '/') return std::nullopt;
  start += 3;
  // The authority ends at the first "/", "?" or "#"; the host follows its
  // last "@" and ends at the first ":" after it.
  std::size_t end = start;
  std::size_t port = std::string_view::npos;
  for (; end < url.size(); ++end) {
    const std::uint8_t kind = kAuthorityBytes[static_cast<unsigned char>(url[end])];
    if (kind == 0) continue;
    if (kind == 1) break;
    if (kind == 2) {
      start = end + 1;
      port = std::string_view::npos;
    } else if (port == std::string_view::npos) {
      port = end;
    }
  }
  std::size_t host_end = port == std::string_view::npos ? end : port;
  if (start < end && url[start] == '[') {
    const auto close = url.find(']', start);
    if (close == std::string_view::npos || close > end) return std::nullopt;
    host_end = close + 1;
  }
  if (host_end <= start) return std::nullopt;
  return std::pair{start, host_end};
}

// Host of an http(s)/ws(s) address, lower-cased; none when there is none.
inline std::optional<std::string_view> url_host(std::string_view url, std::size_t* host_start = nullptr) {
  const auto range = host_range(url);
  if (!range) return std::nullopt;
  if (host_start) *host_start = range->first;
  return url.substr(range->first, range->second - range->first);
}

// Whether `host` is `domain` or a host below it. The label boundary and the
// last byte are looked at first: most entries a check meets fail there.
inline bool host_in(std::string_view host, std::string_view domain) {
  const std::size_t h = host.size(), d = domain.size();
  if (h < d || (h != d && host[h - d - 1] != '.')) return false;
  if (d == 0) return true;
  return host[h - 1] == domain[d - 1] && std::memcmp(host.data() + h - d, domain.data(), d - 1) == 0;
}

} // namespace vorn::content_blocking::detail
