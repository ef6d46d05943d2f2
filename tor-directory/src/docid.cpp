/*
 * Names directory documents, groups those names into queries, looks the queries up in the store,
 * and judges whether documents are timely. An id becomes a query through from_id, add_id extends
 * it, split_query cuts it into pieces of limited size, and load_query_from_store puts the texts it
 * finds into a map keyed by id. A query holds a single kind of document, and add_id aborts the
 * process on a mismatch. The time functions at the end apply the configured tolerance to validity
 * periods, with attention to overflow at the edges of the clock's range.
 */
#include "vorn/tor_directory/docid.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "vorn/core/log.h"

namespace vorn::tor_directory {

namespace {
constexpr std::string_view kTarget = "tor_directory::docid";
}

// Collects the differences of all bytes before deciding, so the running time does not depend on
// where the first mismatch lies. A plain comparison would stop early.
bool fingerprints_equal(const Fingerprint& a, const Fingerprint& b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool operator==(const CertKeyIds& a, const CertKeyIds& b) {
  return fingerprints_equal(a.id_fingerprint, b.id_fingerprint) && fingerprints_equal(a.sk_fingerprint, b.sk_fingerprint);
}

// Orders by identity first and signing key second, which is the order chunks sorts certificate
// keys into.
bool operator<(const CertKeyIds& a, const CertKeyIds& b) {
  if (a.id_fingerprint != b.id_fingerprint) return a.id_fingerprint < b.id_fingerprint;
  return a.sk_fingerprint < b.sk_fingerprint;
}

std::size_t DocumentIdHash::operator()(const DocumentId& id) const noexcept {
  // Each byte is xored in and the result multiplied, so the order of the bytes affects the hash as
  // well as their values.
  auto bytes_hash = [](const auto& bytes) {
    std::size_t h = 1469598103934665603ull;
    for (auto b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  };
  return std::visit(
      [&](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        // Mixing in the variant index keeps a microdescriptor and a router descriptor with equal
        // digest bytes from hashing alike.
        std::size_t kind = id.value.index() * 0x9e3779b97f4a7c15ull;
        if constexpr (std::is_same_v<T, DocumentId::Consensus>) {
          // The shift keeps the two small enum values in separate bits: flavor 1 with cache use 2
          // adds 16 ^ 2 = 18.
          return kind ^ (static_cast<std::size_t>(v.flavor) << 4) ^ static_cast<std::size_t>(v.cache_use);
        } else if constexpr (std::is_same_v<T, DocumentId::AuthorityCert>) {
          // Without the shift, two equal fingerprints would cancel to zero and swapped ones would
          // collide.
          return kind ^ bytes_hash(v.key.id_fingerprint) ^ (bytes_hash(v.key.sk_fingerprint) << 1);
        } else {
          return kind ^ bytes_hash(v.digest);
        }
      },
      id.value);
}

DocumentType document_type(const DocumentId& id) {
  if (auto c = std::get_if<DocumentId::Consensus>(&id.value)) {
    return c->flavor == ConsensusFlavor::microdesc ? DocumentType::ConsensusMicrodesc : DocumentType::ConsensusPlain;
  }
  if (std::holds_alternative<DocumentId::AuthorityCert>(id.value)) return DocumentType::AuthCert;
  if (std::holds_alternative<DocumentId::Microdescriptor>(id.value)) return DocumentType::Microdesc;
  return DocumentType::RouterDesc;
}

// A consensus query is complete as soon as it is built. For the list kinds, an empty query of the
// matching type is chosen first and add_id then fills in the one id.
DocumentQuery DocumentQuery::from_id(const DocumentId& id) {
  if (auto c = std::get_if<DocumentId::Consensus>(&id.value)) return DocumentQuery{Consensus{c->flavor, c->cache_use}};
  DocumentQuery q{RouterDescs{}};
  if (std::holds_alternative<DocumentId::AuthorityCert>(id.value)) q.value = AuthorityCerts{};
  if (std::holds_alternative<DocumentId::Microdescriptor>(id.value)) q.value = Microdescs{};
  q.add_id(id);
  return q;
}

// Appends the id to the list without looking for duplicates. Adding a consensus id to a consensus
// query is accepted and leaves the query as it was.
void DocumentQuery::add_id(const DocumentId& id) {
  bool ok = std::visit(
      [&](auto& q) {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, Consensus>) {
          return std::holds_alternative<DocumentId::Consensus>(id.value);
        } else if constexpr (std::is_same_v<Q, AuthorityCerts>) {
          auto* a = std::get_if<DocumentId::AuthorityCert>(&id.value);
          if (a != nullptr) q.keys.push_back(a->key);
          return a != nullptr;
        } else if constexpr (std::is_same_v<Q, Microdescs>) {
          auto* m = std::get_if<DocumentId::Microdescriptor>(&id.value);
          if (m != nullptr) q.digests.push_back(m->digest);
          return m != nullptr;
        } else {
          auto* r = std::get_if<DocumentId::RouterDescriptor>(&id.value);
          if (r != nullptr) q.digests.push_back(r->digest);
          return r != nullptr;
        }
      },
      value);
  // Queries are built per document type, so a mixed one is a bug of ours.
  if (!ok) std::abort();
}

// Counts the documents asked for: a consensus query is always 1, while a list query may be 0.
std::size_t DocumentQuery::size() const {
  return std::visit(
      [](const auto& q) -> std::size_t {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, Consensus>) {
          return 1;
        } else if constexpr (std::is_same_v<Q, AuthorityCerts>) {
          return q.keys.size();
        } else {
          return q.digests.size();
        }
      },
      value);
}

namespace {

// Takes the list by value, so sorting leaves the caller's query untouched. Sorting first means the
// same set of ids yields the same queries whatever order they arrived in. An empty list yields no
// queries at all.
template <typename Q, typename List>
std::vector<DocumentQuery> chunks(List items) {
  std::sort(items.begin(), items.end());
  std::vector<DocumentQuery> out;
  for (std::size_t i = 0; i < items.size(); i += kMaxIdsPerQuery) {
    // The last piece may be short: with a limit of 500, 1200 ids would split into 500, 500 and
    // 200.
    std::size_t end = std::min(items.size(), i + kMaxIdsPerQuery);
    Q q;
    if constexpr (std::is_same_v<Q, DocumentQuery::AuthorityCerts>) {
      q.keys.assign(items.begin() + static_cast<std::ptrdiff_t>(i), items.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      q.digests.assign(items.begin() + static_cast<std::ptrdiff_t>(i), items.begin() + static_cast<std::ptrdiff_t>(end));
    }
    out.push_back(DocumentQuery{std::move(q)});
  }
  return out;
}

} // namespace

std::vector<DocumentQuery> split_query(const DocumentQuery& query) {
  return std::visit(
      [&](const auto& q) -> std::vector<DocumentQuery> {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, DocumentQuery::Consensus>) {
          return {query};
        } else if constexpr (std::is_same_v<Q, DocumentQuery::AuthorityCerts>) {
          return chunks<Q>(q.keys);
        } else {
          return chunks<Q>(q.digests);
        }
      },
      query.value);
}

// Adds what the store has to out and overwrites entries with the same id. A document the store
// lacks is simply absent from out, so callers must compare against the query to learn what still
// has to be downloaded. Only store failures and an undecodable consensus are errors.
StoreResult<void> load_query_from_store(const DocumentQuery& query, DirStore& store, DocumentMap& out) {
  if (auto c = std::get_if<DocumentQuery::Consensus>(&query.value)) {
    if (c->cache_use == ConsensusCacheUse::MustDownload) {
      VORN_TRACE(kTarget, "MustDownload is set; not checking for cached consensus.");
      return {};
    }
    // Three states: FromCacheOnly passes false, while the other cache uses that get here pass an
    // empty optional and so state no preference.
    std::optional<bool> pending;
    if (c->cache_use == ConsensusCacheUse::FromCacheOnly) pending = false;
    auto found = store.load_latest_consensus(c->flavor, pending);
    if (!found) return core::unexpected(found.error());
    if (found.value()) {
      auto text = input_text_from_bytes(*found.value());
      // Bytes that are not valid UTF-8 are reported as a bad cache and not treated as a miss.
      if (!text) return core::unexpected(DirMgrError(DirMgrError::BadUtf8InCache{text.error()}));
      VORN_TRACE(kTarget, "Found a reasonable consensus in the cache");
      // The key carries the query's cache_use, so a later lookup must use the same value to find
      // this text.
      out.insert_or_assign(DocumentId::consensus(c->cache_use, c->flavor), std::string(text.value()));
    }
    return {};
  }
  if (auto a = std::get_if<DocumentQuery::AuthorityCerts>(&query.value)) {
    std::vector<AuthCertKeyIds> keys;
    keys.reserve(a->keys.size());
    // The store has its own key type, so ids are converted on the way in and back again when the
    // results are filed.
    for (const auto& k : a->keys) keys.push_back(k.store_key());
    auto found = store.authcerts(keys);
    if (!found) return core::unexpected(found.error());
    for (auto& [key, text] : found.value()) out.insert_or_assign(DocumentId::authcert(CertKeyIds::from(key)), std::move(text));
    return {};
  }
  if (auto m = std::get_if<DocumentQuery::Microdescs>(&query.value)) {
    auto found = store.microdescs(m->digests);
    if (!found) return core::unexpected(found.error());
    for (auto& [digest, text] : found.value()) out.insert_or_assign(DocumentId::microdesc(digest), std::move(text));
    return {};
  }
  const auto& r = std::get<DocumentQuery::RouterDescs>(query.value);
  auto found = store.routerdescs(r.digests);
  if (!found) return core::unexpected(found.error());
  for (auto& [digest, text] : found.value()) out.insert_or_assign(DocumentId::routerdesc(digest), std::move(text));
  return {};
}

namespace {

// Returns nothing when the sum does not fit. The overflow builtin is needed because signed
// overflow is undefined and could not be tested afterwards. The cast drops any part of d finer
// than the clock's tick.
std::optional<SystemTime> checked_add(SystemTime t, std::chrono::nanoseconds d) {
  auto rep = t.time_since_epoch().count();
  auto delta = std::chrono::duration_cast<SystemTime::duration>(d).count();
  decltype(rep) out = 0;
  if (__builtin_add_overflow(rep, delta, &out)) return std::nullopt;
  return SystemTime{SystemTime::duration{out}};
}

} // namespace

// Moves the start back by pre_valid and the end forward by post_valid: 12:00 to 15:00 with one and
// two hours becomes 11:00 to 17:00. A bound that is missing, or that would overflow, comes out
// empty, which the checks treat as unlimited.
TimeBounds widen(TimeBounds bounds, const DirTolerance& tolerance) {
  TimeBounds out;
  if (bounds.start) out.start = checked_add(*bounds.start, -tolerance.pre_valid);
  if (bounds.end) out.end = checked_add(*bounds.end, tolerance.post_valid);
  return out;
}

// Applies the bounds exactly as given, so any tolerance must already have been added with widen.
// Both limits are inclusive, and the error carries the distance: an end of 15:00 checked at 15:20
// reports expired by 20 minutes.
core::Expected<void, DirMgrError> check_timely(const TimeBounds& bounds, SystemTime now) {
  if (bounds.start && *bounds.start > now) {
    return core::unexpected(DirMgrError(DirMgrError::UntimelyObject{
        TimeValidityError{TimeValidityError::Kind::not_yet_valid, *bounds.start - now}}));
  }
  if (bounds.end && now > *bounds.end) {
    return core::unexpected(DirMgrError(
        DirMgrError::UntimelyObject{TimeValidityError{TimeValidityError::Kind::expired, now - *bounds.end}}));
  }
  return {};
}

// The tolerance stretches only the outer limits; fresh_until passes through unchanged.
UsableLifetime usable_lifetime(const Lifetime& lifetime, const DirTolerance& tolerance) {
  return UsableLifetime{saturating_add(lifetime.valid_after(), -tolerance.pre_valid), lifetime.fresh_until(),
                        saturating_add(lifetime.valid_until(), tolerance.post_valid)};
}

SystemTime consensus_timeliness_window(SystemTime now, const DirTolerance& tolerance) {
  // At least three hours are allowed even when post_valid is smaller. The type is spelled out
  // because the two arguments may be different duration types, which std::max cannot deduce.
  auto allowance = std::max<std::chrono::nanoseconds>(tolerance.post_valid, std::chrono::hours(3));
  auto t = checked_add(now, -allowance);
  // Only a clock at the very start of the representable range gets here.
  if (!t) std::abort();
  // Rounds to the next full hour, and a time already on the hour still moves forward by one. At
  // 14:20 with a three-hour allowance, 11:20 becomes 12:00; at 14:00, 11:00 also becomes 12:00, so
  // the result holds steady throughout the hour.
  return std::chrono::floor<std::chrono::hours>(*t) + std::chrono::hours(1);
}

} // namespace vorn::tor_directory
