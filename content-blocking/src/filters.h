#pragma once

// The forms of a rule: as parsed from its list (the drafts), and as a check
// reads it in place in the engine's storage.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace vorn::content_blocking::detail {

// A text of the engine's text block, by where it lies: the cache holds
// offsets rather than addresses, so that it is read where it lies.
struct TextRef {
  std::uint32_t at = 0, size = 0;
};
// A domain entry of a network rule (domain=, $denyallow), with the site hash
// of its name, so that an entry is compared as a number with the source's
// few site hashes before its text is read; 0 for an entity ("example.*"),
// which is matched by name.
struct DomainEntry {
  TextRef text;
  std::uint32_t site_hash = 0;
};

class LazyRegex;

// What the rules' offsets point into, all checked at load to hold every
// offset and count of every rule: the pattern block (patterns, each rule as
// written after its pattern, literal prefixes), the domain entries and the
// text block they name, and the /regex/ rules' compiled expressions.
struct RuleTexts {
  const char* patterns = nullptr;
  const DomainEntry* domains = nullptr;
  const char* texts = nullptr;
  const LazyRegex* regexes = nullptr;

  std::string_view text(TextRef r) const { return {texts + r.at, r.size}; }
};

// What a check knows of its request; the public-suffix look-ups are made only
// when a rule needs them.
struct RequestContext {
  std::string_view host;
  std::string_view source_host;
  mutable std::optional<bool> third;
  mutable std::optional<std::string> entity;
  const RuleTexts* texts = nullptr;
  bool third_party() const;
  std::string_view source_entity() const;
  // The site hashes of the source host (the host and each one above it);
  // none when it has more sites than are kept, so that a caller looks at
  // every entry instead.
  std::optional<std::span<const std::uint32_t>> source_site_hashes() const {
    if (source_sites < 0) {
      source_sites = 0;
      site_hashes(source_host, [&](std::uint32_t site) {
        if (source_sites < kSites) source_site[source_sites] = site;
        ++source_sites;
      });
    }
    if (source_sites > kSites) return std::nullopt;
    return std::span<const std::uint32_t>(source_site, static_cast<std::size_t>(source_sites));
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
  // Set once, before any check reads it.
  void set(std::string_view source, bool match_case) {
    source_ = source;
    match_case_ = match_case;
  }
  const re2::RE2* get() const {
    std::call_once(once_, [this] { re_ = rule_regex(source_, match_case_); });
    return re_.get();
  }

 private:
  std::string_view source_;
  bool match_case_ = false;
  mutable std::once_flag once_;
  mutable std::shared_ptr<re2::RE2> re_;
};

// A rule as a check reads it, in half a cache line, exactly as the cache
// holds it: its texts are offsets into the engine's storage (`RuleTexts`),
// and what a check reads of every candidate lies in these 32 bytes. Its
// pattern lies inside the rule as written where it can (it most often does),
// so that the rule that decides is at hand once its pattern has matched.
// Sizes fit 16 bits: the lists' lines are at most 8 KiB.
struct alignas(32) NetworkFilter {
  bool exception : 1 = false, important : 1 = false, host_anchor : 1 = false, start_anchor : 1 = false;
  bool end_anchor : 1 = false, match_case : 1 = false, generichide : 1 = false, elemhide : 1 = false;
  Party party : 2 = Party::any;
  bool listed : 1 = true;  // false: switched off by a $badfilter, or a repeat
  bool is_regex : 1 = false;
  std::uint16_t types = kAllTypes;
  std::uint32_t raw_at = 0;      // the rule as written, in the pattern block
  std::uint32_t pattern_at = 0;  // a /regex/ rule's expression, or the glob pattern
  // The include domains, then the exclude domains, then the $denyallow hosts
  // (the rule leaves requests to those hosts, and hosts below them, alone),
  // from here on in the domain entries.
  std::uint32_t domains_at = 0;
  // The size of the pattern's leading literal, looked for first in an
  // unanchored pattern; a /regex/ rule's number in `RuleTexts::regexes`.
  std::uint32_t aux = 0;
  std::uint16_t pattern_size = 0, raw_size = 0;
  std::uint16_t n_include = 0, n_exclude = 0, n_denyallow = 0;
  std::uint16_t unused = 0;

