// The index and its screens, built from the draft's rules: each rule filed
// under its rarest token, its page's sites, or screened with the untokened
// rules; and the screens compiled from a loaded index's owners.
#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "draft.h"
#include "engine_impl.h"
#include "index.h"

namespace vorn::content_blocking {
namespace detail {
namespace {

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

} // namespace

std::size_t regex_work_before(std::string_view expression) {
  std::size_t classes = 0;
  // Every "\p" and "\P" counted, an escaped backslash before one too: never less than read.
  for (std::size_t at = 0; (at = expression.find('\\', at)) != std::string_view::npos; ++at)
    if (at + 1 < expression.size() && (expression[at + 1] == 'p' || expression[at + 1] == 'P')) ++classes;
  return 8 * expression.size() + 2048 * classes;
}

bool regex_shows_literal(std::string_view e) {
  constexpr std::size_t kRun = LiteralScreen::kMinLength;
  bool shown = false, bar = false;
  int depth = 0;
  std::size_t run = 0;  // characters standing for themselves, at the top level, in a row
  auto end_run = [&](bool quantified) {
    if (quantified && run > 0) --run;  // "abcd?": the "d" may be absent
    if (depth == 0 && run >= kRun) shown = true;
    run = 0;
  };
  for (std::size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    switch (c) {
      case '\\': {
        const char n = i + 1 < e.size() ? e[i + 1] : '\0';
        ++i;
        if (n != '\0' && static_cast<unsigned char>(n) < 0x80 && !std::isalnum(static_cast<unsigned char>(n))) {
          ++run;  // "\/", "\.": the character itself
          break;
        }
        end_run(false);  // a class ("\d", "\pL", "\p{Greek}"), an assertion or a code ("\x41")
        if ((n == 'p' || n == 'P') && i + 1 < e.size() && e[i + 1] == '{') {
          const auto close = e.find('}', i + 1);
          i = close == std::string_view::npos ? e.size() : close;
        }
        break;
      }
      case '[': {
        end_run(false);
        // "[]a]" and "[^]a]" hold their first "]"; escapes hold any.
        std::size_t j = i + 1;
        if (j < e.size() && e[j] == '^') ++j;
        if (j < e.size() && e[j] == ']') ++j;
        for (; j < e.size() && e[j] != ']'; ++j)
          if (e[j] == '\\') ++j;
        i = j;
        break;
      }
      case '{': {
        end_run(true);
        const auto close = e.find('}', i);
        i = close == std::string_view::npos ? e.size() : close;
        break;
      }
      case '?':
      case '*':
      case '+':
        end_run(true);
        break;
      case '(':
        end_run(false);
        ++depth;
        break;
      case ')':
        end_run(false);
        if (depth > 0) --depth;
        break;
      case '|':
        end_run(false);
        if (depth == 0) bar = true;
        break;
      case '.':
      case '^':
      case '$':
        end_run(false);
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x80) {
          ++run;
        } else {
          end_run(false);
        }
    }
  }
  end_run(false);
  return shown && !bar;
}

std::size_t regex_literal_pieces(std::string_view e) {
  // Far past what any expression that compiles holds, so that no count
  // overflows on the way.
  constexpr std::size_t kMost = std::size_t{1} << 40;
  std::vector<std::size_t> groups{0};  // the pieces of each open group so far
  std::size_t last = 0;                // those of the atom just read: what a count repeats
  auto piece = [&](std::size_t n) {
    last = n;
    groups.back() = std::min(kMost, groups.back() + n);
  };
  for (std::size_t i = 0; i < e.size(); ++i) {
    switch (e[i]) {
      case '\\': {
        // Every escape: a class of digits or letters, or a code, may be small.
        const char n = i + 1 < e.size() ? e[i + 1] : '\0';
        if ((n == 'p' || n == 'P') && i + 2 < e.size() && e[i + 2] == '{') {
          const auto close = e.find('}', i);
          i = close == std::string_view::npos ? e.size() : close;
        } else {
          i += n == 'p' || n == 'P' ? 2 : 1;  // "\pL"; "\d", "\/"
        }
        piece(1);
        break;
      }
      case '[': {
        // A class of more than ten characters stands for any character and
        // gives no literal. The ASCII characters written are the least it
        // holds (case folding and escaped classes only add), so a class is a
        // piece unless those are past ten; a negated one always is, and one
        // that names a class ("[[:blank:]]", whose name is not what it holds).
        std::bitset<128> least;
        std::size_t j = i + 1;
        bool named = false;
        const bool negated = j < e.size() && e[j] == '^';
        if (negated) ++j;
        auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
        for (bool first = true; j < e.size() && (e[j] != ']' || first); first = false) {
          char lo = e[j++];
          if (lo == '[' && j < e.size() && e[j] == ':') {
            named = true;
            const auto close = e.find(":]", j);
            j = close == std::string_view::npos ? e.size() : close + 2;
            continue;
          }
          bool known = ascii(lo);
          if (lo == '\\' && j < e.size()) {
            lo = e[j++];
            known = ascii(lo) && !std::isalnum(static_cast<unsigned char>(lo));  // "\]", not "\d" or "\x41"
          }
          if (j + 1 < e.size() && e[j] == '-' && e[j + 1] != ']') {
            const char hi = e[j + 1];
            j += 2;
            if (known && hi != '\\' && ascii(hi))
              for (int c = static_cast<unsigned char>(lo); c <= static_cast<unsigned char>(hi); ++c) least.set(c);
          } else if (known) {
            least.set(static_cast<unsigned char>(lo));
          }
        }
        i = j;
        piece(!negated && !named && least.count() > 10 ? 0 : 1);
        break;
      }
      case '(':
        groups.push_back(0);
        last = 0;
        break;
      case ')':
        if (groups.size() > 1) {
          const auto inner = groups.back();
          groups.pop_back();
          groups.back() = std::min(kMost, groups.back() + inner);
          last = inner;
        } else {
          last = 0;
        }
        break;
      case '{': {
        // "x{n}" is n copies of x, "x{n,m}" m of them, "x{n,}" n and one more.
        std::size_t j = i + 1, n = 0, m = 0;
        bool digits = false, comma = false, more = false;
        for (; j < e.size() && std::isdigit(static_cast<unsigned char>(e[j])); ++j, digits = true)
          n = std::min<std::size_t>(kMost, n * 10 + static_cast<std::size_t>(e[j] - '0'));
        if (j < e.size() && e[j] == ',') {
          comma = true;
          for (++j; j < e.size() && std::isdigit(static_cast<unsigned char>(e[j])); ++j, more = true)
            m = std::min<std::size_t>(kMost, m * 10 + static_cast<std::size_t>(e[j] - '0'));
        }
        if (!digits || j >= e.size() || e[j] != '}') {
          piece(1);  // a "{" that is no count stands for itself
          break;
        }
        const std::size_t times = std::min(kMost, comma ? (more ? std::max(n, m) : n + 1) : n);
        const std::size_t repeated = last > 0 && times > 1 ? std::min(kMost, last * (times - 1)) : 0;
        groups.back() = std::min(kMost, groups.back() + repeated);
        last = std::min(kMost, last * std::max<std::size_t>(times, 1));
        i = j;
        break;
      }
      case '*':
      case '+':
      case '?':
        break;  // the atom once, as written
      case '|':
        last = 0;
        break;
      case '.':
        last = 0;  // any character: no literal
        break;
      default:
        piece(1);  // a character, "^" or "$" (the empty string)
    }
  }
  std::size_t all = 0;
  for (const auto g : groups) all = std::min(kMost, all + g);
  return all;
}

std::optional<RegexShape> regex_shape(std::string_view expression, bool match_case, std::size_t room,
                                      RegexCompileCost& cost) {
  cost.work = regex_work_before(expression);
  re2::FilteredRE2 one(static_cast<int>(LiteralScreen::kMinLength));
  int id = 0;
  if (const auto error =
          one.Add(re2::StringPiece(expression.data(), expression.size()), rule_regex_options(match_case), &id);
      error != RE2::NoError) {
    if (error == RE2::ErrorPatternTooLarge) cost.work += kRegexTooLargeWork;
    return std::nullopt;
  }
  RegexShape shape;
  shape.program = static_cast<std::uint32_t>(std::max(one.GetRE2(id).ProgramSize(), 0));
  cost.work += shape.program;
  // Every "|" counted, an escaped one too; without one the search is of
  // the program's length, charged with it.
  const auto bars = static_cast<std::size_t>(std::count(expression.begin(), expression.end(), '|'));
  const std::size_t search = shape.program * bars / 4;
  // Building the tree of its literals walks the expression as compiled,
  // each piece that may give literals carrying up to sixteen its classes
  // multiply (15 ms for the 9,000 literals of an 8 KB line, as long for
  // "(ab[a-d][e-h]){1000}"): charged for those pieces, with the search,
  // before either is done.
  const std::size_t tree = kRegexLiteralTreeWork * regex_literal_pieces(expression);
  if (cost.work + search + tree > room) {
    cost.past_the_work = true;
    return std::nullopt;
  }
  cost.work += search + tree;
  std::vector<std::string> atoms;
  one.Compile(&atoms);
  // Choosing the one needed is quadratic in their number, and that number is
  // not bounded by the "|" written: classes multiply ("ab[a-d][e-h]" is
  // sixteen), so an 8 KB line of them holds some 9,000 atoms and ten times
  // the cap's worth of choosing. It is charged before it is done.
  const std::size_t choice = 2 * atoms.size() * atoms.size();
  if (cost.work + choice > room) {
    cost.past_the_work = true;
    return std::nullopt;
  }
  cost.work += choice;
  std::vector<int> potential;
  one.AllPotentials({}, &potential);
  if (!potential.empty()) return shape;  // it needs no literal at all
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
  shape.atom = std::move(best);
  return shape;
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

namespace {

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

// Which rules are the first of their line, in an open-addressing table of
// rule numbers sized once: a set of the lines would be a node a line.
class FirstLines {
 public:
  explicit FirstLines(const Draft& draft) : draft_(draft) {
    const auto& network = draft.network;
    std::size_t capacity = 16;
    while (capacity < network.size() * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }
  // Whether rule `i` is the first asked of those written as it is.
  bool first(std::uint32_t i) {
    const std::string_view raw = draft_.raw(draft_.network[i]);
    const std::uint64_t h = seeded_text_hash(raw, seed_);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.rule_plus_one == 0) {
        slot = Slot{tag, i + 1};
        return true;
      }
      if (slot.tag == tag && draft_.raw(draft_.network[slot.rule_plus_one - 1]) == raw) return false;
    }
  }

 private:
  struct Slot {
    std::uint32_t tag = 0, rule_plus_one = 0;  // 0: empty
  };
  const Draft& draft_;
  const std::uint64_t seed_ = random_seed();
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

} // namespace

void Draft::index_network(std::vector<DraftFilter>&& parsed, const LineSet& bad) {
  network = std::move(parsed);
  std::vector<std::uint32_t> tokens;  // every listed filter's tokens, one after another
  std::vector<std::uint32_t> token_end;
  tokens.reserve(network.size() * 4);
  token_end.reserve(network.size());
  FirstLines seen(*this);
  for (std::uint32_t i = 0; i < network.size(); ++i) {
    auto& f = network[i];
    if ((!bad.empty() && bad.contains(raw(f))) || !seen.first(i)) {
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
  // Each screen's automaton is two, as a load compiles them (compile_screen):
  // one of the /regex/ rules that need no literal, one of the glob
  // patterns' literals too short for the literal screen. However many of
  // those literals the lists hold, the /regex/ rules' automaton is not
  // theirs to fill.
  RE2::Options regex_options = set_options;
  regex_options.set_max_mem(kRegexAutomatonMemory);
  re2::RE2::Set lower_regexes(regex_options, RE2::UNANCHORED), lower_literals(set_options, RE2::UNANCHORED);
  set_options.set_case_sensitive(true);
  regex_options.set_case_sensitive(true);
  re2::RE2::Set cased_regexes(regex_options, RE2::UNANCHORED), cased_literals(set_options, RE2::UNANCHORED);
  for (std::uint32_t i = 0; i < network.size(); ++i) {
    const auto& f = network[i];
    if (!f.listed) continue;
    if (f.generichide || f.elemhide) page_exceptions.push_back(i);
    if (f.types == 0) continue;
    const auto first = i == 0 ? 0 : token_end[i - 1];
    if (first == token_end[i] && f.pattern.empty() && !f.is_regex && !f.host_anchor && !f.start_anchor &&
        !f.include_domains.empty() &&
        std::none_of(f.include_domains.begin(), f.include_domains.end(),
                     [](std::string_view d) { return d.ends_with(".*"); })) {
      for (const auto d : f.include_domains) by_domain.push_back({site_hash(d), i});
      continue;
    }
    // Those that name only entities are filed under the entity's name
    // ("example" of "example.*"), looked up with the page's entity form.
    if (first == token_end[i] && f.pattern.empty() && !f.is_regex && !f.host_anchor && !f.start_anchor &&
        !f.include_domains.empty() &&
        std::all_of(f.include_domains.begin(), f.include_domains.end(),
                    [](std::string_view d) { return d.size() > 2 && d.ends_with(".*"); })) {
      for (const auto d : f.include_domains) by_entity.push_back({site_hash(d.substr(0, d.size() - 2)), i});
      continue;
    }
    if (first == token_end[i]) {
      auto& regex_set = f.match_case ? cased_regexes : lower_regexes;
      auto& literal_set = f.match_case ? cased_literals : lower_literals;
      auto& screen = f.match_case ? screen_cased : screen_lower;
      if (f.is_regex) {
        if (f.regex_atom) {
          screen.atoms.resize(screen.owners.size());
          screen.atoms.push_back(*f.regex_atom);
          screen.owners.push_back({i, false, Screen::by_atom});
          continue;
        }
        if (regex_set.Add(f.pattern, nullptr) >= 0) {
          screen.owners.push_back({i, true, Screen::automaton});
          continue;
        }
      } else if (const auto literal = longest_literal(f.pattern); !literal.empty()) {
        if (literal.size() >= LiteralScreen::kMinLength ||
            literal_set.Add(RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size())), nullptr) >= 0) {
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
  // A set that cannot be compiled leaves its own rules to be tried one by
  // one, and only those: the other set's, and the rules screened by a
  // literal, keep their screening.
  auto settle = [&](DraftScreen& screen, re2::RE2::Set& regexes, re2::RE2::Set& literals) {
    if (screen.owners.empty()) return;
    const bool regexes_ok = regexes.Compile();
    const bool literals_ok = literals.Compile();
    if (regexes_ok && literals_ok) return;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < screen.owners.size(); ++k) {
      const auto owner = screen.owners[k];
      const auto& f = network[owner.filter];
      const bool in_failed_set = owner.kind == Screen::automaton
                                     ? !regexes_ok
                                     : owner.kind == Screen::literal && !literals_ok &&
                                           longest_literal(f.pattern).size() < LiteralScreen::kMinLength;
      if (in_failed_set) {
        untokened.push_back(owner.filter);
        continue;
      }
      // The atoms are by owner: kept beside theirs (kept <= k).
      std::string atom = k < screen.atoms.size() ? std::move(screen.atoms[k]) : std::string();
      if (kept < screen.atoms.size()) screen.atoms[kept] = std::move(atom);
      screen.owners[kept++] = owner;
    }
    screen.owners.resize(kept);
    screen.atoms.resize(std::min(screen.atoms.size(), kept));
    std::sort(untokened.begin(), untokened.end());
  };
  settle(screen_lower, lower_regexes, lower_literals);
  settle(screen_cased, cased_regexes, cased_literals);

}


} // namespace detail

using namespace detail;

bool Engine::Impl::compile_screen(Screen& screen, bool cased) const {
  if (screen.set_owners.empty()) return true;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  options.set_case_sensitive(cased);
  auto literals = std::make_unique<re2::RE2::Set>(options, RE2::UNANCHORED);
  // A cache's /regex/ rules that need no literal compile within the room a
  // build gives them: an automaton of more (an altered cache) does not
  // compile, the cache is refused, and the lists are read again. Caches
  // written before that budget carry an older format version and are
  // rebuilt from the lists.
  options.set_max_mem(kRegexAutomatonMemory);
  auto regexes = std::make_unique<re2::RE2::Set>(options, RE2::UNANCHORED);
  std::vector<std::uint32_t> regex_owners, literal_owners;
  for (const auto k : screen.set_owners) {
    const auto& f = network[screen.owners[k].filter];
    if (f.is_regex) {
      const auto expression = f.pattern(texts);
      if (regexes->Add(re2::StringPiece(expression.data(), expression.size()), nullptr) !=
          static_cast<int>(regex_owners.size()))
        return false;
      regex_owners.push_back(k);
    } else {
      const auto literal = longest_literal(f.pattern(texts));
      if (literal.empty()) return false;
      if (literals->Add(RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size())), nullptr) !=
          static_cast<int>(literal_owners.size()))
        return false;
      literal_owners.push_back(k);
    }
  }
  if (!regex_owners.empty()) {
    if (!regexes->Compile()) return false;
    screen.regexes = {std::move(regexes), std::move(regex_owners)};
  }
  if (!literal_owners.empty()) {
    if (!literals->Compile()) return false;
    screen.short_literals = {std::move(literals), std::move(literal_owners)};
  }
  return true;
}

} // namespace vorn::content_blocking
