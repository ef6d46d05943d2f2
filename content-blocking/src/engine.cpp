#include "vorn/content_blocking/engine.h"

#include <libpsl.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <bit>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace vorn::content_blocking {
namespace {

constexpr std::uint32_t type_bit(RequestType t) { return 1u << static_cast<unsigned>(t); }
constexpr std::uint32_t kAllTypes = (1u << 12) - 1;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}
constexpr auto kTokenChars = [] {
  std::array<bool, 256> token{};
  for (int c = 0; c < 256; ++c)
    token[c] = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' || (c >= 'A' && c <= 'Z');
  return token;
}();
bool token_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }
// The "^" separator: anything but a letter, a digit or one of _ - . %.
bool separator(char c) {
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '%');
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
// The hash of a token's bytes, lower-cased already, read eight at a time
// (a check hashes every token of an address): `p` must be readable for eight
// bytes from every position before `p + n`, as a padded buffer is. Never 0.
std::uint32_t token_hash_padded(const char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (n - i < 8) word &= (std::uint64_t{1} << (8 * (n - i))) - 1;
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  const auto token = static_cast<std::uint32_t>(h >> 32);
  return token == 0 ? 1 : token;
}
std::uint32_t hash_token(std::string_view s) {
  std::string padded(s.size() + 8, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) padded[i] = lower(s[i]);
  return token_hash_padded(padded.data(), s.size());
}

