#pragma once

// The index of the network rules: the literal screens and automata that
// screen the untokened rules in one pass, and the token table that files the
// others, with what builds them from the drafts.

#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filters.h"

namespace vorn::content_blocking::detail {

// Literals looked for in an address by their first four bytes: a bit a
// four-byte window says whether any literal may begin there, in a table small
// enough to stay in cache, and only then are the literals of that beginning
// compared. A rule can match only an address that holds its literal byte for
// byte, so this finds every rule the address may match.
class LiteralScreen {
 public:
  static constexpr std::size_t kMinLength = 4;
  // A literal, at `at` in the pattern block, and who reports it.
  struct Entry {
    std::uint32_t head, owner, at, size;
  };

  // A build's: `literal` lies at `at` in the pattern block.
  void add(std::string_view literal, std::uint32_t at, std::uint32_t owner) {
    owned_entries_.push_back({head(literal.data()), owner, at, static_cast<std::uint32_t>(literal.size())});
  }
  void seal() {
    std::sort(owned_entries_.begin(), owned_entries_.end(), [](const Entry& a, const Entry& b) {
      return a.head != b.head ? a.head < b.head : a.owner < b.owner;
    });
    owned_bits_.assign(owned_entries_.empty() ? 0 : kBits / 64, 0);
    for (const auto& e : owned_entries_) owned_bits_[slot(e.head) >> 6] |= std::uint64_t{1} << (slot(e.head) & 63);
  }
  template <class Writer>
  void save(Writer& w) const {
    w.table(owned_entries_);
    w.table(owned_bits_);
  }
  // Views a saved screen in place; refuses one whose literals lie outside
  // `block` or whose owners are not below `owners`.
  template <class Reader>
  bool load(Reader& r, std::string_view block, std::size_t owners) {
    if (!r.table(entries_) || !r.table(bits_)) return false;
    if (bits_.size() != (entries_.empty() ? 0 : kBits / 64)) return false;
    for (const auto& e : entries_) {
      if (e.owner >= owners || e.size < kMinLength || e.at > block.size() || e.size > block.size() - e.at) return false;
    }
    base_ = block.data();
    return true;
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
        if (static_cast<std::size_t>(end - at) >= it->size &&
            std::memcmp(at + kMinLength, base_ + it->at + kMinLength, it->size - kMinLength) == 0)
          found(it->owner);
      }
    }
  }

 private:
  static constexpr std::size_t kBits = 1 << 15;
  static std::uint32_t head(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static std::uint32_t slot(std::uint32_t head) { return (head * 0x9E3779B1u) >> (32 - 15); }
  std::vector<Entry> owned_entries_;  // a build's
  std::vector<std::uint64_t> owned_bits_;
  std::span<const Entry> entries_;  // a load's, in place
  std::span<const std::uint64_t> bits_;
  const char* base_ = nullptr;
};

// The memory of the automaton of the /regex/ rules that need no literal, at
// a build and at a load: its instructions and the states of its search. It
// compiles at most some 128,000 instructions, eight times what the budget
// of those rules lets a build take, and leaves the search room for well over
// twenty states of the largest automaton a build makes, so that a search
// never runs out of room (a search needs two after it starts afresh).
inline constexpr std::int64_t kRegexAutomatonMemory = std::int64_t{8} << 20;
static_assert(kRegexAutomatonMemory / 64 >= 8 * static_cast<std::int64_t>(ListReport::kLiteralFreeRegexBudget));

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
  // As the cache holds it.
  struct Owner {
    std::uint32_t filter;
    bool exact;  // a hit is a match: the pattern is the rule's whole expression
    Kind kind = literal;
    std::uint16_t unused = 0;
  };
  std::span<const Owner> owners;
  std::span<const std::uint32_t> set_owners;  // the owners of the automata, as the cache holds them
  // Compiled at load from `set_owners`: one automaton of the /regex/ rules
  // (together of at most ListReport::kLiteralFreeRegexBudget instructions),
  // one of the short literals, each with the owner of each of its patterns.
  struct Automaton {
    std::unique_ptr<re2::RE2::Set> set;
    std::vector<std::uint32_t> owners;
  };
  Automaton regexes, short_literals;
  LiteralScreen literals;                     // reports owners
  // The literals of the `by_atom` owners, lower-cased (looked for in the
  // lower-cased address), and those owners.
  LiteralScreen atom_screen;
  std::span<const std::uint32_t> atom_owners;
};
static_assert(sizeof(Screen::Owner) == 8);

