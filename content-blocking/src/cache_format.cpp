// The cache format: the draft's index written as checks read it, and read
// back in place from the cache bytes (read from the file, or kept in
// memory), every count and index checked against what it points into.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "draft.h"
#include "engine_impl.h"

namespace vorn::content_blocking {

using namespace detail;

char* detail::Storage::allocate(std::size_t size, std::size_t& mapped) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  mapped = 0;
  if (size < kHuge || size > (std::size_t{1} << 40)) return nullptr;
  const std::size_t length = (size + kHuge - 1) / kHuge * kHuge;
  // Mapped one huge page longer, then cut to the aligned run inside.
  void* const raw = ::mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const auto aligned = (begin + kHuge - 1) & ~(kHuge - 1);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  if (const auto end = begin + length + kHuge; end > aligned + length)
    ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  char* const at = reinterpret_cast<char*>(aligned);
  // Then the pages are faulted in all at once (in huge pages where the
  // system gives them) rather than one by one as the read reaches them: all
  // of them are written at once anyway. The hint's answer cannot tell
  // whether huge pages are to be had (it succeeds with them switched off),
  // so the populating never waits on it. Both are hints only; without them
  // the memory is as good.
  (void)::madvise(at, length, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(at, length, MADV_POPULATE_WRITE);
#endif
  mapped = length;
  return at;
}

void detail::Storage::unmap(char* at, std::size_t mapped) { ::munmap(at, mapped); }

namespace {
constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'C', 'B', 'E', '\n'};
// 1: the accepted rule lines, parsed again at load. 2: the built index.
// 3: laid out as checks read it, with $denyallow hosts and the rules of options
// alone filed by site. 4: those sites filed by a hash read from the name's
// end, each rule as written beside its pattern, and the /regex/ rules that
// need literals screened by them.
// 5: the rules of options alone naming only entities filed by the entity's name.
// 6: every table read where it lies: rules, domain entries, screens and
// cosmetic tables hold offsets, not addresses, and nothing is built at load
// but the screens' automata.
// 7: each rule's included and excluded domains in site-hash order.
// 8: the /regex/ rules that need no literal held to a budget of their own
// (caches before it could carry more of them than a build now keeps).
constexpr std::uint32_t kFormatVersion = 8;
constexpr std::size_t kHeaderSize = sizeof kMagic + 4 + 8 + 8;
static_assert(kHeaderSize == kPayloadOffset);

// FNV-1a over 64-bit words in eight interleaved lanes (so that the
// multiplications of one lane do not wait for another's), each lane's bits
// folded down after every word, then the bytes left over: a check against
// damage, not against a forger, at the speed memory gives the bytes.
std::uint64_t payload_hash(std::string_view s) {
  constexpr int kLanes = 8;
  std::uint64_t lane[kLanes];
  for (int k = 0; k < kLanes; ++k) lane[k] = 1469598103934665603ull + 0x9E3779B97F4A7C15ull * static_cast<unsigned>(k);
  std::size_t i = 0;
  for (; i + 8 * kLanes <= s.size(); i += 8 * kLanes) {
    // Unrolled at every optimisation level: the lanes are what make it fast,
    // and the shipped build (-O2) does not unroll by itself.
#pragma GCC unroll 8
    for (int k = 0; k < kLanes; ++k) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i + 8 * k, 8);
      lane[k] = (lane[k] ^ word) * 1099511628211ull;
      lane[k] ^= lane[k] >> 29;
    }
  }
  std::uint64_t h = lane[0];
  for (int k = 1; k < kLanes; ++k) h = (h ^ lane[k]) * 1099511628211ull;
  for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
  return h;
}
} // namespace

// Layout: magic, format version (u32), payload length (u64), payload hash
// (u64), then the payload: the built index (filters, token table, screens,
// cosmetic rules and their host tables), little-endian, every list counted,
// every text stored once where the engine reads it.
std::string Engine::serialize() const {
  if (!impl_->storage.bytes().empty()) return std::string(impl_->storage.bytes());
  CacheWriter w;
  Draft{}.save(w);
  return seal_cache_payload(w.take());
}

namespace {
std::string cache_header(std::string_view payload) {
  CacheWriter header;
  for (char c : kMagic) header.u8(static_cast<std::uint8_t>(c));
  header.u32(kFormatVersion);
  header.u64(payload.size());
  header.u64(payload_hash(payload));
  return header.take();
}
} // namespace