// A hash of a site's name read from its end, so that one pass over a host
// gives those of the host and of every site above it: `each(hash)` for the
// name's last label, its last two, and so on up to the whole name.
template <class Each>
void site_hashes(std::string_view name, Each&& each) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = name.size(); i-- > 0;) {
    h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    if (i == 0 || name[i - 1] == '.') each(h);
  }
}
std::uint32_t site_hash(std::string_view name) {
  std::uint32_t last = 0;
  site_hashes(name, [&](std::uint32_t h) { last = h; });
  return last;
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
constexpr auto kAuthorityBytes = [] {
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
std::optional<std::pair<std::size_t, std::size_t>> host_range(std::string_view url) {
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
std::optional<std::string_view> url_host(std::string_view url, std::size_t* host_start = nullptr) {
  const auto range = host_range(url);
  if (!range) return std::nullopt;
  if (host_start) *host_start = range->first;
  return url.substr(range->first, range->second - range->first);
}

// Whether `host` is `domain` or a host below it. The label boundary and the
// last byte are looked at first: most entries a check meets fail there.
bool host_in(std::string_view host, std::string_view domain) {
  const std::size_t h = host.size(), d = domain.size();
  if (h < d || (h != d && host[h - d - 1] != '.')) return false;
  if (d == 0) return true;
  return host[h - 1] == domain[d - 1] && std::memcmp(host.data() + h - d, domain.data(), d - 1) == 0;
}

const psl_ctx_t* psl();

const psl_ctx_t* psl() {
  static const psl_ctx_t* ctx = psl_builtin();
  return ctx;
}

// Where the registrable part of a host begins ("example.co.uk" of
// "www.example.co.uk" begins at 4), or npos when it has none. A pure function
// of the host that the public-suffix look-up makes costly, asked about the
// same few hosts (a page's own, its trackers') check after check: the calling
// thread keeps its last answers.
std::size_t registrable_at(std::string_view host) {
  struct Answer {
    std::string host;
    std::size_t at = std::string_view::npos;
    bool known = false;
  };
  thread_local std::array<Answer, 64> answers;
  thread_local std::string terminated;
  const std::size_t slot = std::hash<std::string_view>{}(host) & 63;
  Answer& a = answers[slot];
  if (a.known && a.host == host) return a.at;
  terminated.assign(host);
  const char* r = psl() ? psl_registrable_domain(psl(), terminated.c_str()) : nullptr;
  a.host.assign(host);
  a.at = r ? static_cast<std::size_t>(r - terminated.c_str()) : std::string_view::npos;
  a.known = true;
  return a.at;
}

// The host without its public suffix ("www.example" for "www.example.co.uk"),
// against which entity entries such as "example.*" are matched.
std::string entity_host(std::string_view host) {
  const std::size_t at = registrable_at(host);
  if (at == std::string_view::npos) return {};
  const std::string_view reg = host.substr(at);
  const auto dot = reg.find('.');
  if (dot == std::string_view::npos) return {};
  const auto suffix_len = reg.size() - dot;  // ".co.uk"
  return std::string(host.substr(0, host.size() - suffix_len));
}

// A domain entry of a rule ("example.com" or the entity "example.*")
// against a host and its entity form.
bool domain_match(std::string_view host, std::string_view entity, std::string_view d) {
  if (d.size() > 2 && d.ends_with(".*")) return !entity.empty() && host_in(entity, d.substr(0, d.size() - 2));
  return host_in(host, d);
}

// The registrable part of a host ("example.co.uk" of "www.example.co.uk"),
// which is a suffix of it; the whole host when it has none.
std::string_view registrable(std::string_view host) {
  const std::size_t at = registrable_at(host);
  return at == std::string_view::npos ? host : host.substr(at);
}

// Lower-cases into a buffer the calling thread keeps, so a check allocates
// nothing once its buffers have grown.
// The copy is followed by eight zero bytes, so that tokens can be hashed in
// place (token_hash_padded).
std::string_view lowered_into(std::string& buffer, std::string_view s) {
  buffer.assign(s);
  buffer.append(8, '\0');
  // Sixteen bytes at a time: an address is mostly lower case already.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  char* p = buffer.data();
  std::size_t i = 0;
  for (; i + 16 <= buffer.size(); i += 16) {
    Bytes v;
    std::memcpy(&v, p + i, 16);
    const Bytes upper = (Bytes)((v - static_cast<unsigned char>('A')) < static_cast<unsigned char>(26));
    v += upper & static_cast<unsigned char>(32);
    std::memcpy(p + i, &v, 16);
  }
  for (; i < buffer.size(); ++i) p[i] = lower(p[i]);
  return {buffer.data(), s.size()};
}

// The lower-cased host of an address, of which only the host is lower-cased
// (into `buffer`); empty when it has none.
std::string_view lowered_host_into(std::string& buffer, std::string_view url) {
  const auto range = host_range(url);
  if (!range) return {};
  return lowered_into(buffer, url.substr(range->first, range->second - range->first));
}

// What the calling thread's current check has done, for
// Engine::last_check_work.
thread_local Engine::CheckWork check_work;

// The lower-cased address with the two characters that fold to ASCII letters
// under Unicode case folding (U+212A KELVIN SIGN to "k", U+017F LATIN SMALL
// LETTER LONG S to "s") written as those letters.
std::string_view folded_into(std::string& buffer, std::string_view lurl) {
  buffer.clear();
  for (std::size_t i = 0; i < lurl.size(); ++i) {
    if (lurl.compare(i, 3, "\xE2\x84\xAA") == 0) {
      buffer += 'k';
      i += 2;
    } else if (lurl.compare(i, 2, "\xC5\xBF") == 0) {
      buffer += 's';
      i += 1;
    } else {
      buffer += lurl[i];
    }
  }
  return buffer;
}

// "*" and "^" glob match of a pattern against `s`, anchored at its start
// unless `floating` (then as if the pattern began with "*": it may match from
// any position onwards). One pass with a single point to go back to, the last
// "*": a later "*" can absorb whatever an earlier one could, so going back
// further never finds a match the last one misses. Each step moves the
// subject or the pattern on, and a return to the last "*" moves where it
// resumes on by one byte, so the cost is at most the subject's length times
// the pattern's, whatever number of stars the pattern has.
bool glob(const char* p, const char* pe, const char* s, const char* se, bool end_anchor, bool floating = false) {
  const char* star_p = floating ? p : nullptr;  // the pattern just after the last "*"
  const char* star_s = s;                      // where the subject resumes when going back to it
  std::uint64_t steps = 0;
  bool matched = false;
  for (;;) {
    ++steps;
    if (p < pe && *p == '*') {
      while (p < pe && *p == '*') ++p;
      if (p == pe && !end_anchor) {
        matched = true;
        break;
      }
      star_p = p;
      star_s = s;
      continue;
    }
    if (p < pe) {
      if (s < se && (*p == '^' ? separator(*s) : *s == *p)) {
        ++p;
        ++s;
        continue;
      }
      if (*p == '^' && s == se) {  // a separator matches the address's end
        ++p;
        continue;
      }
    } else if (!end_anchor || s == se) {
      matched = true;
      break;
    }
    if (star_p == nullptr || star_s == se) break;
    p = star_p;
    s = ++star_s;
  }
  check_work.pattern_steps += steps;
  return matched;
}

// What a check knows of its request; the public-suffix look-ups are made only
// when a rule needs them.
struct RequestContext {
  std::string_view host;
  std::string_view source_host;
  mutable std::optional<bool> third;
  mutable std::optional<std::string> entity;
  // The site hash of each domain entry of the rules, beside the entries in
  // the engine's pool of texts (`pool`), so that an entry is compared as a
  // number with the source's few site hashes before it is compared as text.
  const std::string_view* pool = nullptr;
  const std::uint32_t* pool_hashes = nullptr;
  bool third_party() const;
  std::string_view source_entity() const;
  // False only when no site of the source host (the host, or one above it)
  // has site hash `h`.
  bool source_may_be_in(std::uint32_t h) const {
    if (source_sites < 0) {
      source_sites = 0;
      site_hashes(source_host, [&](std::uint32_t site) {
        if (source_sites < kSites) source_site[source_sites] = site;
        ++source_sites;
      });
    }
    if (source_sites > kSites) return true;
    for (int k = 0; k < source_sites; ++k)
      if (source_site[k] == h) return true;
    return false;
  }
  static constexpr int kSites = 12;
  mutable int source_sites = -1;  // not yet counted
  mutable std::uint32_t source_site[kSites];
};

enum class Party : std::uint8_t { any, third, first };

std::shared_ptr<re2::RE2> rule_regex(std::string_view source, bool match_case);

// The expression of a /regex/ rule, compiled when a check first needs it: an
// engine read back from its cache compiles none of them up front. Null when
// it does not compile (a cache holds only expressions that did).
class LazyRegex {
 public:
  LazyRegex(std::string_view source, bool match_case) : source_(source), match_case_(match_case) {}
  const re2::RE2* get() const {
    std::call_once(once_, [this] { re_ = rule_regex(source_, match_case_); });
    return re_.get();
  }

 private:
  std::string_view source_;
  bool match_case_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<re2::RE2> re_;
};

// A rule as a check reads it, in one cache line: its texts are viewed in
// place in the engine's storage (the cache bytes it was read from), and what
// a check reads of every candidate lies in these 64 bytes. The rule as
// written, read only for the rule that decides, follows its pattern there,
// so that it is at hand once the pattern has been matched.
struct alignas(64) NetworkFilter {
  bool exception = false, important = false, host_anchor = false, start_anchor = false, end_anchor = false;
  bool match_case = false, generichide = false, elemhide = false;
  Party party = Party::any;
  bool listed = true;  // false: switched off by a $badfilter, or a repeat
  bool is_regex = false;
  std::uint32_t types = kAllTypes;
  const char* pattern_data = nullptr;  // a /regex/ rule's expression, or the glob pattern; then the rule
  const char* prefix_data = nullptr;   // leading literal of an unanchored pattern
  // The include domains, then the exclude domains, then the $denyallow hosts
  // (the rule leaves requests to those hosts, and hosts below them, alone).
  const std::string_view* domains = nullptr;
  std::uint32_t pattern_size = 0;
  std::uint32_t aux = 0;  // the literal prefix's size; a /regex/ rule's number in `Impl::regexes`
  std::uint32_t n_include = 0, n_exclude = 0, n_denyallow = 0;
  std::uint32_t raw_size = 0;

  std::string_view pattern() const { return {pattern_data, pattern_size}; }
  std::string_view literal_prefix() const { return is_regex ? std::string_view{} : std::string_view{prefix_data, aux}; }
  std::uint32_t regex_index() const { return aux; }
  std::string_view raw() const { return {pattern_data + pattern_size, raw_size}; }
  std::span<const std::string_view> include_domains() const { return {domains, n_include}; }
  std::span<const std::string_view> exclude_domains() const { return {domains + n_include, n_exclude}; }
  std::span<const std::string_view> denyallow() const { return {domains + n_include + n_exclude, n_denyallow}; }

  bool matches_url(std::string_view url, std::string_view lurl, std::size_t host_start, std::string_view host,
                   const std::deque<LazyRegex>& regexes) const {
    if (is_regex) {
      ++check_work.regexes_run;
      const re2::RE2* re = regexes[regex_index()].get();
      return re != nullptr && RE2::PartialMatch(match_case ? url : lurl, *re);
    }
    const std::string_view subject = match_case ? url : lurl;
    const char* p = pattern_data;
    const char* pe = p + pattern_size;
    const char* se = subject.data() + subject.size();
    if (host_anchor) {
      for (std::size_t i = host_start; i < host_start + host.size(); ++i) {
        if (i != host_start && subject[i - 1] != '.') continue;
        if (glob(p, pe, subject.data() + i, se, end_anchor)) return true;
      }
      return false;
    }
    if (start_anchor) return glob(p, pe, subject.data(), se, end_anchor);
    // Unanchored: any match begins at an occurrence of the literal prefix,
    // so from the first one the pattern floats.
    std::size_t from = 0;
    if (aux != 0) {
      from = subject.find(literal_prefix());
      if (from == std::string_view::npos) return false;
    }
    return glob(p, pe, subject.data() + from, se, end_anchor, true);
  }

  bool matches_context(RequestType type, const RequestContext& rc) const {
    if (!(types & type_bit(type))) return false;
    if (party == Party::third && !rc.third_party()) return false;
    if (party == Party::first && rc.third_party()) return false;
    for (const auto& d : denyallow())
      if (host_in(rc.host, d)) return false;
    return domain_ok(rc);
  }

  bool domain_ok(const RequestContext& rc) const {
    if (n_include != 0 || n_exclude != 0) {
      std::size_t best_in = 0, best_out = 0;
      // For a rule of few entries the texts are compared at once: reading the
      // source's sites would cost more than it saves.
      const std::uint32_t* hashes =
          rc.pool_hashes && n_include + n_exclude >= 6 ? rc.pool_hashes + (domains - rc.pool) : nullptr;
      auto match = [&](std::string_view d, std::size_t k) {
        if (d.ends_with(".*")) return domain_match(rc.source_host, rc.source_entity(), d);
        if (hashes && !rc.source_may_be_in(hashes[k])) return false;
        return host_in(rc.source_host, d);
      };
      for (std::size_t k = 0; k < n_include; ++k)
        if (match(domains[k], k)) best_in = std::max(best_in, domains[k].size() + 1);
      for (std::size_t k = n_include; k < n_include + n_exclude; ++k)
        if (match(domains[k], k)) best_out = std::max(best_out, domains[k].size() + 1);
      if (best_out > 0 && best_out >= best_in) return false;
      if (n_include != 0 && best_in == 0) return false;
    }
    return true;
  }
};

static_assert(sizeof(NetworkFilter) == 64);

// A rule as parsed from its list, before it is written into the engine's form.
struct DraftFilter {
  bool exception = false, important = false, host_anchor = false, start_anchor = false, end_anchor = false;
  bool match_case = false, generichide = false, elemhide = false;
  Party party = Party::any;
  std::uint32_t types = kAllTypes;
  std::string pattern;  // the expression of a /regex/ rule (`is_regex`), or the glob pattern
  std::string literal_prefix;
  std::vector<std::string> include_domains, exclude_domains, denyallow;
  bool is_regex = false;
  std::string raw;
  bool listed = true;
};

// The last two labels of a host ("example.com" of "a.b.example.com").
std::string_view last_two_labels(std::string_view host) {
  const auto last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return host;
  const auto before = host.rfind('.', last - 1);
  return before == std::string_view::npos ? host : host.substr(before + 1);
}

bool RequestContext::third_party() const {
  if (third) return *third;
  // Without a source (a typed address) the request counts as first-party.
  if (source_host.empty() || host == source_host) {
    third = false;
  } else if (last_two_labels(host) != last_two_labels(source_host)) {
    // A registrable domain is the host itself or a suffix of two labels or
    // more, so hosts that differ in their last two labels never share one.
    third = true;
  } else {
    third = registrable(host) != registrable(source_host);
  }
  return *third;
}
std::string_view RequestContext::source_entity() const {
  if (!entity) entity = entity_host(source_host);
  return *entity;
}

std::optional<std::uint32_t> type_option(std::string_view o) {
  static const std::unordered_map<std::string_view, std::uint32_t> names = {
      {"document", type_bit(RequestType::document)},     {"doc", type_bit(RequestType::document)},
      {"subdocument", type_bit(RequestType::subdocument)}, {"frame", type_bit(RequestType::subdocument)},
      {"script", type_bit(RequestType::script)},         {"stylesheet", type_bit(RequestType::stylesheet)},
      {"css", type_bit(RequestType::stylesheet)},        {"image", type_bit(RequestType::image)},
      {"media", type_bit(RequestType::media)},           {"font", type_bit(RequestType::font)},
      {"object", type_bit(RequestType::object)},         {"xmlhttprequest", type_bit(RequestType::xmlhttprequest)},
      {"xhr", type_bit(RequestType::xmlhttprequest)},    {"ping", type_bit(RequestType::ping)},
      {"beacon", type_bit(RequestType::ping)},           {"websocket", type_bit(RequestType::websocket)},
      {"other", type_bit(RequestType::other)},           {"all", kAllTypes},
  };
  const auto it = names.find(o);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// The expression of a /regex/ rule; null when it does not compile.
RE2::Options rule_regex_options(bool match_case) {
  RE2::Options o;
  o.set_case_sensitive(match_case);
  o.set_log_errors(false);
  o.set_max_mem(1 << 20);
  return o;
}
std::shared_ptr<re2::RE2> rule_regex(std::string_view source, bool match_case) {
  auto re = std::make_shared<re2::RE2>(std::string(source), rule_regex_options(match_case));
  if (!re->ok()) return nullptr;
  return re;
}

// Where the options begin: the last "$" that is not inside a /regex/.
std::size_t options_start(std::string_view line) {
  const auto dollar = line.rfind('$');
  if (dollar == std::string_view::npos) return dollar;
  // "/re$/" with no options: the $ belongs to the pattern.
  if (line.size() > 1 && line.front() == '/' && line.back() == '/' && dollar > 0) return std::string_view::npos;
  return dollar;
}

// `unsupported` names the option that left a rule out, when one did.
std::optional<DraftFilter> parse_network(std::string_view line, std::string* badfilter_target,
                                         std::string_view* unsupported = nullptr) {
  DraftFilter f;
  f.raw = std::string(line);
  if (line.starts_with("@@")) {
    f.exception = true;
    line.remove_prefix(2);
  }
  std::string_view pattern = line;
  const auto opt_at = options_start(line);
  bool bad = false;
  if (opt_at != std::string_view::npos) {
    pattern = line.substr(0, opt_at);
    std::uint32_t include_types = 0, exclude_types = 0;
    std::vector<std::string> kept_options;
    for (auto opt : Pieces(line.substr(opt_at + 1), ',')) {
      opt = trim(opt);
      if (opt.empty()) return std::nullopt;
      bool negated = false;
      std::string_view name = opt;
      if (name.front() == '~') {
        negated = true;
        name.remove_prefix(1);
      }
      const auto eq = name.find('=');
      const std::string_view key = name.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : name.substr(eq + 1);
      if (key != "badfilter") kept_options.emplace_back(opt);
      if (auto t = type_option(key); t && eq == std::string_view::npos) {
        (negated ? exclude_types : include_types) |= *t;
      } else if (key == "third-party" || key == "3p") {
        f.party = negated ? Party::first : Party::third;
      } else if (key == "first-party" || key == "1p") {
        f.party = negated ? Party::third : Party::first;
      } else if ((key == "domain" || key == "from") && !negated && !value.empty()) {
        bool named_any = false;
        for (auto d : Pieces(value, '|')) {
          if (d.empty()) return std::nullopt;
          const bool out = d.front() == '~';
          if (out) d.remove_prefix(1);
          if (!out) named_any = true;
          if (d.empty()) return std::nullopt;
          if (d.find('/') != std::string_view::npos) continue;  // path entries are not supported
          if (d.find('*') != std::string_view::npos && !(d.ends_with(".*") && d.find('*') == d.size() - 1))
            continue;
          (out ? f.exclude_domains : f.include_domains).push_back(lowered(d));
        }
        if (named_any && f.include_domains.empty()) {
          if (unsupported) *unsupported = opt;  // only entries we cannot match
          return std::nullopt;
        }
      } else if (key == "important" && !negated) {
        f.important = true;
      } else if (key == "badfilter" && !negated) {
        bad = true;
      } else if (key == "match-case" && !negated) {
        f.match_case = true;
      } else if ((key == "generichide" || key == "ghide") && !negated) {
        f.generichide = true;
      } else if ((key == "elemhide" || key == "ehide") && !negated) {
        f.elemhide = true;
      } else if (key == "redirect" && !negated && !value.empty()) {
        // blocks; the neutral replacement resource is not served
      } else if (key == "denyallow" && !negated && !value.empty()) {
        // Plain host names only: the syntax has no negated entries here, and
        // entity or wildcard entries are not supported.
        for (auto d : Pieces(value, '|')) {
          if (d.empty() || d.front() == '~' || d.find_first_of("*/") != std::string_view::npos) {
            if (unsupported) *unsupported = opt;
            return std::nullopt;
          }
          f.denyallow.push_back(lowered(d));
        }
      } else {
        if (unsupported) *unsupported = opt;
        return std::nullopt;
      }
    }
    if (include_types) f.types = include_types;
    if (exclude_types) f.types = (include_types ? include_types : kAllTypes) & ~exclude_types;
    if (f.types == 0) return std::nullopt;
    if ((f.generichide || f.elemhide) && !f.exception) return std::nullopt;
    if (f.generichide || f.elemhide) f.types = include_types ? f.types : 0;  // page-level only
    if (bad) {
      std::string target = f.exception ? "@@" : "";
      target += std::string(pattern);
      if (!kept_options.empty()) {
        target += '$';
        for (std::size_t i = 0; i < kept_options.size(); ++i) target += (i ? "," : "") + kept_options[i];
      }
      *badfilter_target = target;
      return std::nullopt;
    }
  }
  if (pattern.size() >= 2 && pattern.front() == '/' && pattern.back() == '/') {
    const auto expression = pattern.substr(1, pattern.size() - 2);
    if (!rule_regex(expression, f.match_case)) return std::nullopt;
    f.is_regex = true;
    f.pattern = std::string(expression);
    return f;
  }
  if (pattern.starts_with("||")) {
    f.host_anchor = true;
    pattern.remove_prefix(2);
  } else if (pattern.starts_with("|")) {
    f.start_anchor = true;
    pattern.remove_prefix(1);
  }
  if (pattern.ends_with("|")) {
    f.end_anchor = true;
    pattern.remove_suffix(1);
  }
  // Leading and trailing wildcards say nothing.
  while (!f.host_anchor && !f.start_anchor && pattern.starts_with("*")) pattern.remove_prefix(1);
  while (!f.end_anchor && pattern.ends_with("*")) pattern.remove_suffix(1);
  f.pattern = f.match_case ? std::string(pattern) : lowered(pattern);
  // A rule of options alone ("$ping,third-party", "*$script,denyallow=…")
  // matches every address its options admit; one of no option at all would
  // block everything.
  if (f.pattern.empty() && !f.host_anchor && !f.start_anchor && opt_at == std::string_view::npos && !f.exception)
    return std::nullopt;
  if (!f.host_anchor && !f.start_anchor) {
    const auto stop = f.pattern.find_first_of("*^");
    f.literal_prefix = f.pattern.substr(0, stop);
  }
  return f;
}

// Appends the tokens of a pattern that must appear whole in any URL it matches.
void filter_tokens(const DraftFilter& f, std::vector<std::uint32_t>& out) {
  if (f.is_regex) return;
  const std::string& p = f.pattern;
  std::size_t i = 0;
  while (i < p.size()) {
    if (!token_char(p[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < p.size() && token_char(p[j])) ++j;
    const bool left_ok = i > 0 ? p[i - 1] != '*' : (f.host_anchor || f.start_anchor);
    const bool right_ok = j < p.size() ? p[j] != '*' : f.end_anchor;
    if (left_ok && right_ok && j - i >= 2) out.push_back(hash_token(std::string_view(p).substr(i, j - i)));
    i = j;
  }
}

struct DraftCosmetic {
  std::string selector;
  std::vector<std::string> include, exclude;
};

// A cosmetic rule as a page's look-up reads it, in place in the engine's storage.
struct CosmeticRule {
  std::string_view selector;
  std::span<const std::string_view> include, exclude;
};

bool procedural(std::string_view sel) {
  static constexpr std::string_view markers[] = {
      ":has-text(", ":-abp-", ":contains(", ":xpath(", ":upward(", ":remove(", ":style(", ":matches-css",
      ":min-text-length(", ":watch-attr(", ":others(", ":if(", ":if-not(", ":matches-path(", ":matches-attr(",
      ":matches-prop(", ":remove-attr(", ":remove-class(", ":shadow(", ":spath(", "+js(",
  };
  if (sel.starts_with("^")) return true;  // HTML filtering of the response text
  // Every marker but the scriptlet's begins with a colon.
  if (sel.find(':') == std::string_view::npos && sel.find("+js(") == std::string_view::npos) return false;
  for (auto m : markers)
    if (sel.find(m) != std::string_view::npos) return true;
  return false;
}

// Literals looked for in an address by their first four bytes: a bit a
// four-byte window says whether any literal may begin there, in a table small
// enough to stay in cache, and only then are the literals of that beginning
// compared. A rule can match only an address that holds its literal byte for
// byte, so this finds every rule the address may match.
class LiteralScreen {
 public:
  static constexpr std::size_t kMinLength = 4;

  void add(std::string_view literal, std::uint32_t owner) { entries_.push_back({head(literal.data()), owner, literal}); }
  void seal() {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.head != b.head ? a.head < b.head : a.owner < b.owner;
    });
    bits_.assign(entries_.empty() ? 0 : kBits / 64, 0);
    for (const auto& e : entries_) bits_[slot(e.head) >> 6] |= std::uint64_t{1} << (slot(e.head) & 63);
  }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

  // Calls `found` with the owner of every literal `subject` holds, possibly more than once.
  template <class Found>
  void scan(std::string_view subject, Found&& found) const {
    if (entries_.empty() || subject.size() < kMinLength) return;
    const char* const end = subject.data() + subject.size();
    for (const char* at = subject.data(); at + kMinLength <= end; ++at) {
      const std::uint32_t h = head(at);
      const std::uint32_t bit = slot(h);
      if (!(bits_[bit >> 6] >> (bit & 63) & 1)) continue;
      auto it = std::lower_bound(entries_.begin(), entries_.end(), h,
                                 [](const Entry& e, std::uint32_t v) { return e.head < v; });
      for (; it != entries_.end() && it->head == h; ++it) {
        const auto& lit = it->literal;
        if (static_cast<std::size_t>(end - at) >= lit.size() &&
            std::memcmp(at + kMinLength, lit.data() + kMinLength, lit.size() - kMinLength) == 0)
          found(it->owner);
      }
    }
  }

 private:
  static constexpr std::size_t kBits = 1 << 15;
  struct Entry {
    std::uint32_t head, owner;
    std::string_view literal;
  };
  static std::uint32_t head(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static std::uint32_t slot(std::uint32_t head) { return (head * 0x9E3779B1u) >> (32 - 15); }
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> bits_;
};

// Many patterns looked for in one pass: the literals of four bytes or more by
// a literal screen; /regex/ expressions that need some literal of that length
// by that literal (in the same kind of screen), so that only those whose
// literal the address holds are run; the rest by a single automaton.
struct Screen {
  enum Kind : std::uint8_t {
    literal = 0,   // the longest literal of a glob pattern; a hit still needs the rule's own match
    automaton = 1, // a /regex/ rule's expression in the set; a hit is a match
    by_atom = 2,   // a /regex/ rule behind a literal it needs; a hit still needs its expression
  };
  struct Owner {
    std::uint32_t filter;
    bool exact;  // a hit is a match: the pattern is the rule's whole expression
    Kind kind = literal;
  };
  std::vector<Owner> owners;
  std::vector<std::string> atoms;  // a build's: the literal of each `by_atom` owner, by owner
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<std::uint32_t> set_owners;  // owner of each of the set's patterns
  LiteralScreen literals;                 // reports owners
  // The literals of the `by_atom` owners, lower-cased (looked for in the
  // lower-cased address), and those owners.
  LiteralScreen atom_screen;
  std::vector<std::uint32_t> atom_owners;
};

// A literal of four bytes or more, lower-cased, that every address a /regex/
// rule's expression matches holds (case aside); none when it needs none.
std::optional<std::string> required_atom(std::string_view expression, bool match_case) {
  re2::FilteredRE2 one(static_cast<int>(LiteralScreen::kMinLength));
  int id = 0;
  if (one.Add(re2::StringPiece(expression.data(), expression.size()), rule_regex_options(match_case), &id) !=
      RE2::NoError)
    return std::nullopt;
  std::vector<std::string> atoms;
  one.Compile(&atoms);
  std::vector<int> potential;
  one.AllPotentials({}, &potential);
  if (!potential.empty()) return std::nullopt;  // it needs no literal at all
  // An atom is needed when the expression cannot match with every other atom
  // present; the longest such one screens best. Only an atom of ASCII is
  // taken: an address of ASCII holds it, lower-cased as the automaton would,
  // exactly when its lower-cased copy does (addresses past ASCII try every
  // such rule).
  std::optional<std::string> best;
  for (std::size_t a = 0; a < atoms.size(); ++a) {
    const auto& atom = atoms[a];
    if (atom.size() < LiteralScreen::kMinLength || (best && atom.size() <= best->size()) ||
        !std::all_of(atom.begin(), atom.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      continue;
    std::vector<int> others;
    for (std::size_t b = 0; b < atoms.size(); ++b)
      if (b != a) others.push_back(static_cast<int>(b));
    one.AllPotentials(others, &potential);
    if (potential.empty()) best = atom;
  }
  return best;
}

// The longest run of a pattern free of "*", "^" and "|": any address the
// pattern matches holds it.
std::string_view longest_literal(std::string_view pattern) {
  std::string_view best;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '*' || pattern[i] == '^' || pattern[i] == '|') {
      if (i - start > best.size()) best = pattern.substr(start, i - start);
      start = i + 1;
    }
  }
  return best;
}

// How often each token occurs, in an open-addressing table sized once.
class TokenCounts {
 public:
  explicit TokenCounts(std::size_t most) {
    std::size_t capacity = 16;
    while (capacity < most * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }
  void add(std::uint32_t token) {
    Slot& slot = find(token);
    slot.token = token;
    ++slot.count;
  }
  [[nodiscard]] std::uint32_t count(std::uint32_t token) const {
    return const_cast<TokenCounts*>(this)->find(token).count;
  }

 private:
  struct Slot {
    std::uint32_t token = 0, count = 0;
  };
  Slot& find(std::uint32_t token) {
    std::size_t at = (token * 0x9E3779B1u) & mask_;
    while (slots_[at].token != 0 && slots_[at].token != token) at = (at + 1) & mask_;
    return slots_[at];
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// What a check reads of a filed filter before it touches the filter itself:
// its request types, exception and important flags and party, packed.
struct FiledFilter {
  std::uint32_t filter = 0;
  std::uint32_t bits = 0;  // types (12 bits), exception, important, third, first
  // One bit for each of the filter's whole tokens (token_signature): every
  // one of them must be a token of an address the filter matches.
  std::uint64_t signature = 0;
  // Where the filter's pattern lies in the pattern block, so that a check
  // asks for it together with the filter rather than after it.
  std::uint32_t pattern_at = 0;
  std::uint32_t unused = 0;

  static constexpr std::uint32_t kException = 1u << 12, kImportant = 1u << 13, kThird = 1u << 14,
                                 kFirst = 1u << 15;
};

std::uint64_t token_signature(std::uint32_t token) { return std::uint64_t{1} << (token >> 26); }

template <class Filter>
std::uint32_t filed_bits(const Filter& f) {
  std::uint32_t bits = f.types & kAllTypes;
  if (f.exception) bits |= FiledFilter::kException;
  if (f.important) bits |= FiledFilter::kImportant;
  if (f.party == Party::third) bits |= FiledFilter::kThird;
  if (f.party == Party::first) bits |= FiledFilter::kFirst;
  return bits;
}

// Filters filed under one token each: an open-addressing table from token to
// a run of `filters`, with a bit set of the filed tokens small enough to stay
// in cache, so that the many tokens of an address under which nothing is
// filed cost no trip to the table. Built once; a look-up of a filed token
// touches one or two cache lines.
class TokenBuckets {
 public:
  struct Filing {
    std::uint32_t token, filter;
    std::uint64_t signature;
  };

  // `pairs` holds the filings in filter order; tokens are never 0.
  void build(std::vector<Filing> pairs, const std::vector<DraftFilter>& network) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.token < b.token; });
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (i == 0 || pairs[i].token != pairs[i - 1].token) ++distinct;
    std::size_t capacity = 16;
    while (capacity < distinct * 2) capacity *= 2;
    owned_slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    owned_filters_.clear();
    owned_filters_.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size();) {
      const auto token = pairs[i].token;
      const auto begin = static_cast<std::uint32_t>(owned_filters_.size());
      for (; i < pairs.size() && pairs[i].token == token; ++i) {
        owned_filters_.push_back(
            FiledFilter{pairs[i].filter, filed_bits(network[pairs[i].filter]), pairs[i].signature, 0, 0});
      }
      std::size_t at = (token * 0x9E3779B1u) & mask_;
      while (owned_slots_[at].token != 0) at = (at + 1) & mask_;
      owned_slots_[at] = Slot{token, begin, static_cast<std::uint32_t>(owned_filters_.size())};
    }
    slots_ = owned_slots_;
    filters_ = owned_filters_;
    mark_present();
  }

  // The runs of an address's tokens are looked up in three stages, each
  // asking for the memory the next one reads, so that a check can do other
  // work while those reads are on their way: first the bits of the tokens,
  // then their slots (for the tokens filed at all), then their runs.
  void prefetch_bits(std::span<const std::uint32_t> tokens) const {
    if (slots_.empty()) return;
    for (auto t : tokens) __builtin_prefetch(&present_[(t & present_mask_) >> 6]);
  }
  // Fills `filed` with whether anything may be filed under each token.
  void prefetch_slots(std::span<const std::uint32_t> tokens, std::vector<std::uint8_t>& filed) const {
    filed.assign(tokens.size(), 0);
    if (slots_.empty()) return;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::uint32_t bit = tokens[k] & present_mask_;
      filed[k] = present_[bit >> 6] >> (bit & 63) & 1;
      if (filed[k]) __builtin_prefetch(&slots_[(tokens[k] * 0x9E3779B1u) & mask_]);
    }
  }
  void find_runs(std::span<const std::uint32_t> tokens, const std::vector<std::uint8_t>& filed,
                 std::vector<std::span<const FiledFilter>>& runs) const {
    runs.assign(tokens.size(), {});
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (!filed[k]) continue;
      for (std::size_t at = (tokens[k] * 0x9E3779B1u) & mask_;; at = (at + 1) & mask_) {
        const Slot& slot = slots_[at];
        if (slot.token == tokens[k]) {
          runs[k] = {filters_.data() + slot.begin, slot.end - slot.begin};
          __builtin_prefetch(runs[k].data());
          break;
        }
        if (slot.token == 0) break;
      }
    }
  }

  // Both tables as they lie in memory, aligned for their fields, so that a
  // load views them where they lie.
  // `pattern_at(filter)` gives where each filter's pattern is written.
  template <class Writer, class PatternAt>
  void save(Writer& w, PatternAt&& pattern_at) const {
    w.u32(static_cast<std::uint32_t>(slots_.size()));
    w.pad(alignof(FiledFilter));
    w.bytes(slots_.data(), slots_.size() * sizeof(Slot));
    w.u32(static_cast<std::uint32_t>(filters_.size()));
    w.pad(alignof(FiledFilter));
    for (FiledFilter filed : filters_) {
      filed.pattern_at = pattern_at(filed.filter);
      w.bytes(&filed, sizeof filed);
    }
  }

  // Refuses a table a look-up could loop in or read outside of.
  template <class Reader>
  bool load(Reader& r, std::size_t network_size, std::size_t pattern_block_size) {
    const std::uint32_t capacity = r.u32();
    if (!r.ok() || capacity > (1u << 26) || (capacity != 0 && (capacity < 16 || (capacity & (capacity - 1)) != 0)))
      return false;
    if (!r.skip_padding(alignof(FiledFilter)) || !r.array(capacity, owned_slots_, slots_)) return false;
    const std::uint32_t count = r.u32();
    if (!r.ok() || !r.skip_padding(alignof(FiledFilter)) || !r.array(count, owned_filters_, filters_)) return false;
    // The packed bits come as written with the table (they decide only which
    // candidates are tried, never where a check reads).
    for (const auto& filed : filters_) {
      if (filed.filter >= network_size || filed.pattern_at > pattern_block_size) return false;
    }
    // One pass over the slots checks them and marks their tokens.
    size_present(capacity);
    std::size_t empty = 0;
    for (const auto& slot : slots_) {
      if (slot.token == 0) {
        ++empty;
        continue;
      }
      if (slot.begin > slot.end || slot.end > count) return false;
      mark(slot.token);
    }
    if (capacity != 0 && empty == 0) return false;
    mask_ = capacity == 0 ? 0 : capacity - 1;
    return true;
  }

 private:
  struct Slot {
    std::uint32_t token = 0, begin = 0, end = 0;
  };

  // Eight bits a slot, so at least 16 a filed token (a table is at most half
  // full): few false hits, and 64 KB for 32,000 tokens.
  void size_present(std::size_t capacity) {
    std::size_t bits = 1024;
    while (bits < capacity * 8) bits *= 2;
    present_.assign(bits / 64, 0);
    present_mask_ = static_cast<std::uint32_t>(bits - 1);
  }
  void mark(std::uint32_t token) {
    const std::uint32_t bit = token & present_mask_;
    present_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  void mark_present() {
    size_present(slots_.size());
    for (const auto& slot : slots_)
      if (slot.token != 0) mark(slot.token);
  }

  // The tables a look-up reads: the cache bytes where they lie, or the owned
  // copies (a build's, or a load's from bytes not aligned for them).
  std::span<const Slot> slots_;
  std::span<const FiledFilter> filters_;
  std::vector<Slot> owned_slots_;
  std::vector<FiledFilter> owned_filters_;
  std::size_t mask_ = 0;
  std::vector<std::uint64_t> present_;
  std::uint32_t present_mask_ = 0;
};

struct HostIndex {
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_host;
};

// Rules of options alone that name the sites they apply on
// ("*$script,3p,denyallow=…,domain=a.example"): filed under each such site,
// so that a check tries only those of its page's site and the sites above it.
struct DomainFiling {
  std::uint32_t domain;  // site_hash of the site's name
  std::uint32_t filter;
  bool operator<(const DomainFiling& o) const { return domain != o.domain ? domain < o.domain : filter < o.filter; }
};

// Entries of a host, in a table sorted by host for binary search.
template <class Entries>
struct HostEntry {
  std::string_view host;
  Entries entries;
  bool operator<(std::string_view other) const { return host < other; }
};
template <class Table>
const typename Table::value_type* find_host(const Table& table, std::string_view host) {
  const auto it = std::lower_bound(table.begin(), table.end(), host);
  return it != table.end() && it->host == host ? &*it : nullptr;
}

} // namespace

namespace {
// Characters that need none of the checks below: most selectors hold nothing else.
constexpr auto kPlainSelectorChars = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (char c : std::string_view("{}<\\/;\"'()[]")) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();
} // namespace

bool safe_selector(std::string_view sel) {
  if (sel.empty() || sel.size() > 4096) return false;
  if (sel.front() == '@' || sel.front() == ',' || sel.back() == ',') return false;
  if (std::all_of(sel.begin(), sel.end(), [](char c) { return kPlainSelectorChars[static_cast<unsigned char>(c)]; }))
    return true;
  int paren = 0, bracket = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sel.size(); ++i) {
    const char c = sel[i];
    // Braces are refused even inside quotes and escapes, so no piece of a
    // selector can ever open or close a rule block.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '{' || c == '}' || c == '<') return false;
    if (c == '\\') {
      // "\[" is an escaped character; a hexadecimal escape could spell a
      // quote or bracket the checks below would not see, and a final
      // backslash would swallow the rule that follows.
      if (i + 1 >= sel.size()) return false;
      const char n = sel[i + 1];
      if ((n >= '0' && n <= '9') || (n >= 'a' && n <= 'f') || (n >= 'A' && n <= 'F')) return false;
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < sel.size() && sel[i + 1] == '*') return false;
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == ';') return false;
    if (c == '"' || c == '\'') quote = c;
    else if (c == '(') ++paren;
    else if (c == ')' && --paren < 0) return false;
    else if (c == '[') ++bracket;
    else if (c == ']' && --bracket < 0) return false;
  }
  return quote == 0 && paren == 0 && bracket == 0;
}

