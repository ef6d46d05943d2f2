#pragma once

// The engine as checks read it, in place in its storage.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "cache_format.h"
#include "filters.h"
#include "index.h"

namespace vorn::content_blocking {

// Every table and text is viewed where it lies in `storage`, the cache bytes
// (read from the cache file, or kept in memory): a load checks the index
// and compiles the screens' automata, and allocates nothing a rule.
struct Engine::Impl {
  detail::Storage storage;
  std::span<const detail::NetworkFilter> network;
  // Of the /regex/ rules, by their `regex_index()`, each compiled at its first use.
  std::unique_ptr<detail::LazyRegex[]> regexes;
  std::size_t regex_count = 0;
  detail::RuleTexts texts;  // what the rules' offsets point into
  std::string_view pattern_block;  // the rules' patterns, side by side
  std::string_view text_block;     // domain names, selectors and hosts
  std::span<const detail::DomainEntry> domain_entries;
  detail::TokenBuckets buckets;  // token → filters
  std::span<const std::uint32_t> untokened;  // no token to file them under, no /regex/ either
  std::span<const detail::DomainFiling> by_domain;
  std::span<const std::uint64_t> by_domain_present;  // a bit of each site's hash that `by_domain` files
  std::span<const detail::DomainFiling> by_entity;   // the rules naming only entities, by the entity's name
  std::span<const std::uint64_t> by_entity_present;
  std::span<const std::uint64_t> entity_label_present;  // a bit of the hash of each such name's last label
  // The untokened rules, screened in one pass over the address for all of
  // them: /regex/ rules by their own expression (a hit is a match), the others
  // by their longest literal run (a hit still needs the rule's own match).
  // Match-case rules are screened against the address as given, the others
  // against its lower-cased copy.
  detail::Screen screen_lower, screen_cased;
  std::span<const std::uint32_t> page_exceptions;  // generichide / elemhide
  std::span<const detail::CosmeticRule> cosmetic;
  // The cosmetic rules' include and exclude entries, and the selectors of
  // the hosts' exceptions.
  std::span<const detail::TextRef> cosmetic_texts;
  std::span<const std::uint32_t> generic;  // no include domain
  std::span<const detail::HostRow> specific;  // host → run of `cosmetic_indices`
  std::span<const std::uint32_t> cosmetic_indices;
  std::span<const detail::TextRef> generic_exceptions;  // sorted
  std::span<const detail::HostRow> specific_exceptions;  // host → run of `cosmetic_texts`
  BuildStats stats;
  // The seed of the sets a cosmetic check keeps of the selectors it met.
  std::uint64_t selector_seed = detail::random_seed();

  // Every offset, count and index is checked against what it points into;
  // only the screens' automata are compiled (the /regex/ rules' own
  // expressions wait for their first use). Anything amiss refuses the whole
  // cache.
  bool load(detail::CacheReader& r);

  // Takes sealed cache bytes as the engine's own and reads the index in
  // them; false when the header, the hash or the index is amiss. Bytes this
  // process sealed from its own build (`hashed_here`) were hashed as they
  // were sealed and are not hashed again; their index is checked as any.
  bool adopt(detail::Storage bytes, bool hashed_here = false);

  std::string_view text(detail::TextRef r) const { return {text_block.data() + r.at, r.size}; }
  std::span<const detail::TextRef> texts_of(std::uint32_t at, std::uint32_t n) const {
    return cosmetic_texts.subspan(at, n);
  }

  bool generic_excepted(std::string_view selector) const {
    const auto it = std::lower_bound(generic_exceptions.begin(), generic_exceptions.end(), selector,
                                     [this](detail::TextRef r, std::string_view s) { return text(r) < s; });
    return it != generic_exceptions.end() && text(*it) == selector;
  }
  // The row of `host` in a table sorted by host; null when it has none.
  const detail::HostRow* find_host(std::span<const detail::HostRow> table, std::string_view host) const {
    auto before = [this](const detail::HostRow& row, std::string_view h) { return text(row.host) < h; };
    const auto it = std::lower_bound(table.begin(), table.end(), host, before);
    return it != table.end() && text(it->host) == host ? &*it : nullptr;
  }

  // The automaton of a screen's set owners; false when any pattern or the
  // set itself does not compile.
  bool compile_screen(detail::Screen& screen, bool cased) const;
};

} // namespace vorn::content_blocking
