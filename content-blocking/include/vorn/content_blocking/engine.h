#pragma once

// A content-blocking engine for public filter lists (EasyList, EasyPrivacy,
// uBO lists, host lists): network rules with exceptions decide whether a
// request is blocked, cosmetic rules give the element-hiding selectors of a
// page. Built once from list texts, then read by any number of threads.
//
// Supported network syntax: "||" host anchors, "|" start and end anchors,
// "^" separators, "*" wildcards, /regex/ rules, "@@" exceptions, and the
// options third-party/3p, first-party/1p, the resource types (document
// included, "~" negations), domain=/from=, important, badfilter, match-case,
// all, redirect= (blocks; the replacement resource is not served),
// denyallow= (plain host names), ping among the types (rules of options
// alone, "$ping,third-party", match every address), and the page-level
// exceptions generichide/ghide and elemhide/ehide. Rules with any other option
// (csp, removeparam, redirect-rule, header, …) are left out rather than
// applied half, and counted in the list's report. Host-file lines
// ("0.0.0.0 host") become "||host^".
//
// Directives: "!#if COND" / "!#else" / "!#endif" blocks (COND of names, "!",
// "&&", "||" and parentheses) are evaluated with the conditions the lists
// write for a WebKit browser that serves no replacement resources and does
// no HTML filtering: `env_safari` is true, every other name (env_chromium,
// env_firefox, env_mobile, cap_html_filtering, cap_ipaddress, ext_ubol, …)
// false. "!#include NAME" reads NAME through the caller, only for a NAME that
// is a relative path below the including list (so it is fetched from the same
// origin), at most kMaxIncludeDepth deep, each name once and at most
// kMaxIncludesPerList names a list. Lines may end in LF, CR LF or CR.
//
// Supported cosmetic syntax: "##sel", "a.com,~b.a.com##sel", "#@#sel".
// Procedural, scriptlet and style-injection rules (#?#, #$#, ##+js(…),
// :has-text(…), :style(…) and the like) are left out: no text from a
// downloaded list is ever run as script, and selectors that could break out of
// a CSS rule ("{", "}", comments, unbalanced brackets or quotes) are refused.
//
// Thread-safety: an Engine is immutable after build; any thread may read it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::content_blocking {

enum class RequestType : std::uint8_t {
  document, subdocument, script, stylesheet, image, media, font, object,
  xmlhttprequest, ping, websocket, other,
};
// "document", "main_frame", "sub_frame", "xhr", "fetch", "imageset", … ; none
// for an unknown name.
[[nodiscard]] std::optional<RequestType> request_type_from_name(std::string_view name);

struct Decision {
  bool matched = false;      // a blocking rule applies and no exception saves it
  // The rule that decided (blocking or exception), as written; it lives as
  // long as the engine that answered.
  std::string_view filter;
  bool exception = false;    // an exception rule allowed a matched request
};

struct CosmeticResources {
  std::vector<std::string> hide_selectors;
  // Page script for the page. Always empty: scriptlets from lists are not run.
  std::string script;
  bool generichide = false;  // generic rules were switched off for the page
};

// Network rules of one list that were left out because of an option the
// engine does not apply (csp=, removeparam=, header=, …), and cosmetic rules
// left out (scriptlets, procedural and style rules, HTML filters, selectors
// refused as unsafe), so that a caller can say so rather than drop them
// silently.
struct ListReport {
  std::size_t unsupported_rules = 0;
  std::string first_unsupported;  // the first such rule, as written
  std::string first_option;       // and its option that was not applied
  std::size_t cosmetic_left_out = 0;
  std::string first_cosmetic_left_out;  // the first such rule, as written
  // Rules inside a "!#if" block whose condition is false for this browser.
  std::size_t left_out_by_condition = 0;
  // "!#include" lines whose name was refused (not a relative path below the
  // list) or whose text the caller could not give.
  std::size_t includes_skipped = 0;
  std::string first_include_skipped;  // its name, as written
  // Lines longer than kMaxLine bytes, left out whole: no rule is near it.
  std::size_t long_lines_left_out = 0;
  std::string first_long_line;  // its first 80 bytes
  static constexpr std::size_t kMaxLine = 8192;
  // /regex/ rules left out once the expressions taken, of all the lists,
  // hold kRegexBudget instructions when compiled. Each is compiled where a
  // check first needs it and kept, so their sum is bounded, not only each
  // one's size. Real lists hold a small fraction of it.
  // Counted here too: those that need no literal of four bytes (nothing to
  // screen them by, so every address is run through them) once such
  // expressions, of all the lists, hold kLiteralFreeRegexBudget
  // instructions. They share one automaton, whose work for an address is at
  // most its length times their size, and which can then never run out of
  // room; so a check's work for them stays bounded however many the lists
  // hold. Real lists hold a few, of some thousand instructions in all.
  // Of kRegexBudget, those without a literal take kLiteralFreeRegexBudget
  // at most and those with one the rest, so neither kind takes room the
  // other would have. A rule is compiled to know its kind and size, so each
  // kind has an allowance of that work (twice kRegexBudget), charged only
  // its own rules' compiles; a rule is compiled while either kind has room
  // and taken only while its own had, and once neither has the rest are
  // left out unread. So the rules of one kind, however many and wherever
  // they stand, never spend the other's allowances: the rules of each kind
  // are taken as from lists without the other's, while the compile work
  // below lasts. Rules a $badfilter switches off (written before them or
  // after) and rules listed again as written cost no budget at all.
  std::size_t regexes_over_budget = 0;
  std::string first_regex_over_budget;  // the first such rule, as written
  std::size_t literal_free_regexes_over_budget = 0;  // of regexes_over_budget, those known to need no literal
  // Of regexes_over_budget, those left out unread because the reading and
  // compiling of the build's /regex/ rules (of all the lists; rules taken,
  // refused, failing, listed again or switched off alike) had spent
  // kRegexCompileWork instructions' worth: each read of a line's syntax and
  // each compile is charged what it costs (reading the text; the program
  // made, or the room filled before it was refused for its size; finding
  // its literal, building the tree of its literals), so that work is
  // bounded whatever the lists hold. Real lists spend about a hundredth of
  // it, so the allowances above decide for them. A rule's kind is known
  // only once it is compiled, so its work is charged to the kind its text
  // shows (a run of four literal characters, which nearly every rule with a
  // literal has), and each shown kind may spend kRegexCompileWorkShare:
  // rules that show one kind, however many and however costly, never leave
  // the other's unread.
  std::size_t regexes_over_compile_work = 0;
  static constexpr std::size_t kRegexBudget = std::size_t{1} << 20;
  static constexpr std::size_t kLiteralFreeRegexBudget = std::size_t{1} << 14;
  static constexpr std::size_t kRegexCompileWork = 16 * kRegexBudget;
  static constexpr std::size_t kRegexCompileWorkShare = kRegexCompileWork / 2;
};