std::optional<RequestType> request_type_from_name(std::string_view name) {
  static const std::unordered_map<std::string_view, RequestType> names = {
      {"document", RequestType::document},      {"main_frame", RequestType::document},
      {"subdocument", RequestType::subdocument}, {"sub_frame", RequestType::subdocument},
      {"script", RequestType::script},          {"stylesheet", RequestType::stylesheet},
      {"image", RequestType::image},            {"imageset", RequestType::image},
      {"media", RequestType::media},            {"font", RequestType::font},
      {"object", RequestType::object},          {"xmlhttprequest", RequestType::xmlhttprequest},
      {"xhr", RequestType::xmlhttprequest},     {"fetch", RequestType::xmlhttprequest},
      {"ping", RequestType::ping},              {"beacon", RequestType::ping},
      {"websocket", RequestType::websocket},    {"other", RequestType::other},
  };
  const auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Where the payload begins in a sealed cache (after magic, version, length
// and hash): alignment is counted from the cache's first byte.
constexpr std::size_t kPayloadOffset = 8 + 4 + 8 + 8;

// Little-endian writing and bounds-checked reading of the cache payload.
static_assert(std::endian::native == std::endian::little, "the cache is written in the machine's byte order");
class CacheWriter {
 public:
  void u8(std::uint8_t v) { out_ += static_cast<char>(v); }
  void u32(std::uint32_t v) { raw(v); }
  void u64(std::uint64_t v) { raw(v); }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void strs(const std::vector<std::string>& list) {
    u32(static_cast<std::uint32_t>(list.size()));
    for (const auto& s : list) str(s);
  }
  void u32s(const std::vector<std::uint32_t>& list) {
    u32(static_cast<std::uint32_t>(list.size()));
    bytes(list.data(), list.size() * 4);
  }
  void bytes(const void* data, std::size_t n) { out_.append(static_cast<const char*>(data), n); }
  // Zeros up to the next multiple of `alignment`, counted in the sealed cache.
  void pad(std::size_t alignment) {
    while ((kPayloadOffset + out_.size()) % alignment != 0) out_ += '\0';
  }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  template <class T>
  void raw(T v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out_.append(bytes, sizeof v);
  }
  std::string out_;
};

// Reads past the end give zeros and mark the reader failed.
class CacheReader {
 public:
  explicit CacheReader(std::string_view in) : in_(in) {}
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool done() const { return at_ == in_.size(); }
  // Whether `count` items of at least `each` bytes can still be there, so a
  // forged count cannot make a reader allocate without bound.
  [[nodiscard]] bool fits(std::uint64_t count, std::size_t each) {
    if (ok_ && count <= (in_.size() - at_) / each) return true;
    ok_ = false;
    return false;
  }
  std::uint8_t u8() { return fixed<std::uint8_t>(); }
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::uint64_t u64() { return fixed<std::uint64_t>(); }
  // A text in place: the view lives as long as the bytes read.
  std::string_view str() {
    const std::uint32_t n = u32();
    if (!fits(n, 1)) return {};
    const auto s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  // Past the writer's padding up to a multiple of `alignment`.
  bool skip_padding(std::size_t alignment) {
    const std::size_t pad = (alignment - (kPayloadOffset + at_) % alignment) % alignment;
    if (!fits(pad, 1)) return false;
    at_ += pad;
    return true;
  }
  // `count` items of a plain type: viewed where they lie when the bytes are
  // aligned for them, otherwise copied into `owned`.
  template <class T>
  bool array(std::uint32_t count, std::vector<T>& owned, std::span<const T>& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!fits(count, sizeof(T))) return false;
    const char* at = in_.data() + at_;
    if (reinterpret_cast<std::uintptr_t>(at) % alignof(T) == 0) {
      out = {reinterpret_cast<const T*>(at), count};
    } else {
      owned.resize(count);
      if (count > 0) std::memcpy(owned.data(), at, std::size_t{count} * sizeof(T));
      out = owned;
    }
    at_ += std::size_t{count} * sizeof(T);
    return true;
  }
  // `n` bytes copied out whole.
  bool copy(void* out, std::size_t n) {
    if (!fits(n, 1)) return false;
    if (n > 0) std::memcpy(out, in_.data() + at_, n);
    at_ += n;
    return true;
  }
  // A counted list of texts into `pool`, whose room was set aside before:
  // the span views the pool, which never moves.
  bool strs(std::vector<std::string_view>& pool, std::span<const std::string_view>& out) {
    const std::uint32_t n = u32();
    if (!fits(n, 4) || pool.capacity() - pool.size() < n) return ok_ = false;
    const std::size_t first = pool.size();
    for (std::uint32_t k = 0; k < n; ++k) pool.push_back(str());
    out = {pool.data() + first, n};
    return ok_;
  }
  bool u32s(std::vector<std::uint32_t>& out) {
    const std::uint32_t n = u32();
    if (!fits(n, 4)) return false;
    out.resize(n);
    return copy(out.data(), std::size_t{n} * 4);
  }
  bool u32s(std::vector<std::uint32_t>& pool, std::span<const std::uint32_t>& out) {
    const std::uint32_t n = u32();
    if (!fits(n, 4) || pool.capacity() - pool.size() < n) return ok_ = false;
    const std::size_t first = pool.size();
    pool.resize(first + n);
    out = {pool.data() + first, n};
    return copy(pool.data() + first, std::size_t{n} * 4);
  }

 private:
  template <class T>
  T fixed() {
    if (!ok_ || in_.size() - at_ < sizeof(T)) {
      ok_ = false;
      return 0;
    }
    T v;
    std::memcpy(&v, in_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string_view in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The bytes an engine reads in place: kept in memory, or a cache file mapped
// read-only (the file is only ever replaced by a rename, never rewritten in
// place, so the mapping stays whole).
class Storage {
 public:
  Storage() = default;
  explicit Storage(std::string bytes) : owned_(std::move(bytes)), bytes_(owned_) {}
  Storage(void* map, std::size_t size) : map_(map), map_size_(size), bytes_(static_cast<const char*>(map), size) {}
  Storage(Storage&& other) noexcept { *this = std::move(other); }
  Storage& operator=(Storage&& other) noexcept {
    if (this == &other) return *this;
    release();
    owned_ = std::move(other.owned_);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    bytes_ = map_ ? std::string_view(static_cast<const char*>(map_), map_size_) : std::string_view(owned_);
    other.bytes_ = {};
    return *this;
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() { release(); }
  [[nodiscard]] std::string_view bytes() const { return bytes_; }

 private:
  void release() {
    if (map_) ::munmap(map_, map_size_);
    map_ = nullptr;
  }
  std::string owned_;
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::string_view bytes_;
};

// Whether an "!#if" condition holds for this browser: a WebKit browser that
// serves no replacement resources and does no HTML filtering, which the lists
// call `env_safari`; every other name is false, as for a browser the lists do
// not know. A condition that does not parse is false, so its rules, meant for
// some other browser, are not applied.
class ListCondition {
 public:
  explicit ListCondition(std::string_view text) : s_(text) {}
  bool value() {
    const bool v = any();
    skip_space();
    return ok_ && at_ == s_.size() && v;
  }

 private:
  static constexpr int kMaxNesting = 32;
  void skip_space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) ++at_;
  }
  bool eat(std::string_view token) {
    skip_space();
    if (s_.substr(at_, token.size()) != token) return false;
    at_ += token.size();
    return true;
  }
  bool any() {
    bool v = all();
    while (ok_ && eat("||")) v = all() || v;
    return v;
  }
  bool all() {
    bool v = unary();
    while (ok_ && eat("&&")) v = unary() && v;
    return v;
  }
  bool unary() {
    if (++nesting_ > kMaxNesting) return ok_ = false;
    bool v = false;
    if (eat("!")) {
      v = !unary();
    } else if (eat("(")) {
      v = any();
      if (!eat(")")) ok_ = false;
    } else {
      skip_space();
      const auto from = at_;
      while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '_')) ++at_;
      if (at_ == from) ok_ = false;
      v = s_.substr(from, at_ - from) == "env_safari";
    }
    --nesting_;
    return v;
  }
  std::string_view s_;
  std::size_t at_ = 0;
  int nesting_ = 0;
  bool ok_ = true;
};
bool list_condition(std::string_view text) { return ListCondition(text).value(); }

// An "!#include" name the engine asks for: a relative path of plain names,
// none of them "." or "..", so that resolved against the including list's
// address it stays on that list's origin, in its folder or below.
bool include_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (auto piece : Pieces(name, '/')) {
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char c : piece)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The engine as a build makes it from list text, before it is written into
// the form that checks read in place (the cache form).
struct Draft {
  std::vector<DraftFilter> network;
  TokenBuckets buckets;  // token → filters
  std::vector<std::uint32_t> untokened;  // no token to file them under, no /regex/ either
  std::vector<DomainFiling> by_domain;
  std::vector<DomainFiling> by_entity;  // the same for rules naming only entities ("example.*")
  // The untokened rules, screened in one pass over the address for all of
  // them: /regex/ rules by their own expression (a hit is a match), the others
  // by their longest literal run (a hit still needs the rule's own match).
  // Match-case rules are screened against the address as given, the others
  // against its lower-cased copy.
  Screen screen_lower, screen_cased;
  std::vector<std::uint32_t> page_exceptions;  // generichide / elemhide
  std::vector<DraftCosmetic> cosmetic;
  std::vector<std::uint32_t> generic;  // no include domain
  HostIndex specific;
  std::unordered_set<std::string> generic_exceptions;
  std::unordered_map<std::string, std::vector<std::string>> specific_exceptions;  // host → selectors
  BuildStats stats;

  void add_line(std::string_view raw, std::unordered_set<std::string>& bad,
                std::vector<DraftFilter>& network_lines, ListReport& report) {
    auto line = trim(raw);
    if (line.empty() || line.front() == '!' || (line.front() == '[' && line.back() == ']')) return;
    if (line.size() > 8192) {
      ++stats.ignored_lines;
      return;
    }
    // Host files: "0.0.0.0 host" / "127.0.0.1 host".
    if (line.starts_with("0.0.0.0 ") || line.starts_with("127.0.0.1 ") || line.starts_with("::1 ")) {
      auto host = trim(line.substr(line.find(' ') + 1));
      if (const auto hash = host.find('#'); hash != std::string_view::npos) host = trim(host.substr(0, hash));
      if (host.empty() || host.find_first_of(" \t/^*|$") != std::string_view::npos || host == "localhost" ||
          host == "0.0.0.0" || host.find('.') == std::string_view::npos) {
        ++stats.ignored_lines;
        return;
      }
      std::string ignored;
      if (auto f = parse_network("||" + lowered(host) + "^", &ignored)) network_lines.push_back(std::move(*f));
      return;
    }
    auto cosmetic_left_out = [&] {
      ++stats.ignored_lines;
      if (report.cosmetic_left_out++ == 0) report.first_cosmetic_left_out = std::string(line);
    };
    for (std::string_view sep : {"#@#", "##"}) {
      const auto at = line.find(sep);
      if (at == std::string_view::npos) continue;
      const auto domains = line.substr(0, at);
      // "#?#", "#$#" and friends have another character between the hashes.
      if (!add_cosmetic(domains, line.substr(at + sep.size()), sep == "#@#")) cosmetic_left_out();
      return;
    }
    if (line.find("#?#") != std::string_view::npos || line.find("#$#") != std::string_view::npos ||
        line.find("#@?#") != std::string_view::npos || line.find("#@$#") != std::string_view::npos ||
        line.find("#%#") != std::string_view::npos) {
      cosmetic_left_out();
      return;
    }
    std::string target;
    std::string_view unsupported;
    auto f = parse_network(line, &target, &unsupported);
    if (!target.empty()) {
      bad.insert(target);
      return;
    }
    if (!f) {
      ++stats.ignored_lines;
      if (!unsupported.empty() && report.unsupported_rules++ == 0) {
        report.first_unsupported = std::string(line);
        report.first_option = std::string(unsupported);
      }
      return;
    }
    network_lines.push_back(std::move(*f));
  }

  bool add_cosmetic(std::string_view domains, std::string_view selector, bool exception) {
    selector = trim(selector);
    if (selector.starts_with("+js(") || procedural(selector) || !safe_selector(selector)) return false;
    DraftCosmetic rule;
    rule.selector = std::string(selector);
    if (!domains.empty()) {
      bool named_any = false;
      for (auto d : Pieces(domains, ',')) {
        d = trim(d);
        if (d.empty()) return false;
        const bool out = d.front() == '~';
        if (out) d.remove_prefix(1);
        if (!out) named_any = true;
        // Path patterns and wildcards other than entities ("example.*") are
        // not supported: the entry is skipped, the rest of the rule kept.
        if (d.empty() || d.find_first_of("/ ") != std::string_view::npos) continue;
        if (d.find('*') != std::string_view::npos && !(d.ends_with(".*") && d.find('*') == d.size() - 1))
          continue;
        (out ? rule.exclude : rule.include).push_back(lowered(d));
      }
      if (named_any && rule.include.empty()) return false;
    }
    if (exception) {
      if (rule.include.empty()) generic_exceptions.insert(rule.selector);
      for (const auto& h : rule.include) specific_exceptions[h].push_back(rule.selector);
      ++stats.cosmetic_rules;
      return true;
    }
    const auto index = static_cast<std::uint32_t>(cosmetic.size());
    if (rule.include.empty()) generic.push_back(index);
    for (const auto& h : rule.include) specific.by_host[h].push_back(index);
    cosmetic.push_back(std::move(rule));
    ++stats.cosmetic_rules;
    return true;
  }

  // Takes the parsed rules as they were listed; a rule switched off by a
  // $badfilter or listed before stays in `network`, unlisted and unindexed.
  void index_network(std::vector<DraftFilter>&& parsed, const std::unordered_set<std::string>& bad) {
    network = std::move(parsed);
    std::vector<std::uint32_t> tokens;  // every listed filter's tokens, one after another
    std::vector<std::uint32_t> token_end;
    tokens.reserve(network.size() * 4);
    token_end.reserve(network.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(network.size());
    for (auto& f : network) {
      // `network` no longer grows, so the views of its lines stay valid.
      if ((!bad.empty() && bad.count(f.raw)) || !seen.insert(f.raw).second) {
        f.listed = false;
      } else {
        filter_tokens(f, tokens);
        ++stats.network_rules;
      }
      token_end.push_back(static_cast<std::uint32_t>(tokens.size()));
    }
    TokenCounts frequency(tokens.size());
    for (auto t : tokens) frequency.add(t);
    std::vector<TokenBuckets::Filing> filed;
    filed.reserve(network.size());
    RE2::Options set_options;
    set_options.set_log_errors(false);
    set_options.set_max_mem(64 << 20);
    set_options.set_case_sensitive(false);
    auto lower_set = std::make_unique<re2::RE2::Set>(set_options, RE2::UNANCHORED);
    set_options.set_case_sensitive(true);
    auto cased_set = std::make_unique<re2::RE2::Set>(set_options, RE2::UNANCHORED);
    for (std::uint32_t i = 0; i < network.size(); ++i) {
      const auto& f = network[i];
      if (!f.listed) continue;
      if (f.generichide || f.elemhide) page_exceptions.push_back(i);
      if (f.types == 0) continue;
      const auto first = i == 0 ? 0 : token_end[i - 1];
      if (first == token_end[i] && f.pattern.empty() && !f.is_regex && !f.host_anchor && !f.start_anchor &&
          !f.include_domains.empty() &&
          std::none_of(f.include_domains.begin(), f.include_domains.end(),
                       [](const std::string& d) { return d.ends_with(".*"); })) {
        for (const auto& d : f.include_domains) by_domain.push_back({site_hash(d), i});
        continue;
      }
      // Those that name only entities are filed under the entity's name
      // ("example" of "example.*"), looked up with the page's entity form.
      if (first == token_end[i] && f.pattern.empty() && !f.is_regex && !f.host_anchor && !f.start_anchor &&
          !f.include_domains.empty() &&
          std::all_of(f.include_domains.begin(), f.include_domains.end(),
                      [](const std::string& d) { return d.size() > 2 && d.ends_with(".*"); })) {
        for (const auto& d : f.include_domains) by_entity.push_back({site_hash(std::string_view(d).substr(0, d.size() - 2)), i});
        continue;
      }
      if (first == token_end[i]) {
        auto& set = f.match_case ? *cased_set : *lower_set;
        auto& screen = f.match_case ? screen_cased : screen_lower;
        if (f.is_regex) {
          if (auto atom = required_atom(f.pattern, f.match_case)) {
            screen.atoms.resize(screen.owners.size());
            screen.atoms.push_back(std::move(*atom));
            screen.owners.push_back({i, false, Screen::by_atom});
            continue;
          }
          if (set.Add(f.pattern, nullptr) >= 0) {
            screen.owners.push_back({i, true, Screen::automaton});
            continue;
          }
        } else if (const auto literal = longest_literal(f.pattern); !literal.empty()) {
          if (set.Add(RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size())), nullptr) >= 0) {
            screen.owners.push_back({i, false, Screen::literal});
            continue;
          }
        }
        untokened.push_back(i);
        continue;
      }
      std::uint32_t best = tokens[first];
      std::uint64_t signature = 0;
      for (auto k = first; k < token_end[i]; ++k) {
        if (frequency.count(tokens[k]) < frequency.count(best)) best = tokens[k];
        signature |= token_signature(tokens[k]);
      }
      filed.push_back({best, i, signature});
    }
    buckets.build(std::move(filed), network);
    // A set that cannot be compiled leaves its rules to be tried one by one.
    auto settle = [&](Screen& screen, std::unique_ptr<re2::RE2::Set> built) {
      if (screen.owners.empty()) return;
      if (built->Compile()) {
        screen.set = std::move(built);
        return;
      }
      for (const auto& owner : screen.owners) untokened.push_back(owner.filter);
      std::sort(untokened.begin(), untokened.end());
      screen.owners.clear();
    };
    settle(screen_lower, std::move(lower_set));
    settle(screen_cased, std::move(cased_set));

  }

  // The built index as the cache keeps it. Maps are written in key order, so
  // an engine read back writes the same bytes again.
  void save(CacheWriter& w) const {
    w.u64(stats.network_rules);
    w.u64(stats.cosmetic_rules);
    w.u64(stats.ignored_lines);
    // The room a load sets aside for the lists of texts and of rule numbers.
    std::uint64_t texts = 0, indices = 0;
    for (const auto& f : network) texts += f.include_domains.size() + f.exclude_domains.size() + f.denyallow.size();
    for (const auto& rule : cosmetic) texts += rule.include.size() + rule.exclude.size();
    for (const auto& entry : specific_exceptions) texts += entry.second.size();
    for (const auto& entry : specific.by_host) indices += entry.second.size();
    w.u64(texts);
    w.u64(indices);
    // The rules' patterns side by side, in rule order, before the rules: what
    // a check reads of a candidate after its flags lies close to the patterns
    // of its neighbours, not scattered between the rules' other texts. A
    // literal prefix is most often its pattern's own beginning.
    std::string block;
    std::vector<std::uint32_t> at;
    // Each rule as written follows its pattern.
    at.reserve(network.size() * 3);
    for (const auto& f : network) {
      const auto pattern_at = static_cast<std::uint32_t>(block.size());
      at.push_back(pattern_at);
      block += f.pattern;
      at.push_back(static_cast<std::uint32_t>(block.size()));
      block += f.raw;
      if (f.pattern.starts_with(f.literal_prefix)) {
        at.push_back(pattern_at);
      } else {
        at.push_back(static_cast<std::uint32_t>(block.size()));
        block += f.literal_prefix;
      }
    }
    w.str(block);
    w.u32(static_cast<std::uint32_t>(network.size()));
    for (const auto& f : network) {
      w.u8(static_cast<std::uint8_t>(f.exception | f.important << 1 | f.host_anchor << 2 | f.start_anchor << 3 |
                                     f.end_anchor << 4 | f.match_case << 5 | f.generichide << 6 | f.elemhide << 7));
      // Most rules name no site: their lists are left out, and said so.
      const bool lists = !f.include_domains.empty() || !f.exclude_domains.empty() || !f.denyallow.empty();
      w.u8(static_cast<std::uint8_t>(static_cast<unsigned>(f.party) | (f.listed ? 4u : 0u) | (f.is_regex ? 8u : 0u) |
                                     (lists ? 16u : 0u)));
      w.u32(f.types);
      const std::size_t k = static_cast<std::size_t>(&f - network.data());
      w.u32(at[3 * k]);
      w.u32(static_cast<std::uint32_t>(f.pattern.size()));
      w.u32(at[3 * k + 2]);
      w.u32(static_cast<std::uint32_t>(f.literal_prefix.size()));
      w.u32(at[3 * k + 1]);
      w.u32(static_cast<std::uint32_t>(f.raw.size()));
      if (lists) {
        w.strs(f.include_domains);
        w.strs(f.exclude_domains);
        w.strs(f.denyallow);
      }
    }
    buckets.save(w, [&](std::uint32_t filter) { return at[3 * filter]; });
    w.u32s(untokened);
    for (const auto* table : {&by_domain, &by_entity}) {
      std::vector<DomainFiling> domains = *table;
      std::sort(domains.begin(), domains.end());
      w.u32(static_cast<std::uint32_t>(domains.size()));
      w.bytes(domains.data(), domains.size() * sizeof(DomainFiling));
    }
    for (const Screen* screen : {&screen_lower, &screen_cased}) {
      w.u32(static_cast<std::uint32_t>(screen->owners.size()));
      for (const auto& owner : screen->owners) {
        w.u32(owner.filter);
        w.u8(owner.kind);
        if (owner.kind == Screen::by_atom) w.str(screen->atoms[static_cast<std::size_t>(&owner - screen->owners.data())]);
      }
    }
    w.u32s(page_exceptions);
    w.u32(static_cast<std::uint32_t>(cosmetic.size()));
    for (const auto& rule : cosmetic) {
      w.str(rule.selector);
      w.strs(rule.include);
      w.strs(rule.exclude);
    }
    w.u32s(generic);
    auto sorted_keys = [](const auto& map) {
      std::vector<std::string_view> keys;
      keys.reserve(map.size());
      for (const auto& entry : map) keys.emplace_back(entry.first);
      std::sort(keys.begin(), keys.end());
      return keys;
    };
    const auto hosts = sorted_keys(specific.by_host);
    w.u32(static_cast<std::uint32_t>(hosts.size()));
    for (auto host : hosts) {
      w.str(host);
      w.u32s(specific.by_host.find(std::string(host))->second);
    }
    std::vector<std::string_view> generic_excepted(generic_exceptions.begin(), generic_exceptions.end());
    std::sort(generic_excepted.begin(), generic_excepted.end());
    w.u32(static_cast<std::uint32_t>(generic_excepted.size()));
    for (auto selector : generic_excepted) w.str(selector);
    const auto excepted_hosts = sorted_keys(specific_exceptions);
    w.u32(static_cast<std::uint32_t>(excepted_hosts.size()));
    for (auto host : excepted_hosts) {
      w.str(host);
      w.strs(specific_exceptions.find(std::string(host))->second);
    }
  }

  void build(const std::vector<std::string_view>& lists, const Engine::IncludeReader& include) {
    std::unordered_set<std::string> bad;
    std::vector<DraftFilter> network_lines;
    stats.lists.resize(lists.size());
    for (std::size_t k = 0; k < lists.size(); ++k) read_list(lists[k], k, 0, include, bad, network_lines);
    index_network(std::move(network_lines), bad);
  }

  // One list's text, or a text it includes, line by line (LF, CR LF or CR),
  // with its "!#if" blocks and "!#include" lines. Each text's blocks are its
  // own: an included text cannot close a block of the text that includes it.
  void read_list(std::string_view text, std::size_t k, int depth, const Engine::IncludeReader& include,
                 std::unordered_set<std::string>& bad, std::vector<DraftFilter>& network_lines) {
    ListReport& report = stats.lists[k];
    struct Block {
      bool outer_read;  // whether the lines around the block are read
      bool branch;      // whether the branch we are in holds
    };
    std::vector<Block> blocks;
    bool reading = true;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find_first_of("\r\n", start);
      if (end == std::string_view::npos) end = text.size();
      const auto raw = text.substr(start, end - start);
      start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
      const auto line = trim(raw);
      if (line.starts_with("!#if ") || line == "!#if") {
        blocks.push_back({reading, list_condition(line.substr(4))});
        reading = reading && blocks.back().branch;
      } else if (line == "!#else") {
        if (blocks.empty()) continue;
        blocks.back().branch = !blocks.back().branch;
        reading = blocks.back().outer_read && blocks.back().branch;
      } else if (line == "!#endif") {
        if (blocks.empty()) continue;
        reading = blocks.back().outer_read;
        blocks.pop_back();
      } else if (line.starts_with("!#include ")) {
        if (!reading) continue;
        const auto name = trim(line.substr(10));
        std::optional<std::string> included;
        if (include && depth < Engine::kMaxIncludeDepth && include_name_ok(name)) included = include(k, name);
        if (included) {
          read_list(*included, k, depth + 1, include, bad, network_lines);
        } else if (report.includes_skipped++ == 0) {
          report.first_include_skipped = std::string(name);
        }
      } else if (!reading) {
        if (line.empty() || line.front() == '!' || (line.front() == '[' && line.back() == ']')) continue;
        ++report.left_out_by_condition;
        ++stats.ignored_lines;
      } else {
        add_line(raw, bad, network_lines, report);
      }
    }
  }
};