std::string seal_cache_payload(std::string_view payload) {
  std::string out = cache_header(payload);
  out.append(payload);
  return out;
}

Storage detail::sealed_storage(CacheWriter&& w) { return w.seal(cache_header(w.payload())); }

namespace {
bool sealed_header_ok(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  CacheReader header(bytes.substr(sizeof kMagic, kHeaderSize - sizeof kMagic));
  return header.u32() == kFormatVersion && header.u64() == bytes.size() - kHeaderSize;
}
} // namespace

bool Engine::Impl::adopt(Storage bytes, bool hashed_here) {
  storage = std::move(bytes);
  const auto all = storage.bytes();
  if (!sealed_header_ok(all)) return false;
  CacheReader header(all.substr(sizeof kMagic + 4 + 8, 8));
  const auto payload = all.substr(kHeaderSize);
  const std::uint64_t stored = header.u64();
  if (hashed_here) {
    CacheReader reader(payload);
    return load(reader);
  }
  // The hash guards against damage only: every index is checked as it is
  // read, so a large cache is read while a second thread hashes it, and
  // refused after all if the hash is wrong.
  std::uint64_t hashed = 0;
  std::thread hashing;
  if (payload.size() >= (4u << 20)) {
    try {
      hashing = std::thread([&] { hashed = payload_hash(payload); });
    } catch (const std::system_error&) {
      // no thread to be had: hashed below, before the read
    }
  }
  if (!hashing.joinable()) {
    if (stored != payload_hash(payload)) return false;
    CacheReader reader(payload);
    return load(reader);
  }
  CacheReader reader(payload);
  const bool loaded = load(reader);
  hashing.join();
  return loaded && hashed == stored;
}

std::optional<Engine> Engine::deserialize(std::string_view bytes) {
  if (!sealed_header_ok(bytes)) return std::nullopt;
  Engine e;
  if (!e.impl_->adopt(Storage(bytes))) return std::nullopt;
  return e;
}

// Read whole into the engine's own memory (see Storage), then checked like
// any cache bytes: a file changed while it was read fails its hash or its
// length and is refused; one changed after leaves the engine as it loaded.
std::optional<Engine> Engine::load_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderSize)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  auto storage = Storage::of_size(size);
  std::size_t read = 0;
  while (storage && read < size) {
    const auto n = ::read(fd, storage->data() + read, size - read);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!storage || read != size) return std::nullopt;
  if (!sealed_header_ok(storage->bytes())) return std::nullopt;
  Engine e;
  if (!e.impl_->adopt(std::move(*storage))) return std::nullopt;
  return e;
}


namespace {
// Texts stored once each, one after another in one block, found again
// through an open-addressed table of their hashes: nothing is allocated a
// text, however many a list names.
class TextBlock {
 public:
  TextBlock(std::size_t expected, std::size_t bytes) {
    texts_.reserve(bytes);
    std::size_t size = 16;
    while (size < expected * 2) size *= 2;
    slots_.assign(size, Slot{});
  }

  // Seeded afresh for each build, so that names made to share a hash cannot
  // crowd one run of slots: where a text lies in the table never reaches the
  // cache.
  [[nodiscard]] std::uint64_t hash(std::string_view s) const { return seeded_text_hash(s, seed_); }
  // Room for `more` texts without the table growing, so that the slots
  // asked for ahead (`prefetch`) are where the adds look.
  void expect(std::size_t more) {
    if ((count_ + more) * 2 > slots_.size()) grow_for(count_ + more);
  }
  // Asks for the slot a text of hash `h` is first looked for in.
  void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

