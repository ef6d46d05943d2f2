// The cache format: the draft's index written as checks read it, and read
// back in place from the cache bytes (mapped from the file, or kept in
// memory), every count and index checked against what it points into.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "draft.h"
#include "engine_impl.h"

namespace vorn::content_blocking {

using namespace detail;

namespace {
constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'C', 'B', 'E', '\n'};
// 1: the accepted rule lines, parsed again at load. 2: the built index.
// 3: laid out as checks read it, with $denyallow hosts and the rules of options
// alone filed by site. 4: those sites filed by a hash read from the name's
// end, each rule as written beside its pattern, and the /regex/ rules that
// need literals screened by them.
// 5: the rules of options alone naming only entities filed by the entity's name.
constexpr std::uint32_t kFormatVersion = 5;
constexpr std::size_t kHeaderSize = sizeof kMagic + 4 + 8 + 8;
static_assert(kHeaderSize == kPayloadOffset);

// FNV-1a over 64-bit words in four interleaved lanes (so that the
// multiplications of one lane do not wait for another's), then the bytes left
// over: a check against damage, not against a forger, at memory speed.
std::uint64_t payload_hash(std::string_view s) {
  std::uint64_t lane[4] = {1469598103934665603ull, 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full,
                           0x165667B19E3779F9ull};
  std::size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i + 8 * k, 8);
      lane[k] = (lane[k] ^ word) * 1099511628211ull;
      lane[k] ^= lane[k] >> 29;
    }
  }
  std::uint64_t h = lane[0];
  for (int k = 1; k < 4; ++k) h = (h ^ lane[k]) * 1099511628211ull;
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

std::string seal_cache_payload(std::string_view payload) {
  CacheWriter header;
  for (char c : kMagic) header.u8(static_cast<std::uint8_t>(c));
  header.u32(kFormatVersion);
  header.u64(payload.size());
  header.u64(payload_hash(payload));
  std::string out = header.take();
  out.append(payload);
  return out;
}

namespace {
bool sealed_header_ok(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  CacheReader header(bytes.substr(sizeof kMagic, kHeaderSize - sizeof kMagic));
  return header.u32() == kFormatVersion && header.u64() == bytes.size() - kHeaderSize;
}
} // namespace

bool Engine::Impl::adopt(Storage bytes) {
  storage = std::move(bytes);
  const auto all = storage.bytes();
  if (!sealed_header_ok(all)) return false;
  CacheReader header(all.substr(sizeof kMagic + 4 + 8, 8));
  const auto payload = all.substr(kHeaderSize);
  const std::uint64_t stored = header.u64();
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
  if (!e.impl_->adopt(Storage(std::string(bytes)))) return std::nullopt;
  return e;
}

std::optional<Engine> Engine::load_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderSize)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  Storage storage(map, size);
  if (!sealed_header_ok(storage.bytes())) return std::nullopt;
  Engine e;
  if (!e.impl_->adopt(std::move(storage))) return std::nullopt;
  return e;
}