// The engine as checks read it: every text viewed in place in `storage`,
// the cache bytes (mapped from the cache file, or kept in memory), so a load
// reads the built index as it lies rather than building it again.
struct Engine::Impl {
  Storage storage;
  std::vector<NetworkFilter> network;
  std::deque<LazyRegex> regexes;  // of the /regex/ rules, by their `regex_index()`
  std::string_view pattern_block;  // the rules' patterns, side by side
  TokenBuckets buckets;  // token → filters
  std::vector<std::uint32_t> untokened;  // no token to file them under, no /regex/ either
  std::vector<DomainFiling> by_domain;
  std::array<std::uint64_t, 16> by_domain_present{};  // a bit of each site's hash that `by_domain` files
  std::vector<DomainFiling> by_entity;  // the rules naming only entities, by the entity's name
  std::array<std::uint64_t, 16> by_entity_present{};
  std::array<std::uint64_t, 16> entity_label_present{};  // a bit of the hash of each such name's last label
  // The untokened rules, screened in one pass over the address for all of
  // them: /regex/ rules by their own expression (a hit is a match), the others
  // by their longest literal run (a hit still needs the rule's own match).
  // Match-case rules are screened against the address as given, the others
  // against its lower-cased copy.
  Screen screen_lower, screen_cased;
  std::vector<std::uint32_t> page_exceptions;  // generichide / elemhide
  std::vector<CosmeticRule> cosmetic;
  std::vector<std::uint32_t> generic;  // no include domain
  std::vector<HostEntry<std::span<const std::uint32_t>>> specific;  // host → cosmetic rules
  std::vector<std::string_view> generic_exceptions;  // sorted
  std::vector<HostEntry<std::span<const std::string_view>>> specific_exceptions;  // host → selectors
  // What the spans above view: set aside whole before they are filled.
  std::vector<std::string_view> text_pool;
  std::vector<std::uint32_t> index_pool;
  // The site hash of each include and exclude entry of the network rules,
  // beside the entry in `text_pool` (0 for the pool's other texts).
  std::vector<std::uint32_t> domain_hashes;
  BuildStats stats;