  detail::TextRef add(std::string_view s) { return add(s, hash(s)); }
  detail::TextRef add(std::string_view s, std::uint64_t h) {
    const detail::TextRef stored{static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(s.size())};
    if (s.size() > kLongest) {
      texts_ += s;  // not looked for again: see kLongest
      return stored;
    }
    expect(1);
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tag_of(h, s.size());
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.tag == 0) {
        slot = Slot{stored.at, tag};
        texts_ += s;
        ++count_;
        return stored;
      }
      if (slot.tag == tag && std::string_view(texts_).substr(slot.at, s.size()) == s) return {slot.at, stored.size};
    }
  }
  [[nodiscard]] const std::string& texts() const { return texts_; }
  // Lets the table go; the texts stay. No add after it.
  void forget_lookup() { std::vector<Slot>().swap(slots_); }

 private:
  // Eight bytes a slot: where the text lies, and a tag of its size (plus
  // one, so that 0 is an empty slot) under the hash's high bits. A text
  // longer than a tag's size can say is stored again each time it comes;
  // no line of a list is that long, so no list's texts are.
  static constexpr unsigned kSizeBits = 14;
  static constexpr std::size_t kLongest = (std::size_t{1} << kSizeBits) - 2;
  static_assert(ListReport::kMaxLine <= kLongest);
  struct Slot {
    std::uint32_t at = 0;
    std::uint32_t tag = 0;  // 0: empty
  };
  static std::uint32_t tag_of(std::uint64_t h, std::size_t size) {
    constexpr std::uint32_t kSizeMask = (1u << kSizeBits) - 1;
    return (static_cast<std::uint32_t>(h >> 32) & ~kSizeMask) | static_cast<std::uint32_t>(size + 1);
  }
  void grow_for(std::size_t count) {
    std::size_t size = slots_.size();
    while (count * 2 > size) size *= 2;
    std::vector<Slot> old(size);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.tag == 0) continue;
      const std::size_t text_size = (slot.tag & ((1u << kSizeBits) - 1)) - 1;
      std::size_t i = hash(std::string_view(texts_).substr(slot.at, text_size)) & mask;
      while (slots_[i].tag != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  const std::uint64_t seed_ = random_seed();
  std::string texts_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};
} // namespace

namespace {
// A rule's domain entries in site-hash order, where their texts lie breaking
// ties: two entries equal in both are the same name, so the order is the
// same however it is reached. Most rules name a few sites, sorted in place.
// One of many is spread into as many buckets as it has entries by its
// hashes' top bits (hashes spread evenly, so a bucket holds one or two) and
// each bucket sorted: in place when small, otherwise by comparison, so that
// names made to share their top bits cost no more than a sort.
void sort_by_site(std::span<DomainEntry> run, std::vector<DomainEntry>& scratch, std::vector<std::uint32_t>& ends) {
  auto before = [](const DomainEntry& a, const DomainEntry& b) {
    return a.site_hash != b.site_hash ? a.site_hash < b.site_hash : a.text.at < b.text.at;
  };
  auto insertion = [&](DomainEntry* first, DomainEntry* last) {
    if (last - first < 2) return;  // an empty run may have no place at all
    for (DomainEntry* i = first + 1; i < last; ++i) {
      const DomainEntry e = *i;
      DomainEntry* j = i;
      for (; j > first && before(e, j[-1]); --j) *j = j[-1];
      *j = e;
    }
  };
  constexpr std::size_t kInPlace = 32;
  const std::size_t n = run.size();
  if (n <= kInPlace) {
    insertion(run.data(), run.data() + n);
    return;
  }
  // The bucket of a hash grows with the hash, so buckets in order are in hash order.
  auto bucket = [n](std::uint32_t h) { return static_cast<std::size_t>((std::uint64_t{h} * n) >> 32); };
  ends.assign(n, 0);
  for (const auto& e : run) ++ends[bucket(e.site_hash)];
  std::uint32_t at = 0;
  for (auto& end : ends) at += std::exchange(end, at);  // each bucket's first place
  scratch.resize(n);
  for (const auto& e : run) scratch[ends[bucket(e.site_hash)]++] = e;  // and now its end
  for (std::size_t b = 0, begin = 0; b < n; begin = ends[b++]) {
    DomainEntry* const first = scratch.data() + begin;
    DomainEntry* const last = scratch.data() + ends[b];
    if (last - first <= static_cast<std::ptrdiff_t>(kInPlace)) {
      insertion(first, last);
    } else {
      std::sort(first, last, before);
    }
  }
  std::copy(scratch.begin(), scratch.end(), run.begin());
}
} // namespace

