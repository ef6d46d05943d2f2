// Matching: whether a request is blocked (the rules a request's tokens, its
// page's sites and the screens name, each tried against the address and its
// context), and the hide selectors of a page.
#include <libpsl.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine_impl.h"
#include "filters.h"
#include "index.h"
#include "text.h"

namespace vorn::content_blocking {
namespace detail {
namespace {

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
// `failed_past_star`, when given, tells a failure after the first "*" was
// reached: what follows it then matches from no later position either.
bool glob(const char* p, const char* pe, const char* s, const char* se, bool end_anchor, bool floating = false,
          bool* failed_past_star = nullptr) {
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
  if (failed_past_star) *failed_past_star = !matched && star_p != nullptr;
  return matched;
}

// The last two labels of a host ("example.com" of "a.b.example.com").
std::string_view last_two_labels(std::string_view host) {
  const auto last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return host;
  const auto before = host.rfind('.', last - 1);
  return before == std::string_view::npos ? host : host.substr(before + 1);
}

} // namespace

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

inline bool NetworkFilter::matches_url(std::string_view url, std::string_view lurl, std::size_t host_start,
                                        std::string_view host, const RuleTexts& t) const {
  if (is_regex) {
    ++check_work.regexes_run;
    const re2::RE2* re = t.regexes[regex_index()].get();
    return re != nullptr && RE2::PartialMatch(match_case ? url : lurl, *re);
  }
  const std::string_view subject = match_case ? url : lurl;
  const char* p = t.patterns + pattern_at;
  const char* pe = p + pattern_size;
  const char* se = subject.data() + subject.size();
  if (host_anchor) {
    // Tried from each label of the host. Once a try failed past the first
    // "*", every later label fails too: it reaches that "*" no earlier in
    // the address, and what follows a "*" matches from a later place only
    // if it does from an earlier one. So a host of many labels costs one
    // run of the pattern, not one for each label.
    for (std::size_t i = host_start; i < host_start + host.size(); ++i) {
      if (i != host_start && subject[i - 1] != '.') continue;
      bool hopeless = false;
      if (glob(p, pe, subject.data() + i, se, end_anchor, false, &hopeless)) return true;
      if (hopeless) return false;
    }
    return false;
  }
  if (start_anchor) return glob(p, pe, subject.data(), se, end_anchor);
  // Unanchored: any match begins at an occurrence of the literal prefix,
  // so from the first one the pattern floats.
  std::size_t from = 0;
  if (aux != 0) {
    from = subject.find(literal_prefix(t));
    if (from == std::string_view::npos) return false;
  }
  return glob(p, pe, subject.data() + from, se, end_anchor, true);
}

inline bool NetworkFilter::matches_context(RequestType type, const RequestContext& rc) const {
  if (!(types & type_bit(type))) return false;
  if (party == Party::third && !rc.third_party()) return false;
  if (party == Party::first && rc.third_party()) return false;
  for (const auto& d : denyallow(*rc.texts))
    if (host_in(rc.host, rc.texts->text(d.text))) return false;
  return domain_ok(rc);
}

inline bool NetworkFilter::domain_ok(const RequestContext& rc) const {
  if (n_include == 0 && n_exclude == 0) return true;
  std::size_t best_in = 0, best_out = 0;
  const DomainEntry* const entries = rc.texts->domains + domains_at;
  const char* const texts = rc.texts->texts;
  auto look = [&](std::uint32_t k, std::size_t& best) {
    const DomainEntry& e = entries[k];
    const std::string_view d(texts + e.text.at, e.text.size);
    const bool hit = e.site_hash == 0 && d.ends_with(".*") ? domain_match(rc.source_host, rc.source_entity(), d)
                                                           : host_in(rc.source_host, d);
    if (hit) best = std::max(best, d.size() + 1);
  };
  // A rule of few entries compares their texts at once: reading the source's
  // sites would cost more than it saves. For more, each range (includes, then
  // excludes) is sorted by site hash, entities (hash 0) first, so only the
  // entities and the entries of the source's own sites are read: a plain name
  // can only hold the source when it is one of the source's sites.
  const auto sites = n_include + n_exclude >= 6 ? rc.source_site_hashes() : std::nullopt;
  auto range = [&](std::uint32_t begin, std::uint32_t end, std::size_t& best) {
    if (!sites) {
      for (std::uint32_t k = begin; k < end; ++k) look(k, best);
      return;
    }
    std::uint32_t k = begin;
    for (; k < end && entries[k].site_hash == 0; ++k) look(k, best);
    const DomainEntry* const first = entries + k;
    const DomainEntry* const last = entries + end;
    for (const std::uint32_t h : *sites) {
      auto at = std::lower_bound(first, last, h, [](const DomainEntry& e, std::uint32_t v) { return e.site_hash < v; });
      for (; at != last && at->site_hash == h; ++at) look(static_cast<std::uint32_t>(at - entries), best);
    }
  };
  range(0, n_include, best_in);
  range(n_include, std::uint32_t{n_include} + n_exclude, best_out);
  if (best_out > 0 && best_out >= best_in) return false;
  if (n_include != 0 && best_in == 0) return false;
  return true;
}

} // namespace detail

using namespace detail;

Engine::CheckWork Engine::last_check_work() { return check_work; }

std::optional<Decision> Engine::check(std::string_view url, std::string_view source, RequestType type) const {
  // Past the bound, the rules see the address's beginning only, so the work
  // of one check has a ceiling whatever a page puts in its addresses.
  if (url.size() > kAddressBound) url = url.substr(0, kAddressBound);
  // The page's address as well: its host is walked by site and by entity.
  if (source.size() > kAddressBound) source = source.substr(0, kAddressBound);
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
  rc.texts = &impl_->texts;
  thread_local std::vector<std::uint8_t> filed;
  impl_->buckets.prefetch_slots(url_tokens, filed);

  Decision decision;
  const NetworkFilter* block = nullptr;
  const NetworkFilter* allow = nullptr;
  auto consider = [&](std::uint32_t i, bool url_matched) {
    ++check_work.candidates;
    const auto& f = impl_->network[i];
    if (f.exception ? allow != nullptr : (block != nullptr && (block->important || !f.important))) return;
    if (!f.matches_context(type, rc)) return;
    if (!url_matched) {
      ++check_work.rules_tried;
      if (!f.matches_url(url, lurl, host_start, *host, impl_->texts)) return;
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
  // Which owners of the screen at hand are hits already: marked with the
  // screening's number, so that telling costs the same however many rules
  // share a literal and however often the address repeats it.
  thread_local std::vector<std::uint32_t> hit_mark;
  thread_local std::uint32_t screening = 0;
  auto screen = [&](const Screen& sc, std::string_view subject) {
    if (++screening == 0) {
      std::fill(hit_mark.begin(), hit_mark.end(), 0);
      screening = 1;
    }
    if (hit_mark.size() < sc.owners.size()) hit_mark.resize(sc.owners.size(), 0);
    // A literal found twice is one hit.
    auto add_hit = [&](std::uint32_t k) {
      if (hit_mark[k] == screening) return;
      hit_mark[k] = screening;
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
    const re2::StringPiece text(subject.data(), subject.size());
    auto run = [&](const Screen::Automaton& a) {
      if (!a.set) return;
      matched.clear();
      re2::RE2::Set::ErrorInfo error{};
      // Asking only whether anything matches allocates nothing; most
      // addresses match none of the screened rules.
      if (!a.set->Match(text, nullptr, &error) && error.kind == re2::RE2::Set::kNoError) return;
      if (a.set->Match(text, &matched, &error)) {
        for (int k : matched) hits.push_back(sc.owners[a.owners[static_cast<std::size_t>(k)]]);
      } else if (error.kind != re2::RE2::Set::kNoError) {
        // Were an automaton to run out of room for this address, each of its
        // rules would try itself: for the /regex/ rules' one, a few rules of
        // a bounded size, whose automaton is kept far below that room.
        for (auto k : a.owners) hits.push_back({sc.owners[k].filter, false});
      }
    };
    run(sc.regexes);
    run(sc.short_literals);
  };
  screen(impl_->screen_lower, lurl);
  // The slots have arrived by now: the runs they name are asked for, and
  // come while the rest of the screening runs.
  thread_local std::vector<std::span<const FiledFilter>> runs;
  impl_->buckets.find_runs(url_tokens, filed, runs);
  // Rules filed under the page's site or a site above it.
  auto filed_under_sites = [&](std::string_view name, std::span<const DomainFiling> table,
                               std::span<const std::uint64_t> present) {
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
        filed_under_sites(nearest_sites(source_host.substr(0, dot)), impl_->by_entity, impl_->by_entity_present);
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
    check_work.candidates += run.size();
    for (const auto& filed : run) {
      if (!filed_may_apply(filed) || filed.filter >= impl_->network.size()) continue;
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
    decision.filter = allow->raw(impl_->texts);
    return decision;
  }
  decision.matched = true;
  decision.filter = block->raw(impl_->texts);
  return decision;
}

CosmeticResources Engine::cosmetic(std::string_view page_url, bool with_generic) const {
  CosmeticResources out;
  // Judged on its beginning past the bound, as a request's address is.
  if (page_url.size() > kAddressBound) page_url = page_url.substr(0, kAddressBound);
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
    page.texts = &impl_->texts;
    if (!f.domain_ok(page)) continue;  // page-level rules carry no type
    if (!f.matches_url(page_url, lurl, host_start, host, impl_->texts)) continue;
    generichide |= f.generichide;
    elemhide |= f.elemhide;
  }
  if (elemhide) return out;
  out.generichide = generichide;

  const detail::SeededTextHash selector_hash{impl_->selector_seed};
  std::unordered_set<std::string_view, detail::SeededTextHash> excepted(0, selector_hash);
  // The host and the sites above it, then the entity's, as the host tables
  // file them: of at most kLongestSite bytes, so that a host of many labels
  // costs what its nearest ones do.
  std::vector<std::string> suffixes;
  auto add_suffixes = [&suffixes](std::string_view name, std::string_view tail) {
    const std::string_view near = nearest_sites(name);
    for (std::size_t pos = 0; !near.empty();) {
      suffixes.push_back(std::string(near.substr(pos)).append(tail));
      pos = near.find('.', pos);
      if (pos == std::string_view::npos) break;
      ++pos;
    }
  };
  add_suffixes(host, "");
  add_suffixes(entity, ".*");
  for (const auto& s : suffixes) {
    if (const auto* row = impl_->find_host(impl_->specific_exceptions, s))
      for (const auto& sel : impl_->texts_of(row->at, row->size)) excepted.insert(impl_->text(sel));
  }
  auto excluded = [&](const CosmeticRule& r) {
    std::size_t best_in = 0, best_out = 0;
    for (const auto& ref : impl_->texts_of(r.include_at, r.n_include))
      if (const auto d = impl_->text(ref); domain_match(host, entity, d)) best_in = std::max(best_in, d.size() + 1);
    for (const auto& ref : impl_->texts_of(r.exclude_at, r.n_exclude))
      if (const auto d = impl_->text(ref); domain_match(host, entity, d)) best_out = std::max(best_out, d.size() + 1);
    return best_out > 0 && best_out >= best_in;
  };
  std::unordered_set<std::string_view, detail::SeededTextHash> chosen(0, selector_hash);
  // A selector is checked as it is handed out: a list's were at parse, but
  // a cache's are read as they lie, so none reaches a style sheet unchecked.
  auto take = [&](const CosmeticRule& r) {
    const auto selector = impl_->text(r.selector);
    if (excepted.count(selector) || impl_->generic_excepted(selector) || excluded(r)) return;
    if (chosen.insert(selector).second && safe_selector(selector)) out.hide_selectors.emplace_back(selector);
  };
  for (const auto& s : suffixes) {
    if (const auto* row = impl_->find_host(impl_->specific, s))
      for (auto i : impl_->cosmetic_indices.subspan(row->at, row->size)) take(impl_->cosmetic[i]);
  }
  if (!generichide && with_generic)
    for (auto i : impl_->generic) take(impl_->cosmetic[i]);
  return out;
}

} // namespace vorn::content_blocking