  // Every index is checked against what it points into; the texts are
  // viewed where they lie, and only the two screening sets are compiled
  // (the /regex/ rules' own expressions wait for their first use). Anything
  // amiss refuses the whole cache.
  bool load(CacheReader& r) {
    stats.network_rules = r.u64();
    stats.cosmetic_rules = r.u64();
    stats.ignored_lines = r.u64();
    const std::uint64_t texts = r.u64();
    const std::uint64_t indices = r.u64();
    if (!r.fits(texts, 4) || !r.fits(indices, 4)) return false;
    text_pool.reserve(texts);
    index_pool.reserve(indices);
    const std::string_view patterns = r.str();
    // The three lists of a rule are read one after another, so they lie side by side in the pool.
    auto domains = [&](std::uint32_t& count) {
      std::span<const std::string_view> list;
      if (!r.strs(text_pool, list)) return false;
      count = static_cast<std::uint32_t>(list.size());
      return true;
    };
    // The fixed part of a rule, read at once: flags, more flags, types, and
    // where its pattern, literal prefix and text lie in the pattern block.
    struct Fixed {
      std::uint8_t flags, more;
      std::uint32_t types;
      std::uint32_t pieces[6];
    };
    constexpr std::size_t kFixed = 2 + 4 + 6 * 4;
    const std::uint32_t filters = r.u32();
    if (!r.fits(filters, kFixed)) return false;
    network.resize(filters);
    for (auto& f : network) {
      char raw_fixed[kFixed];
      if (!r.copy(raw_fixed, kFixed)) return false;
      Fixed fixed;
      fixed.flags = static_cast<std::uint8_t>(raw_fixed[0]);
      fixed.more = static_cast<std::uint8_t>(raw_fixed[1]);
      std::memcpy(&fixed.types, raw_fixed + 2, 4);
      std::memcpy(fixed.pieces, raw_fixed + 6, sizeof fixed.pieces);
      const std::uint8_t flags = fixed.flags, more = fixed.more;
      f.exception = flags & 1;
      f.important = flags & 2;
      f.host_anchor = flags & 4;
      f.start_anchor = flags & 8;
      f.end_anchor = flags & 16;
      f.match_case = flags & 32;
      f.generichide = flags & 64;
      f.elemhide = flags & 128;
      if ((more & 3) > 2 || more > 31 || (fixed.types & ~kAllTypes) != 0) return false;
      f.party = static_cast<Party>(more & 3);
      f.listed = more & 4;
      f.types = fixed.types;
      for (int k = 0; k < 6; k += 2) {
        if (fixed.pieces[k] > patterns.size() || fixed.pieces[k + 1] > patterns.size() - fixed.pieces[k]) return false;
      }
      f.pattern_data = patterns.data() + fixed.pieces[0];
      f.pattern_size = fixed.pieces[1];
      f.prefix_data = patterns.data() + fixed.pieces[2];
      f.aux = fixed.pieces[3];
      // The rule as written follows its pattern.
      if (fixed.pieces[4] != fixed.pieces[0] + fixed.pieces[1]) return false;
      f.raw_size = fixed.pieces[5];
      if (more & 16) {
        f.domains = text_pool.data() + text_pool.size();
        if (!domains(f.n_include) || !domains(f.n_exclude) || !domains(f.n_denyallow)) return false;
      }
      if (more & 8) {
        if (f.aux != 0) return false;  // a /regex/ rule has no literal prefix
        f.is_regex = true;
        f.aux = static_cast<std::uint32_t>(regexes.size());
        regexes.emplace_back(f.pattern(), f.match_case);
      }
    }
    if (!buckets.load(r, network.size(), patterns.size())) return false;
    pattern_block = patterns;
    auto numbers = [&](std::vector<std::uint32_t>& out, std::size_t bound) {
      return r.u32s(out) && std::all_of(out.begin(), out.end(), [&](std::uint32_t i) { return i < bound; });
    };
    if (!numbers(untokened, network.size())) return false;
    auto filings = [&](std::vector<DomainFiling>& table, std::array<std::uint64_t, 16>& present) {
      const std::uint32_t filed = r.u32();
      if (!r.fits(filed, sizeof(DomainFiling))) return false;
      table.resize(filed);
      if (!r.copy(table.data(), table.size() * sizeof(DomainFiling))) return false;
      for (std::size_t k = 0; k < table.size(); ++k) {
        if (table[k].filter >= network.size() || (k > 0 && table[k] < table[k - 1])) return false;
        present[(table[k].domain & 1023) >> 6] |= std::uint64_t{1} << (table[k].domain & 63);
      }
      return true;
    };
    if (!filings(by_domain, by_domain_present) || !filings(by_entity, by_entity_present)) return false;
    for (const auto& filing : by_entity) {
      const auto& f = network[filing.filter];
      for (const auto& d : f.include_domains()) {
        if (d.size() <= 2 || !d.ends_with(".*")) continue;
        const auto name = d.substr(0, d.size() - 2);
        const auto h = site_hash(name.substr(name.rfind('.') + 1));
        entity_label_present[(h & 1023) >> 6] |= std::uint64_t{1} << (h & 63);
      }
    }
    for (Screen* screen : {&screen_lower, &screen_cased}) {
      const std::uint32_t owners = r.u32();
      if (!r.fits(owners, 5)) return false;
      screen->owners.resize(owners);
      for (auto& owner : screen->owners) {
        owner.filter = r.u32();
        const std::uint8_t kind = r.u8();
        if (!r.ok() || owner.filter >= network.size() || kind > Screen::by_atom) return false;
        owner.kind = static_cast<Screen::Kind>(kind);
        // A hit of an exact owner is taken as a match: only a /regex/ rule's
        // own expression in the automaton is exact.
        owner.exact = owner.kind == Screen::automaton;
        if ((owner.kind != Screen::literal) != network[owner.filter].is_regex) return false;
        if (owner.kind == Screen::by_atom) {
          const std::string_view atom = r.str();
          if (!r.ok() || atom.size() < LiteralScreen::kMinLength) return false;
          const auto k = static_cast<std::uint32_t>(&owner - screen->owners.data());
          screen->atom_screen.add(atom, k);
          screen->atom_owners.push_back(k);
        }
      }
      screen->atom_screen.seal();
    }
    // The screens' automata are compiled on a second thread while the rest
    // is read (they need only the rules, read by now), and waited for
    // before the engine is handed out.
    struct Compiling {
      std::thread thread;
      bool ok = false;
      ~Compiling() {
        if (thread.joinable()) thread.join();
      }
      bool wait() {
        if (thread.joinable()) thread.join();
        return ok;
      }
    } compiling;
    auto compile_both = [this, &compiling] {
      compiling.ok = compile_screen(screen_lower, false) && compile_screen(screen_cased, true);
    };
    if (screen_lower.owners.size() + screen_cased.owners.size() < 32) {
      compile_both();  // too little to be worth a thread
    } else {
      try {
        compiling.thread = std::thread(compile_both);
      } catch (const std::system_error&) {
        compile_both();
      }
    }
    if (!numbers(page_exceptions, network.size())) return false;
    const std::uint32_t rules = r.u32();
    if (!r.fits(rules, 12)) return false;
    cosmetic.resize(rules);
    for (auto& rule : cosmetic) {
      rule.selector = r.str();
      if (!r.strs(text_pool, rule.include) || !r.strs(text_pool, rule.exclude)) return false;
    }
    if (!numbers(generic, cosmetic.size())) return false;
    const std::uint32_t hosts = r.u32();
    if (!r.fits(hosts, 8)) return false;
    // Keys come in strictly rising order, as written: no key twice, and the
    // tables are sorted for their binary search.
    std::string_view previous;
    auto next_key = [&](std::uint32_t k) {
      const std::string_view key = r.str();
      if (!r.ok() || (k > 0 && key <= previous)) return false;
      previous = key;
      return true;
    };
    specific.resize(hosts);
    for (std::uint32_t k = 0; k < hosts; ++k) {
      auto& entry = specific[k];
      if (!next_key(k) || !r.u32s(index_pool, entry.entries)) return false;
      entry.host = previous;
      for (auto i : entry.entries)
        if (i >= cosmetic.size()) return false;
    }
    const std::uint32_t generic_excepted = r.u32();
    if (!r.fits(generic_excepted, 4)) return false;
    generic_exceptions.resize(generic_excepted);
    for (std::uint32_t k = 0; k < generic_excepted; ++k) {
      if (!next_key(k)) return false;
      generic_exceptions[k] = previous;
    }
    const std::uint32_t excepted_hosts = r.u32();
    if (!r.fits(excepted_hosts, 8)) return false;
    specific_exceptions.resize(excepted_hosts);
    for (std::uint32_t k = 0; k < excepted_hosts; ++k) {
      auto& entry = specific_exceptions[k];
      if (!next_key(k) || !r.strs(text_pool, entry.entries)) return false;
      entry.host = previous;
    }
    if (!r.ok() || !r.done() || !compiling.wait()) return false;
    domain_hashes.assign(text_pool.size(), 0);
    for (const auto& f : network) {
      if (!f.domains) continue;
      const std::size_t at = static_cast<std::size_t>(f.domains - text_pool.data());
      for (std::size_t k = 0; k < std::size_t{f.n_include} + f.n_exclude; ++k)
        domain_hashes[at + k] = site_hash(f.domains[k]);
    }
    return true;
  }

