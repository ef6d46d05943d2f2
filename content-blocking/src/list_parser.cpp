// The list parser: filter-list text, line by line, with its directives, into
// the draft's rules (network and cosmetic), and what it leaves out counted.
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "draft.h"
#include "filters.h"
#include "text.h"

namespace vorn::content_blocking {
namespace detail {

// The expression of a /regex/ rule; null when it does not compile.
RE2::Options rule_regex_options(bool match_case) {
  RE2::Options o;
  o.set_case_sensitive(match_case);
  o.set_log_errors(false);
  o.set_max_mem(kRegexRuleMemory);
  return o;
}
std::shared_ptr<re2::RE2> rule_regex(std::string_view source, bool match_case) {
  auto re = std::make_shared<re2::RE2>(std::string(source), rule_regex_options(match_case));
  if (!re->ok()) return nullptr;
  return re;
}

namespace {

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

// Where the options begin: the last "$" that is not inside a /regex/.
std::size_t options_start(std::string_view line) {
  const auto dollar = line.rfind('$');
  if (dollar == std::string_view::npos) return dollar;
  // "/re$/" with no options: the $ belongs to the pattern.
  if (line.size() > 1 && line.front() == '/' && line.back() == '/' && dollar > 0) return std::string_view::npos;
  return dollar;
}

// `unsupported` names the option that left a rule out, when one did.
// Fills `f`, a rule as made by default, from `line`; false when the line
// gives no rule (`f` is then left half-filled). A /regex/ rule's expression
// is compiled later, once the lists are read (Draft::settle_regexes).
bool parse_network(std::string_view line, DraftFilter& f, std::string* badfilter_target,
                   std::string_view* unsupported = nullptr) {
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
    std::vector<std::string_view> kept_options;  // views of `line`, for a $badfilter's target
    for (auto opt : Pieces(line.substr(opt_at + 1), ',')) {
      opt = trim(opt);
      if (opt.empty()) return false;
      bool negated = false;
      std::string_view name = opt;
      if (name.front() == '~') {
        negated = true;
        name.remove_prefix(1);
      }
      const auto eq = name.find('=');
      const std::string_view key = name.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : name.substr(eq + 1);
      if (key != "badfilter") kept_options.push_back(opt);
      if (auto t = type_option(key); t && eq == std::string_view::npos) {
        (negated ? exclude_types : include_types) |= *t;
      } else if (key == "third-party" || key == "3p") {
        f.party = negated ? Party::first : Party::third;
      } else if (key == "first-party" || key == "1p") {
        f.party = negated ? Party::third : Party::first;
      } else if ((key == "domain" || key == "from") && !negated && !value.empty()) {
        bool named_any = false;
        // The entries are found first and then copied, into lists sized
        // once: a rule may name hundreds.
        std::vector<std::string_view> in, out;
        for (auto d : Pieces(value, '|')) {
          if (d.empty()) return false;
          const bool excluded = d.front() == '~';
          if (excluded) d.remove_prefix(1);
          if (!excluded) named_any = true;
          if (d.empty()) return false;
          if (d.find('/') != std::string_view::npos) continue;  // path entries are not supported
          if (d.find('*') != std::string_view::npos && !(d.ends_with(".*") && d.find('*') == d.size() - 1))
            continue;
          (excluded ? out : in).push_back(d);
        }
        for (auto [names, into] : {std::pair{&in, &f.include_domains}, std::pair{&out, &f.exclude_domains}}) {
          std::size_t bytes = into->bytes();
          for (auto d : *names) bytes += d.size();
          into->reserve(into->size() + names->size(), bytes);
          for (auto d : *names) into->push_lowered(d);
        }
        if (named_any && f.include_domains.empty()) {
          if (unsupported) *unsupported = opt;  // only entries we cannot match
          return false;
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
            return false;
          }
          f.denyallow.push_lowered(d);
        }
      } else {
        if (unsupported) *unsupported = opt;
        return false;
      }
    }
    if (include_types) f.types = include_types;
    if (exclude_types) f.types = (include_types ? include_types : kAllTypes) & ~exclude_types;
    if (f.types == 0) return false;
    if ((f.generichide || f.elemhide) && !f.exception) return false;
    if (f.generichide || f.elemhide) f.types = include_types ? f.types : 0;  // page-level only
    if (bad) {
      std::string target = f.exception ? "@@" : "";
      target += std::string(pattern);
      if (!kept_options.empty()) {
        target += '$';
        for (std::size_t i = 0; i < kept_options.size(); ++i) {
          if (i) target += ',';
          target += kept_options[i];
        }
      }
      *badfilter_target = target;
      return false;
    }
  }
  if (pattern.size() >= 2 && pattern.front() == '/' && pattern.back() == '/') {
    // Its syntax is read by the caller, which charges the reading.
    f.is_regex = true;
    f.pattern = std::string(pattern.substr(1, pattern.size() - 2));
    return true;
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
    return false;
  if (!f.host_anchor && !f.start_anchor) {
    const auto stop = f.pattern.find_first_of("*^");
    f.literal_prefix = f.pattern.substr(0, stop);
  }
  return true;
}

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

// Where the line that begins at `start` ends: its first CR or LF, or the
// text's end. `next_lf` keeps the last scan for LF (npos before the first)
// until the lines pass it, so that a list whose lines end in CR alone is
// split in one pass too, not a scan to its end a line.
std::size_t line_end(std::string_view text, std::size_t start, std::size_t& next_lf) {
  const char* const from = text.data() + start;
  if (next_lf == std::string_view::npos || next_lf < start) {
    const auto* lf = static_cast<const char*>(std::memchr(from, '\n', text.size() - start));
    next_lf = lf ? static_cast<std::size_t>(lf - text.data()) : text.size();
  }
  const auto* cr = static_cast<const char*>(std::memchr(from, '\r', next_lf - start));
  return cr ? static_cast<std::size_t>(cr - text.data()) : next_lf;
}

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

} // namespace

void Draft::add_line(std::string_view raw, LineSet& bad,
                     std::vector<DraftFilter>& network_lines, ListReport& report) {
  auto line = trim(raw);
  if (line.empty() || line.front() == '!' || (line.front() == '[' && line.back() == ']')) return;
  if (line.size() > ListReport::kMaxLine) {
    ++stats.ignored_lines;
    if (report.long_lines_left_out++ == 0) report.first_long_line = std::string(line.substr(0, 80));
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
    const std::string rule = "||" + lowered(host) + "^";
    if (parse_network(rule, network_lines.emplace_back(), &ignored)) {
      keep_text(network_lines.back(), rule);
    } else {
      network_lines.pop_back();
    }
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
  // Parsed where it is kept: a rule is large, and most lines are rules.
  if (parse_network(line, network_lines.emplace_back(), &target, &unsupported)) {
    DraftFilter& f = network_lines.back();
    if (f.is_regex) {
      // Only its syntax is read here: an expression that cannot be read
      // (lookaround, back-references, bad syntax) gives no rule. Reading is
      // charged to the compile work as a compile's reading is (an 8 KB line
      // of Unicode classes takes half a second), to the share of the kind
      // its text shows, and past that share the line is left out unread.
      const auto work = regex_work_before(f.pattern);
      std::size_t& spent = regex_work_of(f.pattern);
      if (spent + work > ListReport::kRegexCompileWorkShare) {
        network_lines.pop_back();
        ++stats.ignored_lines;
        ++report.regexes_over_compile_work;
        if (report.regexes_over_budget++ == 0) report.first_regex_over_budget = std::string(line);
        return;
      }
      spent += work;
      stats.regex_compile_work += work;
      re2::RE2::Set syntax(rule_regex_options(f.match_case), RE2::UNANCHORED);
      if (syntax.Add(re2::StringPiece(f.pattern.data(), f.pattern.size()), nullptr) < 0) {
        network_lines.pop_back();
        ++stats.ignored_lines;
        return;
      }
      regexes_read.push_back({static_cast<std::uint32_t>(network_lines.size() - 1),
                              static_cast<std::uint32_t>(&report - stats.lists.data())});
    }
    keep_text(f, line);
    return;
  }
  network_lines.pop_back();
  if (!target.empty()) {
    bad.insert(target);
    return;
  }
  ++stats.ignored_lines;
  if (!unsupported.empty() && report.unsupported_rules++ == 0) {
    report.first_unsupported = std::string(line);
    report.first_option = std::string(unsupported);
  }
}

void Draft::settle_regexes(std::vector<DraftFilter>& parsed, const LineSet& bad) {
  // Compiling a rule only to leave it out is work too, so each kind has an
  // allowance of twice the shared budget for it, which holds the programs
  // of its own rules compiled and nothing else. Only its compile tells a
  // rule's kind, so a rule is compiled while either has room, and taken
  // only when its own had; once neither has, the rest are left out unread.
  // What each kind takes has its own share of the shared budget too: those
  // without a literal kLiteralFreeRegexBudget, those with one the rest. So
  // the rules of one kind, however many and wherever they stand, cost the
  // rules of the other nothing: these are taken as from lists without them.
  // Nor do rules the index does not list: a rule switched off by a
  // $badfilter (before it or after), or listed again as written.
  // What bounds the compiling itself is its work (stats.regex_compile_work),
  // which every compile is charged: real lists never come near its cap.
  // That work is spent before a rule's kind is known, so it is charged to
  // the share of the kind the rule's text shows (regex_shows_literal), and
  // a rule is compiled only while that share has room: the rules that show
  // one kind, however many, never spend the work that compiling the other's
  // takes.
  constexpr std::size_t kLiteralRegexShare = ListReport::kRegexBudget - ListReport::kLiteralFreeRegexBudget;
  std::size_t literal_total = 0, literal_free_total = 0;  // taken
  std::size_t literal_spent = 0, literal_free_spent = 0;  // compiled
  LineSet seen;
  // The lines left out, and why: a copy of one is left out as it was.
  enum class Why : std::uint8_t { does_not_compile, past_a_budget, past_a_budget_literal_free, past_the_work };
  std::unordered_map<std::string, Why, SeededTextHash, std::equal_to<>> left_out_lines;
  std::vector<bool> left_out;  // by rule
  auto leave_out = [&](const RegexRead& read, std::string_view line, Why why) {
    left_out.resize(parsed.size());
    left_out[read.rule] = true;
    ++stats.ignored_lines;
    if (why == Why::does_not_compile) return;
    ListReport& report = stats.lists[read.list];
    if (why == Why::past_a_budget_literal_free) ++report.literal_free_regexes_over_budget;
    if (why == Why::past_the_work) ++report.regexes_over_compile_work;
    if (report.regexes_over_budget++ == 0) report.first_regex_over_budget = std::string(line);
  };
  for (const auto& read : regexes_read) {
    DraftFilter& f = parsed[read.rule];
    const auto line = raw(f);
    if (!bad.empty() && bad.contains(line)) continue;
    if (!seen.emplace(line).second) {
      if (const auto it = left_out_lines.find(line); it != left_out_lines.end())
        leave_out(read, line, it->second);
      continue;
    }
    const bool literal_room = literal_spent < 2 * ListReport::kRegexBudget;
    const bool literal_free_room = literal_free_spent < 2 * ListReport::kRegexBudget;
    bool taken = false, literal_free = false;
    if (literal_room || literal_free_room) {
      // Whatever the allowances say, every compile is charged its work; a
      // rule whose compile might not fit in what is left of its share is
      // left out unread.
      std::size_t& spent = regex_work_of(f.pattern);
      if (spent + regex_work_before(f.pattern) + kRegexTooLargeWork > ListReport::kRegexCompileWorkShare) {
        left_out_lines.emplace(line, Why::past_the_work);
        leave_out(read, line, Why::past_the_work);
        continue;
      }
      // Found once here, for the budgets and for the screen that files the rule.
      RegexCompileCost cost;
      auto shape = regex_shape(f.pattern, f.match_case, ListReport::kRegexCompileWorkShare - spent, cost);
      ++stats.regex_compiles;
      spent += cost.work;
      stats.regex_compile_work += cost.work;
      if (cost.past_the_work) {
        left_out_lines.emplace(line, Why::past_the_work);
        leave_out(read, line, Why::past_the_work);
        continue;
      }
      if (!shape) {  // it does not compile: no rule
        left_out_lines.emplace(line, Why::does_not_compile);
        leave_out(read, line, Why::does_not_compile);
        continue;
      }
      f.regex_program = shape->program;
      f.regex_atom = std::move(shape->atom);
      literal_free = !f.regex_atom;
      (literal_free ? literal_free_spent : literal_spent) += f.regex_program;
      taken = literal_free ? literal_free_room &&
                                 f.regex_program <= ListReport::kLiteralFreeRegexBudget - literal_free_total
                           : literal_room && f.regex_program <= kLiteralRegexShare - literal_total;
    }
    if (taken) {
      (literal_free ? literal_free_total : literal_total) += f.regex_program;
      continue;
    }
    const auto why = literal_free ? Why::past_a_budget_literal_free : Why::past_a_budget;
    left_out_lines.emplace(line, why);
    leave_out(read, line, why);
  }
  if (left_out.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (left_out[i]) continue;
    if (kept != i) parsed[kept] = std::move(parsed[i]);
    ++kept;
  }
  parsed.resize(kept);
}

void Draft::keep_text(DraftFilter& f, std::string_view line) {
  f.raw_at = static_cast<std::uint32_t>(rules_text.size());
  f.raw_size = static_cast<std::uint32_t>(line.size());
  rules_text += line;
  const auto inside = f.pattern.empty() ? 0 : line.find(f.pattern);
  if (inside != std::string_view::npos) {
    f.pattern_at = f.raw_at + static_cast<std::uint32_t>(inside);
  } else {
    f.pattern_at = static_cast<std::uint32_t>(rules_text.size());
    rules_text += f.pattern;
  }
}

bool Draft::add_cosmetic(std::string_view domains, std::string_view selector, bool exception) {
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

void Draft::build(const std::vector<std::string_view>& lists, const Engine::IncludeReader& include) {
  LineSet bad;
  std::vector<DraftFilter> network_lines;
  // Room for a rule a line, so that the rules (large, and most of the
  // lines) are never moved as they come.
  std::size_t lines = 0;
  for (const auto text : lists) {
    for (const char* at = text.data(); at != nullptr; ++lines) {
      at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(text.data() + text.size() - at)));
      if (at != nullptr) ++at;
    }
  }
  std::size_t bytes = 0;
  for (const auto text : lists) bytes += text.size();
  // A rule takes a few bytes of its line at least: blank lines ask no room.
  network_lines.reserve(std::min(lines, bytes / 8));
  rules_text.reserve(bytes);
  stats.lists.resize(lists.size());
  includes_read.assign(lists.size(), {});
  for (std::size_t k = 0; k < lists.size(); ++k) read_list(lists[k], k, 0, include, bad, network_lines);
  settle_regexes(network_lines, bad);
  index_network(std::move(network_lines), bad);
}

void Draft::read_list(std::string_view text, std::size_t k, int depth, const Engine::IncludeReader& include,
                      LineSet& bad, std::vector<DraftFilter>& network_lines) {
  ListReport& report = stats.lists[k];
  struct Block {
    bool outer_read;  // whether the lines around the block are read
    bool branch;      // whether the branch we are in holds
  };
  std::vector<Block> blocks;
  bool reading = true;
  std::size_t start = 0, next_lf = std::string_view::npos;
  while (start < text.size()) {
    const auto end = line_end(text, start, next_lf);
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
      // A list names a few parts, each once; one naming thousands, or one
      // name over and over, would have each fetched before the build ends.
      auto& read = includes_read[k];
      if (include && depth < Engine::kMaxIncludeDepth && include_name_ok(name) &&
          read.size() < Engine::kMaxIncludesPerList && read.insert(std::string(name)).second) {
        included = include(k, name);
      }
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

} // namespace detail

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

} // namespace vorn::content_blocking
