#pragma once

#include <array>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "cache_format.h"
#include "index.h"

namespace vorn::content_blocking {

// The engine as checks read it: every text viewed in place in `storage`,
// the cache bytes (mapped from the cache file, or kept in memory), so a load
// reads the built index as it lies rather than building it again.
struct Engine::Impl {
  detail::Storage storage;
  std::vector<detail::NetworkFilter> network;
  std::deque<detail::LazyRegex> regexes;  // of the /regex/ rules, by their `regex_index()`
  std::string_view pattern_block;  // the rules' patterns, side by side
  detail::TokenBuckets buckets;  // token → filters
  std::vector<std::uint32_t> untokened;  // no token to file them under, no /regex/ either
  std::vector<detail::DomainFiling> by_domain;
  std::array<std::uint64_t, 16> by_domain_present{};  // a bit of each site's hash that `by_domain` files
  std::vector<detail::DomainFiling> by_entity;  // the rules naming only entities, by the entity's name
  std::array<std::uint64_t, 16> by_entity_present{};
  std::array<std::uint64_t, 16> entity_label_present{};  // a bit of the hash of each such name's last label
  // The untokened rules, screened in one pass over the address for all of
  // them: /regex/ rules by their own expression (a hit is a match), the others
  // by their longest literal run (a hit still needs the rule's own match).
  // Match-case rules are screened against the address as given, the others
  // against its lower-cased copy.
  detail::Screen screen_lower, screen_cased;
  std::vector<std::uint32_t> page_exceptions;  // generichide / elemhide
  std::vector<detail::CosmeticRule> cosmetic;
  std::vector<std::uint32_t> generic;  // no include domain
  std::vector<detail::HostEntry<std::span<const std::uint32_t>>> specific;  // host → cosmetic rules
  std::vector<std::string_view> generic_exceptions;  // sorted
  std::vector<detail::HostEntry<std::span<const std::string_view>>> specific_exceptions;  // host → selectors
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
  bool load(detail::CacheReader& r);

  // Takes sealed cache bytes as the engine's own and reads the index in
  // them; false when the header, the hash or the index is amiss.
  bool adopt(detail::Storage bytes);

  bool generic_excepted(std::string_view selector) const {
    return std::binary_search(generic_exceptions.begin(), generic_exceptions.end(), selector);
  }

  // The screens of a screen's owners; false when any pattern or the set
  // itself does not compile.
  bool compile_screen(detail::Screen& screen, bool cased) const;

};

} // namespace vorn::content_blocking