  // Takes sealed cache bytes as the engine's own and reads the index in
  // them; false when the header, the hash or the index is amiss.
  bool adopt(Storage bytes);

  bool generic_excepted(std::string_view selector) const {
    return std::binary_search(generic_exceptions.begin(), generic_exceptions.end(), selector);
  }

  // The screens of a screen's owners; false when any pattern or the set
  // itself does not compile.
  bool compile_screen(Screen& screen, bool cased) const {
    if (screen.owners.empty()) return true;
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    options.set_case_sensitive(cased);
    auto set = std::make_unique<re2::RE2::Set>(options, RE2::UNANCHORED);
    for (std::uint32_t k = 0; k < screen.owners.size(); ++k) {
      const auto& f = network[screen.owners[k].filter];
      std::string pattern;
      if (screen.owners[k].kind == Screen::by_atom) continue;
      if (f.is_regex) {
        pattern = std::string(f.pattern());
      } else {
        const auto literal = longest_literal(f.pattern());
        if (literal.empty()) return false;
        if (literal.size() >= LiteralScreen::kMinLength) {
          screen.literals.add(literal, k);
          continue;
        }
        pattern = RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size()));
      }
      if (set->Add(pattern, nullptr) != static_cast<int>(screen.set_owners.size())) return false;
      screen.set_owners.push_back(k);
    }
    screen.literals.seal();
    if (screen.set_owners.empty()) return true;
    if (!set->Compile()) return false;
    screen.set = std::move(set);
    return true;
  }

};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