struct BuildStats {
  std::size_t network_rules = 0;
  std::size_t cosmetic_rules = 0;
  std::size_t ignored_lines = 0;  // malformed or unsupported rules
  // One report a list, in the order given to from_lists; none for an engine
  // read from its cache.
  std::vector<ListReport> lists;
  // The /regex/ compiles of the build, of all the lists, and what they and
  // the reads of the lines' syntax were charged together. A read or a
  // compile starts only while the work its shown kind spent and what it may
  // cost up to its program still fit in ListReport::kRegexCompileWorkShare,
  // and its search for a literal, and its choice among those found, only
  // while they too fit, so neither kind's sum exceeds its share, nor the
  // whole ListReport::kRegexCompileWork. None for an engine read from its
  // cache.
  std::size_t regex_compiles = 0;
  std::size_t regex_compile_work = 0;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  // The text of the list that an "!#include NAME" line of list number
  // `list` names (NAME a checked relative path, resolved by the caller
  // against that list's address); none when it cannot be had.
  using IncludeReader = std::function<std::optional<std::string>(std::size_t list, std::string_view name)>;
  static constexpr int kMaxIncludeDepth = 3;
  // Names asked for one list (its parts' included), each name once.
  static constexpr std::size_t kMaxIncludesPerList = 32;

  // Builds from the texts of several lists (one rule a line). Without an
  // include reader, "!#include" lines are skipped (and counted).
  [[nodiscard]] static Engine from_lists(const std::vector<std::string_view>& lists,
                                         const IncludeReader& include = {});

  // Addresses longer than this (a request's, its page's, the page a
  // cosmetic look-up is for) are judged on their first kAddressBound bytes
  // (host, path and the query's beginning): no real request is near it, and
  // it caps what one check can cost.
  static constexpr std::size_t kAddressBound = 16384;

  // Whether a request to `url` made by a page at `source` is blocked. None
  // when no request can be formed (not an http(s)/ws(s) address with a host).
  // `document` is a top-level document (a browser's main frame): its party and
  // domain= context are its own address, whatever `source` says; frames are
  // `subdocument` and judged from the page that holds them.
  [[nodiscard]] std::optional<Decision> check(std::string_view url, std::string_view source,
                                              RequestType type) const;
  // Hide selectors for the page: those of its host and its parents, then the
  // generic ones (left out with `with_generic` false).
  [[nodiscard]] CosmeticResources cosmetic(std::string_view page_url, bool with_generic = true) const;

  // The cache form: the built index (no rule text to parse again) as a
  // versioned, checksummed byte string, laid out as checks read it, so a load
  // views it in place rather than building anything again; deserialize
  // refuses anything truncated, foreign, of another version or altered, and
  // any index that points outside what it indexes.
  [[nodiscard]] std::string serialize() const;
  [[nodiscard]] static std::optional<Engine> deserialize(std::string_view bytes);
  // The same from a cache file, read whole into the engine's own memory:
  // whatever another program later does to the file (rewrites it in place,
  // truncates it, removes it), the engine answers from what it read.
  [[nodiscard]] static std::optional<Engine> load_file(const std::filesystem::path& path);

  // What the calling thread's last check did: candidates looked at (every
  // rule filed under the address's tokens, screened out by its filed bits or
  // not, and every other rule weighed, before its pattern), rules whose
  // pattern was tried, the steps of the wildcard matches, and /regex/ rules
  // run. The work of a check is these counts; whatever an address's length or
  // bytes, it looks at a rule at most once for each way the rule is filed, so
  // a page can make a check cost at most what the lists hold.
  struct CheckWork {
    std::uint64_t candidates = 0;
    std::uint64_t rules_tried = 0;
    std::uint64_t pattern_steps = 0;
    std::uint64_t regexes_run = 0;
  };
  [[nodiscard]] static CheckWork last_check_work();

  [[nodiscard]] const BuildStats& stats() const;
  [[nodiscard]] bool empty() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The cache form of a payload: the header (magic, version, length, hash) in
// front of it. For tools that make caches on purpose, such as fuzzing.
[[nodiscard]] std::string seal_cache_payload(std::string_view payload);

// Whether a selector may be put before "{display:none!important}" in a style
// sheet without changing any other rule.
[[nodiscard]] bool safe_selector(std::string_view selector);

} // namespace vorn::content_blocking