// The longest run of a pattern free of "*", "^" and "|": any address the
// pattern matches holds it.
std::string_view longest_literal(std::string_view pattern);

// A /regex/ rule's expression as the budgets and the screens see it, from
// one compile: its compiled size, and a literal of four bytes or more,
// lower-cased, that every address it matches holds (case aside; none when it
// needs none). None when the expression does not compile.
struct RegexShape {
  std::uint32_t program = 0;
  std::optional<std::string> atom;
};
// What a compile cost, in instructions' worth (see
// ListReport::kRegexCompileWork): regex_work_before(expression), then the
// program, or kRegexTooLargeWork for one past the memory a rule may have,
// then the search for its literal. That search is quadratic in the
// alternatives it meets (a quarter of a second for the 1,600 of an 8 KB
// line, or for 200 repeated 100 times), so it is charged the program times
// the "|" written, a quarter, up front, and so is building the tree of its
// literals, kRegexLiteralTreeWork for each of regex_literal_pieces; choosing
// among the literals found is quadratic in their number, charged twice its
// square once they are known and before any is chosen. When either is past what is left of
// `room` the compile stops there, and `past_the_work` is set; so `work`
// never exceeds a `room` that holds the reading and kRegexTooLargeWork.
struct RegexCompileCost {
  std::size_t work = 0;
  bool past_the_work = false;
};
std::optional<RegexShape> regex_shape(std::string_view expression, bool match_case, std::size_t room,
                                      RegexCompileCost& cost);
// The pieces of an expression that may give literals to the tree built of
// them (characters, escapes, "^" and "$", classes of ten characters or
// fewer: "." and larger classes give none), each counted as many times as
// the counts around it repeat it, as the tree is built from the expression
// with its counts written out. Known from the text in one pass; never fewer
// than that tree's pieces.
std::size_t regex_literal_pieces(std::string_view expression);
// What building the tree may cost for each such piece, which carries up to
// sixteen literals its classes multiply ("ab[a-d][e-h]"), in instructions'
// worth: some 3 µs a piece, as long as compiling thirty instructions takes.
inline constexpr std::size_t kRegexLiteralTreeWork = 32;

// The memory a /regex/ rule may compile to, and the instructions (of eight
// bytes) it holds: more than any program that compiles within it, and what
// a compile refused for its size is charged, having built up to it.
inline constexpr std::int64_t kRegexRuleMemory = std::int64_t{1} << 20;
inline constexpr std::size_t kRegexTooLargeWork = static_cast<std::size_t>(kRegexRuleMemory / 8);
// What reading an expression costs before anything is compiled, known from
// its text: a few instructions' worth a byte, and some two thousand for each
// Unicode class ("\pL", "\P{Lu}"), whose hundreds of ranges (case-folded)
// are built as it is read. An 8 KB line of them costs half a second to read,
// whether or not it then compiles.
std::size_t regex_work_before(std::string_view expression);
// Whether an expression shows a literal on its face: a run of four or more
// characters that stand for themselves (plain ASCII, or escaped punctuation)
// at its top level, outside classes, groups and counts, its last one not
// made optional by a quantifier, with no "|" at that level. Read in one pass
// before anything is compiled, it says which share of the compile work the
// rule's reading and compiling are charged to, so that a flood of rules of
// one kind never spends the work the other kind's rules need to be known at
// all. Nearly every rule with a literal shows one; a rule that shows one and
// needs none (or the other way) is charged as it shows, which gains a list
// nothing: it could hold rules of that kind outright.
bool regex_shows_literal(std::string_view expression);