// A build writes its index in the cache form and reads it in place, as a
// load from the cache does: one form for checks, whichever way it came.
Engine Engine::from_lists(const std::vector<std::string_view>& lists, const IncludeReader& include) {
  Draft draft;
  draft.build(lists, include);
  CacheWriter w;
  draft.save(w);
  Engine e;
  if (!e.impl_->adopt(Storage(seal_cache_payload(w.take())))) e.impl_ = std::make_unique<Impl>();
  e.impl_->stats.lists = std::move(draft.stats.lists);
  return e;
}

const BuildStats& Engine::stats() const { return impl_->stats; }
Engine::CheckWork Engine::last_check_work() { return check_work; }
bool Engine::empty() const { return impl_->stats.network_rules == 0 && impl_->cosmetic.empty(); }

std::optional<Decision> Engine::check(std::string_view url, std::string_view source, RequestType type) const {
  // Past the bound, the rules see the address's beginning only, so the work
  // of one check has a ceiling whatever a page puts in its addresses.
  if (url.size() > kAddressBound) url = url.substr(0, kAddressBound);
  std::size_t host_start = 0;
  thread_local std::string url_buffer, source_buffer;
  const std::string_view lurl = lowered_into(url_buffer, url);
  const auto host = url_host(lurl, &host_start);
  if (!host) return std::nullopt;
  // The address's tokens, whose look-ups begin at once: the memory they read
  // is on its way while the source is read and the screens run.
  check_work = {};
  thread_local std::vector<std::uint32_t> url_tokens;
  url_tokens.clear();
  std::uint64_t url_signature = 0;
  // Each token is looked up once: the first 64 by a scan of these, any more
  // (a long address) through a set, so an address repeating a token cannot
  // make its rules be tried again and again.
  std::uint32_t done[64];
  std::size_t done_count = 0;
  thread_local std::unordered_set<std::uint32_t> done_more;
  if (!done_more.empty()) done_more.clear();
  for (std::size_t i = 0; i < lurl.size();) {
    if (!token_char(lurl[i])) {
      ++i;
      continue;
    }
    // hash_token of the run, hashed in place (the address is lower-cased and padded already).
    std::size_t j = i + 1;
    while (j < lurl.size() && token_char(lurl[j])) ++j;
    if (j - i >= 2) {
      const std::uint32_t t = token_hash_padded(lurl.data() + i, j - i);
      url_signature |= token_signature(t);
      if (std::find(done, done + done_count, t) == done + done_count) {
        if (done_count < 64) {
          done[done_count++] = t;
          url_tokens.push_back(t);
        } else if (done_more.insert(t).second) {
          url_tokens.push_back(t);
        }
      }
    }
    i = j;
  }
  impl_->buckets.prefetch_bits(url_tokens);
  // A top-level document is first-party to itself, and its domain= context is
  // its own host: a link to a vendor's own site is not a third-party request
  // to it, whichever page it was followed from. That is how the lists'
  // authors write $third-party and $~third-party rules.
  const std::string_view source_host =
      type == RequestType::document ? *host
                                    : lowered_host_into(source_buffer, source);
  RequestContext rc{*host, source_host, {}, {}};
  rc.pool = impl_->text_pool.data();
  rc.pool_hashes = impl_->domain_hashes.data();
  thread_local std::vector<std::uint8_t> filed;
  impl_->buckets.prefetch_slots(url_tokens, filed);

  Decision decision;
  const NetworkFilter* block = nullptr;
  const NetworkFilter* allow = nullptr;
  auto consider = [&](std::uint32_t i, bool url_matched) {
    const auto& f = impl_->network[i];
    if (f.exception ? allow != nullptr : (block != nullptr && (block->important || !f.important))) return;
    if (!f.matches_context(type, rc)) return;
    if (!url_matched) {
      ++check_work.rules_tried;
      if (!f.matches_url(url, lurl, host_start, *host, impl_->regexes)) return;
    }
    (f.exception ? allow : block) = &f;
  };
  auto visit = [&](std::uint32_t i) { consider(i, false); };
  const std::uint32_t type_wanted = type_bit(type);
  // Most candidates are ruled out by their filed bits and token signature,
  // without reading the filter.
  auto filed_may_apply = [&](const FiledFilter& filed) {
    if ((filed.signature & ~url_signature) != 0) return false;
    const std::uint32_t bits = filed.bits;
    if (!(bits & type_wanted)) return false;
    if (bits & (FiledFilter::kThird | FiledFilter::kFirst)) {
      return rc.third_party() == ((bits & FiledFilter::kThird) != 0);
    }
    return true;
  };
  // The screened rules the address may match, merged in filter order with
  // the other untokened ones so the rule that decides is the same either way.
  thread_local std::vector<Screen::Owner> hits;
  hits.clear();
  // Whether the lower-cased address is all ASCII: asked at most once a check.
  std::optional<bool> ascii_url;
  thread_local std::string fold_buffer;
  auto screen = [&](const Screen& sc, std::string_view subject) {
    // A literal found twice is one hit.
    const std::size_t first_hit = hits.size();
    auto add_hit = [&](std::uint32_t k) {
      const auto filter = sc.owners[k].filter;
      for (std::size_t h = first_hit; h < hits.size(); ++h)
        if (hits[h].filter == filter) return;
      hits.push_back(sc.owners[k]);
    };
    sc.literals.scan(subject, add_hit);
    // The rules behind a literal they need (of ASCII, lower-cased). Past
    // ASCII, case folding lets two characters stand for ASCII letters, the
    // Kelvin sign for "k" and the long s for "s": they are folded in a copy,
    // which then holds an atom exactly where the expression could see one.
    if (!sc.atom_owners.empty()) {
      if (!ascii_url)
        ascii_url = std::all_of(lurl.begin(), lurl.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      sc.atom_screen.scan(*ascii_url ? lurl : folded_into(fold_buffer, lurl), add_hit);
    }
    thread_local std::vector<int> matched;
    if (!sc.set) return;
    matched.clear();
    re2::RE2::Set::ErrorInfo error{};
    const re2::StringPiece text(subject.data(), subject.size());
    // Asking only whether anything matches allocates nothing; most addresses
    // match none of the screened rules.
    if (!sc.set->Match(text, nullptr, &error) && error.kind == re2::RE2::Set::kNoError) return;
    if (sc.set->Match(text, &matched, &error)) {
      for (int k : matched) hits.push_back(sc.owners[sc.set_owners[static_cast<std::size_t>(k)]]);
    } else if (error.kind != re2::RE2::Set::kNoError) {
      // The automaton ran out of room for this address: every rule of it tries itself.
      for (auto k : sc.set_owners) hits.push_back({sc.owners[k].filter, false});
    }
  };
  screen(impl_->screen_lower, lurl);
  // The slots have arrived by now: the runs they name are asked for, and
  // come while the rest of the screening runs.
  thread_local std::vector<std::span<const FiledFilter>> runs;
  impl_->buckets.find_runs(url_tokens, filed, runs);
  // Rules filed under the page's site or a site above it.
  auto filed_under_sites = [&](std::string_view name, const std::vector<DomainFiling>& table,
                               const std::array<std::uint64_t, 16>& present) {
    site_hashes(name, [&](std::uint32_t h) {
      if (!(present[(h & 1023) >> 6] >> (h & 63) & 1)) return;
      const DomainFiling probe{h, 0};
      for (auto it = std::lower_bound(table.begin(), table.end(), probe); it != table.end() && it->domain == h; ++it)
        hits.push_back({it->filter, false});
    });
  };
  if (!impl_->by_domain.empty()) filed_under_sites(source_host, impl_->by_domain, impl_->by_domain_present);
  // And those naming entities: the page's entity form (its host less the
  // public suffix) is one of the host's beginnings that end before a dot, so
  // the sites of each such beginning are looked up, without asking the
  // public-suffix list; a rule found so is then matched exactly.
  // A name filed there ends with the beginning's last label, so a beginning
  // is looked at only when some name ends with that label.
  if (!impl_->by_entity.empty()) {
    std::size_t label = 0;
    for (std::size_t dot = source_host.find('.'); dot != std::string_view::npos;
         label = dot + 1, dot = source_host.find('.', dot + 1)) {
      const std::uint32_t h = site_hash(source_host.substr(label, dot - label));
      if (impl_->entity_label_present[(h & 1023) >> 6] >> (h & 63) & 1)
        filed_under_sites(source_host.substr(0, dot), impl_->by_entity, impl_->by_entity_present);
    }
  }
  screen(impl_->screen_cased, url);
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.filter < b.filter; });
  // The filters of the address's tokens: the ones their filed bits admit
  // are asked for now, with their patterns, and read after the screened and
  // untokened rules, so that those cache misses overlap rather than follow
  // one another. Filters are visited in the same order as one token after
  // another would visit them, after the others, as before.
  thread_local std::vector<std::uint32_t> candidates;
  candidates.clear();
  for (const auto& run : runs) {
    for (const auto& filed : run) {
      if (!filed_may_apply(filed)) continue;
      candidates.push_back(filed.filter);
      __builtin_prefetch(&impl_->network[filed.filter]);
      __builtin_prefetch(impl_->pattern_block.data() + filed.pattern_at);
    }
  }
  {
    std::size_t r = 0;
    for (auto i : impl_->untokened) {
      for (; r < hits.size() && hits[r].filter < i; ++r) consider(hits[r].filter, hits[r].exact);
      visit(i);
    }
    for (; r < hits.size(); ++r) consider(hits[r].filter, hits[r].exact);
  }
  for (auto c : candidates) visit(c);
  if (!block) return decision;
  if (allow && !block->important) {
    decision.exception = true;
    decision.filter = allow->raw();
    return decision;
  }
  decision.matched = true;
  decision.filter = block->raw();
  return decision;
}

