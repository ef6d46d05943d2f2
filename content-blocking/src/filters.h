#pragma once

// The forms of a rule: as parsed from its list (the drafts), and as a check
// reads it in place in the engine's storage.

#include <re2/re2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace vorn::content_blocking::detail {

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

// The expression of a /regex/ rule, and the options it is compiled with;
// null when it does not compile.
RE2::Options rule_regex_options(bool match_case);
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

  // Whether the pattern matches the address (`url` as given, `lurl` its
  // lower-cased copy, its host at `host_start`), and whether the rule applies
  // in the request's context (type, party, $denyallow, domain=). Defined with
  // the matching, which is where they are inlined.
  bool matches_url(std::string_view url, std::string_view lurl, std::size_t host_start, std::string_view host,
                   const std::deque<LazyRegex>& regexes) const;
  bool matches_context(RequestType type, const RequestContext& rc) const;
  bool domain_ok(const RequestContext& rc) const;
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

struct DraftCosmetic {
  std::string selector;
  std::vector<std::string> include, exclude;
};

// A cosmetic rule as a page's look-up reads it, in place in the engine's storage.
struct CosmeticRule {
  std::string_view selector;
  std::span<const std::string_view> include, exclude;
};

} // namespace vorn::content_blocking::detail