// A screen as a build makes it: its owners and, for each `by_atom` owner,
// the literal it needs.
struct DraftScreen {
  std::vector<Screen::Owner> owners;
  std::vector<std::string> atoms;  // by owner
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

inline std::uint64_t token_signature(std::uint32_t token) { return std::uint64_t{1} << (token >> 26); }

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
      // A table read in place is checked where it is read: a probe ends
      // after every slot, and a run outside the filings is none.
      std::size_t at = (tokens[k] * 0x9E3779B1u) & mask_;
      for (std::size_t probes = 0; probes <= mask_; ++probes, at = (at + 1) & mask_) {
        const Slot& slot = slots_[at];
        if (slot.token == tokens[k]) {
          if (slot.begin <= slot.end && slot.end <= filters_.size()) {
            runs[k] = {filters_.data() + slot.begin, slot.end - slot.begin};
            __builtin_prefetch(runs[k].data());
          }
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
    w.table(present_);
  }

  // Views the tables where they lie, without a pass over them: a look-up
  // checks each slot it reads (find_runs), and a check each filing's filter
  // number before it reads the filter. Refuses tables of impossible sizes.
  template <class Reader>
  bool load(Reader& r) {
    const std::uint32_t capacity = r.u32();
    if (!r.ok() || capacity > (1u << 26) || (capacity != 0 && (capacity < 16 || (capacity & (capacity - 1)) != 0)))
      return false;
    if (!r.skip_padding(alignof(FiledFilter)) || !r.array(capacity, owned_slots_, slots_)) return false;
    const std::uint32_t count = r.u32();
    if (!r.ok() || !r.skip_padding(alignof(FiledFilter)) || !r.array(count, owned_filters_, filters_)) return false;
    // The packed bits of the filings and the bits of the filed tokens come
    // as written: they decide only which candidates are tried and which
    // tokens looked up, never where a check reads.
    if (!r.table(present_) || present_.size() != present_words(capacity)) return false;
    present_mask_ = static_cast<std::uint32_t>(present_.size() * 64 - 1);
    mask_ = capacity == 0 ? 0 : capacity - 1;
    return true;
  }

 private:
  struct Slot {
    std::uint32_t token = 0, begin = 0, end = 0;
  };

  // Eight bits a slot, so at least 16 a filed token (a table is at most half
  // full): few false hits, and 64 KB for 32,000 tokens.
  static std::size_t present_words(std::size_t capacity) {
    std::size_t bits = 1024;
    while (bits < capacity * 8) bits *= 2;
    return bits / 64;
  }
  void mark_present() {
    owned_present_.assign(present_words(slots_.size()), 0);
    present_mask_ = static_cast<std::uint32_t>(owned_present_.size() * 64 - 1);
    for (const auto& slot : slots_) {
      if (slot.token == 0) continue;
      const std::uint32_t bit = slot.token & present_mask_;
      owned_present_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    present_ = owned_present_;
  }

  // The tables a look-up reads: the cache bytes where they lie, or the owned
  // copies (a build's, or a load's from bytes not aligned for them).
  std::span<const Slot> slots_;
  std::span<const FiledFilter> filters_;
  std::vector<Slot> owned_slots_;
  std::vector<FiledFilter> owned_filters_;
  std::size_t mask_ = 0;
  std::span<const std::uint64_t> present_;
  std::vector<std::uint64_t> owned_present_;
  std::uint32_t present_mask_ = 0;
};

struct HostIndex {
  std::unordered_map<std::string, std::vector<std::uint32_t>, SeededTextHash, std::equal_to<>> by_host;
};

// Rules of options alone that name the sites they apply on
// ("*$script,3p,denyallow=…,domain=a.example"): filed under each such site,
// so that a check tries only those of its page's site and the sites above it.
struct DomainFiling {
  std::uint32_t domain;  // site_hash of the site's name
  std::uint32_t filter;
  bool operator<(const DomainFiling& o) const { return domain != o.domain ? domain < o.domain : filter < o.filter; }
};

} // namespace vorn::content_blocking::detail