CosmeticResources Engine::cosmetic(std::string_view page_url, bool with_generic) const {
  CosmeticResources out;
  const std::string lurl = lowered(page_url);
  std::size_t host_start = 0;
  const auto host_view = url_host(lurl, &host_start);
  if (!host_view) return out;
  const std::string host(*host_view);
  const std::string entity = entity_host(host);
  bool generichide = false, elemhide = false;
  for (auto i : impl_->page_exceptions) {
    const auto& f = impl_->network[i];
    RequestContext page{host, host, false, entity};
    page.pool = impl_->text_pool.data();
    page.pool_hashes = impl_->domain_hashes.data();
    if (!f.domain_ok(page)) continue;  // page-level rules carry no type
    if (!f.matches_url(page_url, lurl, host_start, host, impl_->regexes)) continue;
    generichide |= f.generichide;
    elemhide |= f.elemhide;
  }
  if (elemhide) return out;
  out.generichide = generichide;

  std::unordered_set<std::string_view> excepted;
  std::vector<std::string> suffixes;
  for (std::size_t pos = 0;;) {
    suffixes.push_back(std::string(host.substr(pos)));
    pos = host.find('.', pos);
    if (pos == std::string::npos) break;
    ++pos;
  }
  for (std::size_t pos = 0; !entity.empty();) {
    suffixes.push_back(entity.substr(pos) + ".*");
    pos = entity.find('.', pos);
    if (pos == std::string::npos) break;
    ++pos;
  }
  for (const auto& s : suffixes) {
    if (const auto* entry = find_host(impl_->specific_exceptions, s))
      for (const auto& sel : entry->entries) excepted.insert(sel);
  }
  auto excluded = [&](const CosmeticRule& r) {
    std::size_t best_in = 0, best_out = 0;
    for (const auto& d : r.include)
      if (domain_match(host, entity, d)) best_in = std::max(best_in, d.size() + 1);
    for (const auto& d : r.exclude)
      if (domain_match(host, entity, d)) best_out = std::max(best_out, d.size() + 1);
    return best_out > 0 && best_out >= best_in;
  };
  std::unordered_set<std::string_view> chosen;
  // A selector is checked as it is handed out: a list's were at parse, but
  // a cache's are read as they lie, so none reaches a style sheet unchecked.
  auto take = [&](const CosmeticRule& r) {
    if (excepted.count(r.selector) || impl_->generic_excepted(r.selector) || excluded(r)) return;
    if (chosen.insert(r.selector).second && safe_selector(r.selector)) out.hide_selectors.emplace_back(r.selector);
  };
  for (const auto& s : suffixes) {
    if (const auto* entry = find_host(impl_->specific, s))
      for (auto i : entry->entries) take(impl_->cosmetic[i]);
  }
  if (!generichide && with_generic)
    for (auto i : impl_->generic) take(impl_->cosmetic[i]);
  return out;
}

namespace {
constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'C', 'B', 'E', '\n'};
// 1: the accepted rule lines, parsed again at load. 2: the built index.
// 3: laid out as checks read it, with $denyallow hosts and the rules of options
// alone filed by site. 4: those sites filed by a hash read from the name's
// end, each rule as written beside its pattern, and the /regex/ rules that
// need literals screened by them.
// 5: the rules of options alone naming only entities filed by the entity's name.
constexpr std::uint32_t kFormatVersion = 5;
constexpr std::size_t kHeaderSize = sizeof kMagic + 4 + 8 + 8;
static_assert(kHeaderSize == kPayloadOffset);

// FNV-1a over 64-bit words in four interleaved lanes (so that the
// multiplications of one lane do not wait for another's), then the bytes left
// over: a check against damage, not against a forger, at memory speed.
std::uint64_t payload_hash(std::string_view s) {
  std::uint64_t lane[4] = {1469598103934665603ull, 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full,
                           0x165667B19E3779F9ull};
  std::size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i + 8 * k, 8);
      lane[k] = (lane[k] ^ word) * 1099511628211ull;
      lane[k] ^= lane[k] >> 29;
    }
  }
  std::uint64_t h = lane[0];
  for (int k = 1; k < 4; ++k) h = (h ^ lane[k]) * 1099511628211ull;
  for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
  return h;
}
} // namespace

// Layout: magic, format version (u32), payload length (u64), payload hash
// (u64), then the payload: the built index (filters, token table, screens,
// cosmetic rules and their host tables), little-endian, every list counted,
// every text stored once where the engine reads it.
std::string Engine::serialize() const {
  if (!impl_->storage.bytes().empty()) return std::string(impl_->storage.bytes());
  CacheWriter w;
  Draft{}.save(w);
  return seal_cache_payload(w.take());
}

std::string seal_cache_payload(std::string_view payload) {
  CacheWriter header;
  for (char c : kMagic) header.u8(static_cast<std::uint8_t>(c));
  header.u32(kFormatVersion);
  header.u64(payload.size());
  header.u64(payload_hash(payload));
  std::string out = header.take();
  out.append(payload);
  return out;
}

namespace {
bool sealed_header_ok(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  CacheReader header(bytes.substr(sizeof kMagic, kHeaderSize - sizeof kMagic));
  return header.u32() == kFormatVersion && header.u64() == bytes.size() - kHeaderSize;
}
} // namespace

bool Engine::Impl::adopt(Storage bytes) {
  storage = std::move(bytes);
  const auto all = storage.bytes();
  if (!sealed_header_ok(all)) return false;
  CacheReader header(all.substr(sizeof kMagic + 4 + 8, 8));
  const auto payload = all.substr(kHeaderSize);
  const std::uint64_t stored = header.u64();
  // The hash guards against damage only: every index is checked as it is
  // read, so a large cache is read while a second thread hashes it, and
  // refused after all if the hash is wrong.
  std::uint64_t hashed = 0;
  std::thread hashing;
  if (payload.size() >= (4u << 20)) {
    try {
      hashing = std::thread([&] { hashed = payload_hash(payload); });
    } catch (const std::system_error&) {
      // no thread to be had: hashed below, before the read
    }
  }
  if (!hashing.joinable()) {
    if (stored != payload_hash(payload)) return false;
    CacheReader reader(payload);
    return load(reader);
  }
  CacheReader reader(payload);
  const bool loaded = load(reader);
  hashing.join();
  return loaded && hashed == stored;
}

std::optional<Engine> Engine::deserialize(std::string_view bytes) {
  if (!sealed_header_ok(bytes)) return std::nullopt;
  Engine e;
  if (!e.impl_->adopt(Storage(std::string(bytes)))) return std::nullopt;
  return e;
}

std::optional<Engine> Engine::load_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderSize)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  Storage storage(map, size);
  if (!sealed_header_ok(storage.bytes())) return std::nullopt;
  Engine e;
  if (!e.impl_->adopt(std::move(storage))) return std::nullopt;
  return e;
}

} // namespace vorn::content_blocking
