#pragma once

// The names the download phases, the cache loader and the request builder
// give to wanted directory documents (DocumentId), their grouping into one
// request's worth (DocumentQuery), and the time rules the phases share: the
// configured tolerance around a document's validity, the timeliness check,
// and the cutoff date consensus requests carry.
//
// Thread-safety: plain values and pure functions; load_query_from_store is
// called with the store lock held.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/err.h"
#include "vorn/tor_directory/storage.h"

namespace vorn::tor_directory {

// How the consensus phase may use the store.
enum class ConsensusCacheUse {
  FromCacheOnly = 0,  // only a usable (not pending) cached consensus
  CacheOrDownload = 1, // a cached one, pending or not, else download
  MustDownload = 2,   // never the cache
};

// Equality compares each fingerprint in constant time.
struct CertKeyIds {
  Fingerprint id_fingerprint{};
  Fingerprint sk_fingerprint{};

  [[nodiscard]] AuthCertKeyIds store_key() const { return {id_fingerprint, sk_fingerprint}; }
  [[nodiscard]] static CertKeyIds from(const AuthCertKeyIds& k) { return {k.id_fingerprint, k.sk_fingerprint}; }
  friend bool operator==(const CertKeyIds& a, const CertKeyIds& b);
  // By identity, then signing key: the 40 bytes in order.
  friend bool operator<(const CertKeyIds& a, const CertKeyIds& b);
};

// Constant-time comparison of two 20-byte fingerprints.
[[nodiscard]] bool fingerprints_equal(const Fingerprint& a, const Fingerprint& b);

struct DocumentId {
  struct Consensus {
    ConsensusFlavor flavor = ConsensusFlavor::microdesc;
    ConsensusCacheUse cache_use = ConsensusCacheUse::CacheOrDownload;
    friend bool operator==(const Consensus&, const Consensus&) = default;
  };
  struct AuthorityCert {
    CertKeyIds key;
    friend bool operator==(const AuthorityCert&, const AuthorityCert&) = default;
  };
  struct Microdescriptor {
    MdDigest digest{};
    friend bool operator==(const Microdescriptor&, const Microdescriptor&) = default;
  };
  struct RouterDescriptor {
    RdDigest digest{};
    friend bool operator==(const RouterDescriptor&, const RouterDescriptor&) = default;
  };
  std::variant<Consensus, AuthorityCert, Microdescriptor, RouterDescriptor> value;

  [[nodiscard]] static DocumentId consensus(ConsensusCacheUse use,
                                            ConsensusFlavor flavor = ConsensusFlavor::microdesc) {
    return {Consensus{flavor, use}};
  }
  [[nodiscard]] static DocumentId authcert(const CertKeyIds& key) { return {AuthorityCert{key}}; }
  [[nodiscard]] static DocumentId microdesc(const MdDigest& d) { return {Microdescriptor{d}}; }
  [[nodiscard]] static DocumentId routerdesc(const RdDigest& d) { return {RouterDescriptor{d}}; }
  friend bool operator==(const DocumentId&, const DocumentId&) = default;
};

struct DocumentIdHash {
  std::size_t operator()(const DocumentId& id) const noexcept;
};

// Found documents by identifier (the cache loader's result map).
using DocumentMap = std::unordered_map<DocumentId, std::string, DocumentIdHash>;

// The key by which identifiers are grouped into queries.
enum class DocumentType { ConsensusMicrodesc, ConsensusPlain, AuthCert, Microdesc, RouterDesc };
[[nodiscard]] DocumentType document_type(const DocumentId& id);

struct DocumentQuery {
  struct Consensus {
    ConsensusFlavor flavor = ConsensusFlavor::microdesc;
    ConsensusCacheUse cache_use = ConsensusCacheUse::CacheOrDownload;
  };
  struct AuthorityCerts {
    std::vector<CertKeyIds> keys;
  };
  struct Microdescs {
    std::vector<MdDigest> digests;
  };
  struct RouterDescs {
    std::vector<RdDigest> digests;
  };
  std::variant<Consensus, AuthorityCerts, Microdescs, RouterDescs> value;

  // An empty query of the identifier's kind, holding it.
  [[nodiscard]] static DocumentQuery from_id(const DocumentId& id);
  // Appends an identifier of the same kind (a Consensus query is left as it
  // is); another kind is a programming error and aborts.
  void add_id(const DocumentId& id);
  [[nodiscard]] std::size_t size() const;
};

// Identifiers per request: a bounded request and response.
inline constexpr std::size_t kMaxIdsPerQuery = 500;

// A Consensus query alone; any other sorted and cut into chunks of at most
// kMaxIdsPerQuery (none for an empty query).
[[nodiscard]] std::vector<DocumentQuery> split_query(const DocumentQuery& query);

// Adds every document of `query` the store holds to `out`; the store's error
// is returned with what was added before it kept.
[[nodiscard]] StoreResult<void> load_query_from_store(const DocumentQuery& query, DirStore& store, DocumentMap& out);

// How far outside its validity window a document is still used.
struct DirTolerance {
  std::chrono::nanoseconds pre_valid{std::chrono::hours(24)};
  std::chrono::nanoseconds post_valid{std::chrono::hours(72)};
};

// A validity window; an absent bound is open.
struct TimeBounds {
  std::optional<SystemTime> start;
  std::optional<SystemTime> end;
};

// The window widened by the tolerance; a bound whose computation leaves the
// representable range is dropped.
[[nodiscard]] TimeBounds widen(TimeBounds bounds, const DirTolerance& tolerance);

// A time equal to a bound is timely.
[[nodiscard]] core::Expected<void, DirMgrError> check_timely(const TimeBounds& bounds, SystemTime now);

// A consensus lifetime widened by the tolerance (fresh-until unchanged).
struct UsableLifetime {
  SystemTime valid_after;
  SystemTime fresh_until;
  SystemTime valid_until;
};
[[nodiscard]] UsableLifetime usable_lifetime(const Lifetime& lifetime, const DirTolerance& tolerance);

// The earliest valid-after a consensus request asks for: now minus the larger
// of the post-valid tolerance and three hours, truncated to the hour, plus one
// hour, so that a still usable consensus is accepted and the exact clock is
// not revealed.
[[nodiscard]] SystemTime consensus_timeliness_window(SystemTime now, const DirTolerance& tolerance);

} // namespace vorn::tor_directory