  std::string_view pattern(const RuleTexts& t) const { return {t.patterns + pattern_at, pattern_size}; }
  std::string_view literal_prefix(const RuleTexts& t) const {
    return is_regex ? std::string_view{} : std::string_view{t.patterns + pattern_at, aux};
  }
  std::uint32_t regex_index() const { return aux; }
  std::string_view raw(const RuleTexts& t) const { return {t.patterns + raw_at, raw_size}; }
  std::span<const DomainEntry> include_domains(const RuleTexts& t) const { return {t.domains + domains_at, n_include}; }
  std::span<const DomainEntry> denyallow(const RuleTexts& t) const {
    return {t.domains + domains_at + n_include + n_exclude, n_denyallow};
  }

  // Whether the pattern matches the address (`url` as given, `lurl` its
  // lower-cased copy, its host at `host_start`), and whether the rule applies
  // in the request's context (type, party, $denyallow, domain=). Defined with
  // the matching, which is where they are inlined.
  bool matches_url(std::string_view url, std::string_view lurl, std::size_t host_start, std::string_view host,
                   const RuleTexts& t) const;
  bool matches_context(RequestType type, const RequestContext& rc) const;
  bool domain_ok(const RequestContext& rc) const;
};

static_assert(sizeof(NetworkFilter) == 32);

// One domain list of a drafted rule (its domain= includes or excludes, its
// $denyallow hosts), the names lower-cased and side by side in one text: a
// rule may name hundreds, and a string of its own each would be an object,
// and for a long name an allocation, a name.
class DomainNames {
 public:
  void reserve(std::size_t names, std::size_t bytes) {
    ends_.reserve(names);
    text_.reserve(bytes);
  }
  void push_lowered(std::string_view name) {
    const std::size_t at = text_.size();
    text_.resize(at + name.size());
    char* const out = text_.data() + at;
    const char* const in = name.data();
    for (std::size_t i = 0; i < name.size(); ++i) out[i] = lower(in[i]);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }
  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] bool empty() const { return ends_.empty(); }
  [[nodiscard]] std::size_t bytes() const { return text_.size(); }
  std::string_view operator[](std::size_t k) const {
    const std::uint32_t from = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(text_).substr(from, ends_[k] - from);
  }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    iterator(const DomainNames* names, std::size_t k) : names_(names), k_(k) {}
    std::string_view operator*() const { return (*names_)[k_]; }
    iterator& operator++() {
      ++k_;
      return *this;
    }
    iterator operator++(int) {
      auto before = *this;
      ++k_;
      return before;
    }
    bool operator==(const iterator& other) const { return k_ == other.k_; }

   private:
    const DomainNames* names_ = nullptr;
    std::size_t k_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, ends_.size()}; }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;  // where each name ends in `text_`
};

// A rule as parsed from its list, before it is written into the engine's form.
struct DraftFilter {
  bool exception = false, important = false, host_anchor = false, start_anchor = false, end_anchor = false;
  bool match_case = false, generichide = false, elemhide = false;
  Party party = Party::any;
  std::uint32_t types = kAllTypes;
  std::string pattern;  // the expression of a /regex/ rule (`is_regex`), or the glob pattern
  std::string literal_prefix;
  DomainNames include_domains, exclude_domains, denyallow;
  bool is_regex = false;
  std::uint32_t regex_program = 0;  // a /regex/ rule's compiled size, counted against ListReport::kRegexBudget
  // A literal (of ASCII, lower-cased) that every address a /regex/ rule
  // matches holds, by which the rule is screened; none when it needs none.
  std::optional<std::string> regex_atom;
  // The rule as written, and its pattern, in the draft's rule text (Draft::rules_text).
  std::uint32_t raw_at = 0, raw_size = 0, pattern_at = 0;
  bool listed = true;
};

struct DraftCosmetic {
  std::string selector;
  std::vector<std::string> include, exclude;
};

// A cosmetic rule as a page's look-up reads it, in place in the engine's
// storage: its selector in the text block, its include and exclude entries
// in the cosmetic text references.
struct CosmeticRule {
  TextRef selector;
  std::uint32_t include_at = 0, n_include = 0, exclude_at = 0, n_exclude = 0;
};

// A host's entries in a table sorted by host: a run of rule numbers or of
// text references.
struct HostRow {
  TextRef host;
  std::uint32_t at = 0, size = 0;
};

} // namespace vorn::content_blocking::detail
