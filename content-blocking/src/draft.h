#pragma once

// The engine as a build makes it from list text: read by the list parser,
// indexed, then written in the cache form that checks read in place.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache_format.h"
#include "index.h"
#include "text.h"

namespace vorn::content_blocking::detail {

// Lines as written, looked up by their text as found in a list.
using LineSet = std::unordered_set<std::string, SeededTextHash, std::equal_to<>>;

// The engine as a build makes it from list text, before it is written into
// the form that checks read in place (the cache form).

struct Draft {
  std::vector<DraftFilter> network;
  // The network rules as written, side by side in rule order, each followed
  // by its pattern where the rule as written does not hold it: the cache's
  // pattern block as the lists give it, kept as they are read.
  std::string rules_text;
  TokenBuckets buckets;  // token → filters
  std::vector<std::uint32_t> untokened;  // no token to file them under, no /regex/ either
  std::vector<DomainFiling> by_domain;
  std::vector<DomainFiling> by_entity;  // the same for rules naming only entities ("example.*")
  // The untokened rules, screened in one pass over the address for all of
  // them: /regex/ rules by their own expression (a hit is a match), the others
  // by their longest literal run (a hit still needs the rule's own match).
  // Match-case rules are screened against the address as given, the others
  // against its lower-cased copy.
  DraftScreen screen_lower, screen_cased;
  std::vector<std::uint32_t> page_exceptions;  // generichide / elemhide
  std::vector<DraftCosmetic> cosmetic;
  std::vector<std::uint32_t> generic;  // no include domain
  HostIndex specific;
  std::unordered_set<std::string, SeededTextHash, std::equal_to<>> generic_exceptions;
  std::unordered_map<std::string, std::vector<std::string>, SeededTextHash, std::equal_to<>>
      specific_exceptions;  // host → selectors
  BuildStats stats;
  // The /regex/ rules read, in the order read: which of them compile and
  // which the budgets take is settled once every list is read, when the
  // rules a $badfilter switches off (which cost nothing) are known.
  struct RegexRead {
    std::uint32_t rule;  // in the rules as listed
    std::uint32_t list;
  };
  std::vector<RegexRead> regexes_read;
  // The compile work spent (see ListReport::kRegexCompileWork), by the kind
  // a rule's text shows (regex_shows_literal): with a literal, and without.
  // Each kind may spend ListReport::kRegexCompileWorkShare.
  std::array<std::size_t, 2> regex_work_by_kind{};
  [[nodiscard]] std::size_t& regex_work_of(std::string_view expression) {
    return regex_work_by_kind[regex_shows_literal(expression) ? 0 : 1];
  }
  // Per list, the "!#include" names read for it (its own and its parts').
  std::vector<std::unordered_set<std::string>> includes_read;

  void add_line(std::string_view raw, LineSet& bad, std::vector<DraftFilter>& network_lines,
                ListReport& report);

  bool add_cosmetic(std::string_view domains, std::string_view selector, bool exception);

  // Settles which /regex/ rules compile and which the budgets take, in the
  // order read, and takes the others out of the rules (those past a budget
  // counted in their list's report).
  void settle_regexes(std::vector<DraftFilter>& parsed, const LineSet& bad);

  // Takes the parsed rules as they were listed; a rule switched off by a
  // $badfilter or listed before stays in `network`, unlisted and unindexed.
  void index_network(std::vector<DraftFilter>&& parsed, const LineSet& bad);

  std::string_view raw(const DraftFilter& f) const { return std::string_view(rules_text).substr(f.raw_at, f.raw_size); }
  // Keeps `line`, the rule `f` was parsed from, and its pattern in `rules_text`.
  void keep_text(DraftFilter& f, std::string_view line);

  // The built index as the cache keeps it. Maps are written in key order, so
  // an engine read back writes the same bytes again. The rules and maps read
  // from the lists are let go on the way.
  void save(CacheWriter& w) &&;

  void build(const std::vector<std::string_view>& lists, const Engine::IncludeReader& include);

  // One list's text, or a text it includes, line by line (LF, CR LF or CR),
  // with its "!#if" blocks and "!#include" lines. Each text's blocks are its
  // own: an included text cannot close a block of the text that includes it.
  void read_list(std::string_view text, std::size_t k, int depth, const Engine::IncludeReader& include,
                 LineSet& bad, std::vector<DraftFilter>& network_lines);
};

} // namespace vorn::content_blocking::detail