// The built index as the cache keeps it, every table as checks read it in
// place. Maps are written in key order, so an engine read back writes the
// same bytes again.
void detail::Draft::save(CacheWriter& w) && {
  w.u64(stats.network_rules);
  w.u64(stats.cosmetic_rules);
  w.u64(stats.ignored_lines);
  // The rules as written side by side, in rule order, before anything
  // else: what a check reads of a candidate after its flags lies close to
  // the patterns of its neighbours, not scattered between the rules' other
  // texts. A pattern is viewed inside its rule where the rule holds it, and
  // follows it otherwise; its literal prefix is its own beginning. The
  // screens' literals needed by /regex/ rules come last.
  // Laid out so by the list parser as it read them (rules_text).
  std::string block = std::move(rules_text);
  std::vector<std::uint32_t> pattern_at(network.size());
  for (std::size_t k = 0; k < network.size(); ++k) pattern_at[k] = network[k].pattern_at;
  // Which owner of a screen goes where: a glob pattern's literal of four
  // bytes or more to the literal screen, a /regex/ rule's needed literal to
  // the atom screen, the rest to the automaton compiled at load.
  struct ScreenForm {
    LiteralScreen literals, atoms;
    std::vector<std::uint32_t> set_owners, atom_owners;
  };
  ScreenForm forms[2];
  const DraftScreen* screens[2] = {&screen_lower, &screen_cased};
  for (int s = 0; s < 2; ++s) {
    const auto& screen = *screens[s];
    for (std::uint32_t k = 0; k < screen.owners.size(); ++k) {
      const auto& owner = screen.owners[k];
      const auto& f = network[owner.filter];
      if (owner.kind == Screen::by_atom) {
        const auto at = static_cast<std::uint32_t>(block.size());
        block += screen.atoms[k];
        forms[s].atoms.add(screen.atoms[k], at, k);
        forms[s].atom_owners.push_back(k);
        continue;
      }
      if (!f.is_regex) {
        const auto literal = longest_literal(f.pattern);
        if (literal.size() >= LiteralScreen::kMinLength) {
          const auto inside = static_cast<std::uint32_t>(literal.data() - f.pattern.data());
          forms[s].literals.add(literal, pattern_at[owner.filter] + inside, k);
          continue;
        }
      }
      forms[s].set_owners.push_back(k);
    }
    forms[s].literals.seal();
    forms[s].atoms.seal();
  }
  // The other texts (domain names, selectors, hosts), each stored once.
  // Sized ahead for every name the rules give: a list of many rules of
  // many domains would otherwise grow the table and the block again and again.
  std::size_t network_names = 0, name_bytes = 0;
  for (const auto& d : network) {
    for (const auto* list : {&d.include_domains, &d.exclude_domains, &d.denyallow}) {
      network_names += list->size();
      name_bytes += list->bytes();
    }
  }
  std::size_t names = network_names + cosmetic.size() + specific.by_host.size() + generic_exceptions.size() +
                      specific_exceptions.size();
  for (const auto& rule : cosmetic) names += rule.include.size() + rule.exclude.size();
  for (const auto& entry : specific_exceptions) names += entry.second.size();
  TextBlock stored(names, name_bytes);
  const std::string& texts = stored.texts();
  auto text = [&](std::string_view s) { return stored.add(s); };
  std::vector<std::uint64_t> hashes;
  std::vector<DomainEntry> domains, sorting;
  std::vector<std::uint32_t> sorting_ends;
  domains.reserve(network_names);
  std::vector<NetworkFilter> rules(network.size());
  std::vector<std::uint32_t> regex_rules;
  for (std::size_t k = 0; k < network.size(); ++k) {
    const auto& d = network[k];
    NetworkFilter& f = rules[k];
    std::memset(static_cast<void*>(&f), 0, sizeof f);  // the padding too: the same index, the same bytes
    f.exception = d.exception;
    f.important = d.important;
    f.host_anchor = d.host_anchor;
    f.start_anchor = d.start_anchor;
    f.end_anchor = d.end_anchor;
    f.match_case = d.match_case;
    f.generichide = d.generichide;
    f.elemhide = d.elemhide;
    f.party = d.party;
    f.listed = d.listed;
    f.is_regex = d.is_regex;
    f.types = d.types;
    f.raw_at = d.raw_at;
    f.pattern_at = d.pattern_at;
    f.pattern_size = static_cast<std::uint16_t>(d.pattern.size());
    f.raw_size = static_cast<std::uint16_t>(d.raw_size);
    f.aux = static_cast<std::uint32_t>(d.literal_prefix.size());
    if (d.is_regex) {
      f.aux = static_cast<std::uint32_t>(regex_rules.size());
      regex_rules.push_back(static_cast<std::uint32_t>(k));
    }
    f.domains_at = static_cast<std::uint32_t>(domains.size());
    f.n_include = static_cast<std::uint16_t>(d.include_domains.size());
    f.n_exclude = static_cast<std::uint16_t>(d.exclude_domains.size());
    f.n_denyallow = static_cast<std::uint16_t>(d.denyallow.size());
    for (const auto* list : {&d.include_domains, &d.exclude_domains, &d.denyallow}) {
      const auto first = domains.size();
      // The names' slots are asked for a few names ahead of their adds.
      constexpr std::size_t kAhead = 8;
      stored.expect(list->size());
      hashes.clear();
      for (const auto name : *list) hashes.push_back(stored.hash(name));
      for (std::size_t n = 0; n < std::min(kAhead, hashes.size()); ++n) stored.prefetch(hashes[n]);
      for (std::size_t n = 0; n < list->size(); ++n) {
        if (n + kAhead < hashes.size()) stored.prefetch(hashes[n + kAhead]);
        const auto name = (*list)[n];
        // Entities ("example.*") are matched by name, never by site hash: 0.
        domains.push_back({stored.add(name, hashes[n]), name.ends_with(".*") ? 0 : site_hash(name)});
      }
      // Includes and excludes in site-hash order (entities first), which a
      // check reads by the source's sites; where the texts are stored
      // breaks ties, so one build always writes the same bytes.
      if (list == &d.denyallow) continue;
      sort_by_site(std::span<DomainEntry>(domains).subspan(first), sorting, sorting_ends);
    }
  }
  // Cosmetic rules, their entries and the hosts' tables.
  std::vector<TextRef> cosmetic_texts;
  std::vector<CosmeticRule> cosmetic_rules;
  cosmetic_rules.reserve(cosmetic.size());
  for (const auto& rule : cosmetic) {
    CosmeticRule out;
    out.selector = text(rule.selector);
    out.include_at = static_cast<std::uint32_t>(cosmetic_texts.size());
    out.n_include = static_cast<std::uint32_t>(rule.include.size());
    for (const auto& d : rule.include) cosmetic_texts.push_back(text(d));
    out.exclude_at = static_cast<std::uint32_t>(cosmetic_texts.size());
    out.n_exclude = static_cast<std::uint32_t>(rule.exclude.size());
    for (const auto& d : rule.exclude) cosmetic_texts.push_back(text(d));
    cosmetic_rules.push_back(out);
  }
  auto sorted_keys = [](const auto& map) {
    std::vector<std::string_view> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.emplace_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  std::vector<HostRow> specific_rows;
  std::vector<std::uint32_t> cosmetic_indices;
  for (auto host : sorted_keys(specific.by_host)) {
    const auto& entries = specific.by_host.find(host)->second;
    specific_rows.push_back({text(host), static_cast<std::uint32_t>(cosmetic_indices.size()),
                             static_cast<std::uint32_t>(entries.size())});
    cosmetic_indices.insert(cosmetic_indices.end(), entries.begin(), entries.end());
  }
  std::vector<std::string_view> generic_excepted(generic_exceptions.begin(), generic_exceptions.end());
  std::sort(generic_excepted.begin(), generic_excepted.end());
  std::vector<TextRef> generic_rows;
  for (auto selector : generic_excepted) generic_rows.push_back(text(selector));
  std::vector<HostRow> excepted_rows;
  for (auto host : sorted_keys(specific_exceptions)) {
    const auto& selectors = specific_exceptions.find(host)->second;
    excepted_rows.push_back({text(host), static_cast<std::uint32_t>(cosmetic_texts.size()),
                             static_cast<std::uint32_t>(selectors.size())});
    for (const auto& selector : selectors) cosmetic_texts.push_back(text(selector));
  }

  // Each table of sites with a bit for each hash it files, and for the
  // entities' last labels.
  std::vector<DomainFiling> filings[2] = {by_domain, by_entity};
  std::array<std::uint64_t, 16> present[2]{}, label_present{};
  for (int t = 0; t < 2; ++t) {
    std::sort(filings[t].begin(), filings[t].end());
    for (const auto& filing : filings[t])
      present[t][(filing.domain & 1023) >> 6] |= std::uint64_t{1} << (filing.domain & 63);
  }
  for (const auto& filing : filings[1]) {
    for (const auto d : network[filing.filter].include_domains) {
      if (d.size() <= 2 || !d.ends_with(".*")) continue;
      const auto name = d.substr(0, d.size() - 2);
      const auto h = site_hash(name.substr(name.rfind('.') + 1));
      label_present[(h & 1023) >> 6] |= std::uint64_t{1} << (h & 63);
    }
  }
  // What was read from the lists is let go before the cache form is
  // written, so that the two are never whole in memory at once.
  stored.forget_lookup();
  network = {};
  cosmetic = {};
  specific = {};
  generic_exceptions = {};
  specific_exceptions = {};

  // Written twice over: first counted, so that the writer is sized once
  // and nothing written is moved again, then written.
  auto write = [&](auto& out) {
    out.str(block);
    out.str(texts);
    out.table(rules);
    out.table(domains);
    out.table(regex_rules);
    buckets.save(out, [&](std::uint32_t filter) { return pattern_at[filter]; });
    out.table(untokened);
    for (int t = 0; t < 2; ++t) {
      out.table(filings[t]);
      out.table(std::span<const std::uint64_t>(present[t]));
    }
    out.table(std::span<const std::uint64_t>(label_present));
    for (int s = 0; s < 2; ++s) {
      out.table(screens[s]->owners);
      out.table(forms[s].set_owners);
      forms[s].literals.save(out);
      forms[s].atoms.save(out);
      out.table(forms[s].atom_owners);
    }
    out.table(page_exceptions);
    out.table(cosmetic_rules);
    out.table(cosmetic_texts);
    out.table(generic);
    out.table(specific_rows);
    out.table(cosmetic_indices);
    out.table(generic_rows);
    out.table(excepted_rows);
  };
  CacheSize size(w.size());
  write(size);
  w.reserve(size.size());
  write(w);
}

namespace {

bool text_ok(TextRef r, std::size_t size) { return r.at <= size && r.size <= size - r.at; }
bool run_ok(std::uint64_t at, std::uint64_t n, std::size_t size) { return at <= size && n <= size - at; }
// A byte read as a bool must be one.
bool flag_ok(const unsigned char* b) { return *b <= 1; }

} // namespace

bool Engine::Impl::load(CacheReader& r) {
  stats.network_rules = r.u64();
  stats.cosmetic_rules = r.u64();
  stats.ignored_lines = r.u64();
  pattern_block = r.str();
  text_block = r.str();
  std::span<const std::uint32_t> regex_rules;
  if (!r.table(network) || !r.table(domain_entries) || !r.table(regex_rules)) return false;
  const std::size_t n = network.size(), patterns = pattern_block.size();
  for (const auto& e : domain_entries)
    if (!text_ok(e.text, text_block.size())) return false;
  // Each rule's texts lie inside their blocks (its flags are bits, any of
  // which is a flag).
  for (const auto& f : network) {
    if (static_cast<unsigned>(f.party) > 2 || (f.types & ~kAllTypes) != 0) return false;
    if (!run_ok(f.pattern_at, f.pattern_size, patterns) || !run_ok(f.raw_at, f.raw_size, patterns)) return false;
    if (f.is_regex ? f.aux >= regex_rules.size() : f.aux > f.pattern_size) return false;
    if (!run_ok(f.domains_at, std::uint64_t{f.n_include} + f.n_exclude + f.n_denyallow, domain_entries.size()))
      return false;
  }
  regex_count = regex_rules.size();
  regexes = std::make_unique<LazyRegex[]>(regex_count);
  texts = {pattern_block.data(), domain_entries.data(), text_block.data(), regexes.get()};
  for (std::size_t k = 0; k < regex_count; ++k) {
    const auto i = regex_rules[k];
    if (i >= n || !network[i].is_regex || network[i].aux != k) return false;
    regexes[k].set(network[i].pattern(texts), network[i].match_case);
  }
  if (!buckets.load(r)) return false;
  auto numbers = [&](std::span<const std::uint32_t>& out, std::size_t bound) {
    return r.table(out) && std::all_of(out.begin(), out.end(), [&](std::uint32_t i) { return i < bound; });
  };
  if (!numbers(untokened, n)) return false;
  auto filings = [&](std::span<const DomainFiling>& table, std::span<const std::uint64_t>& present) {
    if (!r.table(table) || !r.table(present) || present.size() != 16) return false;
    return std::all_of(table.begin(), table.end(), [&](const DomainFiling& f) { return f.filter < n; });
  };
  if (!filings(by_domain, by_domain_present) || !filings(by_entity, by_entity_present)) return false;
  if (!r.table(entity_label_present) || entity_label_present.size() != 16) return false;
  for (Screen* screen : {&screen_lower, &screen_cased}) {
    if (!r.table(screen->owners)) return false;
    for (const auto& owner : screen->owners) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(&owner);
      if (owner.filter >= n || !flag_ok(bytes + offsetof(Screen::Owner, exact)) || owner.kind > Screen::by_atom)
        return false;
      // A hit of an exact owner is taken as a match: only a /regex/ rule's
      // own expression in the automaton is exact.
      if (owner.exact != (owner.kind == Screen::automaton)) return false;
      if ((owner.kind != Screen::literal) != network[owner.filter].is_regex) return false;
    }
    const std::size_t owners = screen->owners.size();
    if (!numbers(screen->set_owners, owners) || !screen->literals.load(r, pattern_block, owners) ||
        !screen->atom_screen.load(r, pattern_block, owners) || !numbers(screen->atom_owners, owners))
      return false;
  }
  // The screens' automata are compiled on a second thread while the rest
  // is checked (they need only the rules, checked by now), and waited for
  // before the engine is handed out.
  struct Compiling {
    std::thread thread;
    bool ok = false;
    ~Compiling() {
      if (thread.joinable()) thread.join();
    }
    bool wait() {
      if (thread.joinable()) thread.join();
      return ok;
    }
  } compiling;
  // Out of memory in the compiler refuses the cache (the lists are read
  // again) instead of escaping the second thread, which would end the process.
  auto compile_both = [this, &compiling] {
    try {
      compiling.ok = compile_screen(screen_lower, false) && compile_screen(screen_cased, true);
    } catch (const std::bad_alloc&) {
      compiling.ok = false;
    }
  };
  // A few expressions can take a millisecond or more to compile (counted
  // repeats of a hundred make an automaton of a thousand instructions), as
  // long as the rest of a real list's load: only an engine of few rules,
  // whose rest is quick too, compiles them here.
  const std::size_t to_compile = screen_lower.set_owners.size() + screen_cased.set_owners.size();
  if (to_compile == 0 || (to_compile < 32 && n < 4096)) {
    compile_both();  // too little to be worth a thread
  } else {
    try {
      compiling.thread = std::thread(compile_both);
    } catch (const std::system_error&) {
      compile_both();
    }
  }
  if (!numbers(page_exceptions, n)) return false;
  if (!r.table(cosmetic) || !r.table(cosmetic_texts)) return false;
  const std::size_t texts_size = text_block.size();
  for (const auto& t : cosmetic_texts)
    if (!text_ok(t, texts_size)) return false;
  for (const auto& rule : cosmetic) {
    if (!text_ok(rule.selector, texts_size) || !run_ok(rule.include_at, rule.n_include, cosmetic_texts.size()) ||
        !run_ok(rule.exclude_at, rule.n_exclude, cosmetic_texts.size()))
      return false;
  }
  if (!numbers(generic, cosmetic.size())) return false;
  if (!r.table(specific) || !numbers(cosmetic_indices, cosmetic.size())) return false;
  for (const auto& row : specific)
    if (!text_ok(row.host, texts_size) || !run_ok(row.at, row.size, cosmetic_indices.size())) return false;
  if (!r.table(generic_exceptions)) return false;
  for (const auto& t : generic_exceptions)
    if (!text_ok(t, texts_size)) return false;
  if (!r.table(specific_exceptions)) return false;
  for (const auto& row : specific_exceptions)
    if (!text_ok(row.host, texts_size) || !run_ok(row.at, row.size, cosmetic_texts.size())) return false;
  return r.ok() && r.done() && compiling.wait();
}

} // namespace vorn::content_blocking