void detail::Draft::save(CacheWriter& w) const {
  w.u64(stats.network_rules);
  w.u64(stats.cosmetic_rules);
  w.u64(stats.ignored_lines);
  // The room a load sets aside for the lists of texts and of rule numbers.
  std::uint64_t texts = 0, indices = 0;
  for (const auto& f : network) texts += f.include_domains.size() + f.exclude_domains.size() + f.denyallow.size();
  for (const auto& rule : cosmetic) texts += rule.include.size() + rule.exclude.size();
  for (const auto& entry : specific_exceptions) texts += entry.second.size();
  for (const auto& entry : specific.by_host) indices += entry.second.size();
  w.u64(texts);
  w.u64(indices);
  // The rules' patterns side by side, in rule order, before the rules: what
  // a check reads of a candidate after its flags lies close to the patterns
  // of its neighbours, not scattered between the rules' other texts. A
  // literal prefix is most often its pattern's own beginning.
  std::string block;
  std::vector<std::uint32_t> at;
  // Each rule as written follows its pattern.
  at.reserve(network.size() * 3);
  for (const auto& f : network) {
    const auto pattern_at = static_cast<std::uint32_t>(block.size());
    at.push_back(pattern_at);
    block += f.pattern;
    at.push_back(static_cast<std::uint32_t>(block.size()));
    block += f.raw;
    if (f.pattern.starts_with(f.literal_prefix)) {
      at.push_back(pattern_at);
    } else {
      at.push_back(static_cast<std::uint32_t>(block.size()));
      block += f.literal_prefix;
    }
  }
  w.str(block);
  w.u32(static_cast<std::uint32_t>(network.size()));
  for (const auto& f : network) {
    w.u8(static_cast<std::uint8_t>(f.exception | f.important << 1 | f.host_anchor << 2 | f.start_anchor << 3 |
                                   f.end_anchor << 4 | f.match_case << 5 | f.generichide << 6 | f.elemhide << 7));
    // Most rules name no site: their lists are left out, and said so.
    const bool lists = !f.include_domains.empty() || !f.exclude_domains.empty() || !f.denyallow.empty();
    w.u8(static_cast<std::uint8_t>(static_cast<unsigned>(f.party) | (f.listed ? 4u : 0u) | (f.is_regex ? 8u : 0u) |
                                   (lists ? 16u : 0u)));
    w.u32(f.types);
    const std::size_t k = static_cast<std::size_t>(&f - network.data());
    w.u32(at[3 * k]);
    w.u32(static_cast<std::uint32_t>(f.pattern.size()));
    w.u32(at[3 * k + 2]);
    w.u32(static_cast<std::uint32_t>(f.literal_prefix.size()));
    w.u32(at[3 * k + 1]);
    w.u32(static_cast<std::uint32_t>(f.raw.size()));
    if (lists) {
      w.strs(f.include_domains);
      w.strs(f.exclude_domains);
      w.strs(f.denyallow);
    }
  }
  buckets.save(w, [&](std::uint32_t filter) { return at[3 * filter]; });
  w.u32s(untokened);
  for (const auto* table : {&by_domain, &by_entity}) {
    std::vector<DomainFiling> domains = *table;
    std::sort(domains.begin(), domains.end());
    w.u32(static_cast<std::uint32_t>(domains.size()));
    w.bytes(domains.data(), domains.size() * sizeof(DomainFiling));
  }
  for (const Screen* screen : {&screen_lower, &screen_cased}) {
    w.u32(static_cast<std::uint32_t>(screen->owners.size()));
    for (const auto& owner : screen->owners) {
      w.u32(owner.filter);
      w.u8(owner.kind);
      if (owner.kind == Screen::by_atom) w.str(screen->atoms[static_cast<std::size_t>(&owner - screen->owners.data())]);
    }
  }
  w.u32s(page_exceptions);
  w.u32(static_cast<std::uint32_t>(cosmetic.size()));
  for (const auto& rule : cosmetic) {
    w.str(rule.selector);
    w.strs(rule.include);
    w.strs(rule.exclude);
  }
  w.u32s(generic);
  auto sorted_keys = [](const auto& map) {
    std::vector<std::string_view> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.emplace_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  const auto hosts = sorted_keys(specific.by_host);
  w.u32(static_cast<std::uint32_t>(hosts.size()));
  for (auto host : hosts) {
    w.str(host);
    w.u32s(specific.by_host.find(std::string(host))->second);
  }
  std::vector<std::string_view> generic_excepted(generic_exceptions.begin(), generic_exceptions.end());
  std::sort(generic_excepted.begin(), generic_excepted.end());
  w.u32(static_cast<std::uint32_t>(generic_excepted.size()));
  for (auto selector : generic_excepted) w.str(selector);
  const auto excepted_hosts = sorted_keys(specific_exceptions);
  w.u32(static_cast<std::uint32_t>(excepted_hosts.size()));
  for (auto host : excepted_hosts) {
    w.str(host);
    w.strs(specific_exceptions.find(std::string(host))->second);
  }
}


bool Engine::Impl::load(CacheReader& r) {
  stats.network_rules = r.u64();
  stats.cosmetic_rules = r.u64();
  stats.ignored_lines = r.u64();
  const std::uint64_t texts = r.u64();
  const std::uint64_t indices = r.u64();
  if (!r.fits(texts, 4) || !r.fits(indices, 4)) return false;
  text_pool.reserve(texts);
  index_pool.reserve(indices);
  const std::string_view patterns = r.str();
  // The three lists of a rule are read one after another, so they lie side by side in the pool.
  auto domains = [&](std::uint32_t& count) {
    std::span<const std::string_view> list;
    if (!r.strs(text_pool, list)) return false;
    count = static_cast<std::uint32_t>(list.size());
    return true;
  };
  // The fixed part of a rule, read at once: flags, more flags, types, and
  // where its pattern, literal prefix and text lie in the pattern block.
  struct Fixed {
    std::uint8_t flags, more;
    std::uint32_t types;
    std::uint32_t pieces[6];
  };
  constexpr std::size_t kFixed = 2 + 4 + 6 * 4;
  const std::uint32_t filters = r.u32();
  if (!r.fits(filters, kFixed)) return false;
  network.resize(filters);
  for (auto& f : network) {
    char raw_fixed[kFixed];
    if (!r.copy(raw_fixed, kFixed)) return false;
    Fixed fixed;
    fixed.flags = static_cast<std::uint8_t>(raw_fixed[0]);
    fixed.more = static_cast<std::uint8_t>(raw_fixed[1]);
    std::memcpy(&fixed.types, raw_fixed + 2, 4);
    std::memcpy(fixed.pieces, raw_fixed + 6, sizeof fixed.pieces);
    const std::uint8_t flags = fixed.flags, more = fixed.more;
    f.exception = flags & 1;
    f.important = flags & 2;
    f.host_anchor = flags & 4;
    f.start_anchor = flags & 8;
    f.end_anchor = flags & 16;
    f.match_case = flags & 32;
    f.generichide = flags & 64;
    f.elemhide = flags & 128;
    if ((more & 3) > 2 || more > 31 || (fixed.types & ~kAllTypes) != 0) return false;
    f.party = static_cast<Party>(more & 3);
    f.listed = more & 4;
    f.types = fixed.types;
    for (int k = 0; k < 6; k += 2) {
      if (fixed.pieces[k] > patterns.size() || fixed.pieces[k + 1] > patterns.size() - fixed.pieces[k]) return false;
    }
    f.pattern_data = patterns.data() + fixed.pieces[0];
    f.pattern_size = fixed.pieces[1];
    f.prefix_data = patterns.data() + fixed.pieces[2];
    f.aux = fixed.pieces[3];
    // The rule as written follows its pattern.
    if (fixed.pieces[4] != fixed.pieces[0] + fixed.pieces[1]) return false;
    f.raw_size = fixed.pieces[5];
    if (more & 16) {
      f.domains = text_pool.data() + text_pool.size();
      if (!domains(f.n_include) || !domains(f.n_exclude) || !domains(f.n_denyallow)) return false;
    }
    if (more & 8) {
      if (f.aux != 0) return false;  // a /regex/ rule has no literal prefix
      f.is_regex = true;
      f.aux = static_cast<std::uint32_t>(regexes.size());
      regexes.emplace_back(f.pattern(), f.match_case);
    }
  }
  if (!buckets.load(r, network.size(), patterns.size())) return false;
  pattern_block = patterns;
  auto numbers = [&](std::vector<std::uint32_t>& out, std::size_t bound) {
    return r.u32s(out) && std::all_of(out.begin(), out.end(), [&](std::uint32_t i) { return i < bound; });
  };
  if (!numbers(untokened, network.size())) return false;
  auto filings = [&](std::vector<DomainFiling>& table, std::array<std::uint64_t, 16>& present) {
    const std::uint32_t filed = r.u32();
    if (!r.fits(filed, sizeof(DomainFiling))) return false;
    table.resize(filed);
    if (!r.copy(table.data(), table.size() * sizeof(DomainFiling))) return false;
    for (std::size_t k = 0; k < table.size(); ++k) {
      if (table[k].filter >= network.size() || (k > 0 && table[k] < table[k - 1])) return false;
      present[(table[k].domain & 1023) >> 6] |= std::uint64_t{1} << (table[k].domain & 63);
    }
    return true;
  };
  if (!filings(by_domain, by_domain_present) || !filings(by_entity, by_entity_present)) return false;
  for (const auto& filing : by_entity) {
    const auto& f = network[filing.filter];
    for (const auto& d : f.include_domains()) {
      if (d.size() <= 2 || !d.ends_with(".*")) continue;
      const auto name = d.substr(0, d.size() - 2);
      const auto h = site_hash(name.substr(name.rfind('.') + 1));
      entity_label_present[(h & 1023) >> 6] |= std::uint64_t{1} << (h & 63);
    }
  }
  for (Screen* screen : {&screen_lower, &screen_cased}) {
    const std::uint32_t owners = r.u32();
    if (!r.fits(owners, 5)) return false;
    screen->owners.resize(owners);
    for (auto& owner : screen->owners) {
      owner.filter = r.u32();
      const std::uint8_t kind = r.u8();
      if (!r.ok() || owner.filter >= network.size() || kind > Screen::by_atom) return false;
      owner.kind = static_cast<Screen::Kind>(kind);
      // A hit of an exact owner is taken as a match: only a /regex/ rule's
      // own expression in the automaton is exact.
      owner.exact = owner.kind == Screen::automaton;
      if ((owner.kind != Screen::literal) != network[owner.filter].is_regex) return false;
      if (owner.kind == Screen::by_atom) {
        const std::string_view atom = r.str();
        if (!r.ok() || atom.size() < LiteralScreen::kMinLength) return false;
        const auto k = static_cast<std::uint32_t>(&owner - screen->owners.data());
        screen->atom_screen.add(atom, k);
        screen->atom_owners.push_back(k);
      }
    }
    screen->atom_screen.seal();
  }
  // The screens' automata are compiled on a second thread while the rest
  // is read (they need only the rules, read by now), and waited for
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
  auto compile_both = [this, &compiling] {
    compiling.ok = compile_screen(screen_lower, false) && compile_screen(screen_cased, true);
  };
  if (screen_lower.owners.size() + screen_cased.owners.size() < 32) {
    compile_both();  // too little to be worth a thread
  } else {
    try {
      compiling.thread = std::thread(compile_both);
    } catch (const std::system_error&) {
      compile_both();
    }
  }
  if (!numbers(page_exceptions, network.size())) return false;
  const std::uint32_t rules = r.u32();
  if (!r.fits(rules, 12)) return false;
  cosmetic.resize(rules);
  for (auto& rule : cosmetic) {
    rule.selector = r.str();
    if (!r.strs(text_pool, rule.include) || !r.strs(text_pool, rule.exclude)) return false;
  }
  if (!numbers(generic, cosmetic.size())) return false;
  const std::uint32_t hosts = r.u32();
  if (!r.fits(hosts, 8)) return false;
  // Keys come in strictly rising order, as written: no key twice, and the
  // tables are sorted for their binary search.
  std::string_view previous;
  auto next_key = [&](std::uint32_t k) {
    const std::string_view key = r.str();
    if (!r.ok() || (k > 0 && key <= previous)) return false;
    previous = key;
    return true;
  };
  specific.resize(hosts);
  for (std::uint32_t k = 0; k < hosts; ++k) {
    auto& entry = specific[k];
    if (!next_key(k) || !r.u32s(index_pool, entry.entries)) return false;
    entry.host = previous;
    for (auto i : entry.entries)
      if (i >= cosmetic.size()) return false;
  }
  const std::uint32_t generic_excepted = r.u32();
  if (!r.fits(generic_excepted, 4)) return false;
  generic_exceptions.resize(generic_excepted);
  for (std::uint32_t k = 0; k < generic_excepted; ++k) {
    if (!next_key(k)) return false;
    generic_exceptions[k] = previous;
  }
  const std::uint32_t excepted_hosts = r.u32();
  if (!r.fits(excepted_hosts, 8)) return false;
  specific_exceptions.resize(excepted_hosts);
  for (std::uint32_t k = 0; k < excepted_hosts; ++k) {
    auto& entry = specific_exceptions[k];
    if (!next_key(k) || !r.strs(text_pool, entry.entries)) return false;
    entry.host = previous;
  }
  if (!r.ok() || !r.done() || !compiling.wait()) return false;
  domain_hashes.assign(text_pool.size(), 0);
  for (const auto& f : network) {
    if (!f.domains) continue;
    const std::size_t at = static_cast<std::size_t>(f.domains - text_pool.data());
    for (std::size_t k = 0; k < std::size_t{f.n_include} + f.n_exclude; ++k)
      domain_hashes[at + k] = site_hash(f.domains[k]);
  }
  return true;
}

} // namespace vorn::content_blocking
