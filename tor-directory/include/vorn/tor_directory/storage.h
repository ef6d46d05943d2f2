#pragma once

// The directory cache store: where the Tor directory manager keeps the
// consensuses, authority certificates, microdescriptors, router and bridge
// descriptors and protocol recommendations it has fetched, so that a restarted
// client can build a network directory without downloading again.
//
// One process at a time is the writer (it holds the cache lock); the others
// see a read-only store. Lookups that find nothing answer an empty result,
// never an error. The store does not parse documents: callers pass them with
// their keys, digests and times already computed.
//
// Thread-safety: a store is not safe for simultaneous use; the directory
// manager makes every call under its own store lock, so calls may come from
// any one thread at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/err.h"
#include "vorn/tor_directory/input_text.h"
#include "vorn/tor_directory/protocols.h"
#include "vorn/tor_directory/sha3.h"
#include "vorn/tor_directory/stored_time.h"

namespace vorn::tor_directory {

template <typename T>
using StoreResult = core::Expected<T, DirMgrError>;

enum class ConsensusFlavor { microdesc, ns };

// "microdesc" or "ns": how a flavor is bound to SQL and named in blob files.
[[nodiscard]] std::string_view flavor_name(ConsensusFlavor flavor);

// A consensus's lifetime; its three times are strictly increasing, which
// create() enforces.
class Lifetime {
 public:
  [[nodiscard]] static std::optional<Lifetime> create(SystemTime valid_after, SystemTime fresh_until,
                                                      SystemTime valid_until);
  [[nodiscard]] SystemTime valid_after() const { return valid_after_; }
  [[nodiscard]] SystemTime fresh_until() const { return fresh_until_; }
  [[nodiscard]] SystemTime valid_until() const { return valid_until_; }
  friend bool operator==(const Lifetime&, const Lifetime&) = default;

 private:
  Lifetime(SystemTime a, SystemTime f, SystemTime u) : valid_after_(a), fresh_until_(f), valid_until_(u) {}
  SystemTime valid_after_;
  SystemTime fresh_until_;
  SystemTime valid_until_;
};

struct ConsensusMetadata {
  Lifetime lifetime;
  Sha3Digest sha3_256_of_signed;
  Sha3Digest sha3_256_of_whole;
  friend bool operator==(const ConsensusMetadata&, const ConsensusMetadata&) = default;
};

using Fingerprint = std::array<std::uint8_t, 20>;
using MdDigest = std::array<std::uint8_t, 32>;
using RdDigest = std::array<std::uint8_t, 20>;

// An authority certificate's key: identity-key and signing-key fingerprints.
struct AuthCertKeyIds {
  Fingerprint id_fingerprint{};
  Fingerprint sk_fingerprint{};
  friend auto operator<=>(const AuthCertKeyIds&, const AuthCertKeyIds&) = default;
};

struct AuthCertEntry {
  AuthCertKeyIds key;
  SystemTime published;
  SystemTime expires;
  std::string text;
};

struct MicrodescEntry {
  std::string text;
  MdDigest digest{};
};

struct RouterDescEntry {
  std::string text;
  SystemTime published;
  RdDigest digest{};
};

struct CachedBridgeDescriptor {
  SystemTime fetched;
  std::string document;
};

// How long each kind of document is kept (see expire_dir_store).
struct ExpirationConfig {
  std::chrono::nanoseconds router_descs = std::chrono::hours(24 * 5);
  std::chrono::nanoseconds microdescs = std::chrono::hours(24 * 7);
  std::chrono::nanoseconds authcerts = std::chrono::nanoseconds(0);
  std::chrono::nanoseconds consensuses = std::chrono::hours(24 * 2);
};

class DirStore {
 public:
  virtual ~DirStore() = default;

  // True while this store does not hold the cache lock.
  [[nodiscard]] virtual bool is_readonly() const = 0;
  // Tries to become the writer: true if now read-write, false while another
  // process holds the lock. A no-op returning true when already read-write.
  [[nodiscard]] virtual StoreResult<bool> upgrade_to_readwrite() = 0;
  // Deletes the rows expired at `now`, then the blob files nothing refers to
  // any more. `now` is the caller's wall clock (the manager's injected one).
  [[nodiscard]] virtual StoreResult<void> expire_dir_store(const ExpirationConfig& config, SystemTime now) = 0;

  // Newest stored consensus of a flavor (greatest valid_until), optionally
  // only pending or only usable ones. An entry whose blob is unreadable or
  // torn is removed with a warning and the next newest is tried.
  [[nodiscard]] virtual StoreResult<std::optional<InputText>> load_latest_consensus(
      ConsensusFlavor flavor, std::optional<bool> pending) = 0;
  // Metadata of the newest usable consensus of a flavor.
  [[nodiscard]] virtual StoreResult<std::optional<ConsensusMetadata>> latest_consensus_meta(
      ConsensusFlavor flavor) = 0;
  // A consensus by the digest of its signed part (for consensus diffs); none
  // when its blob is missing or unreadable.
  [[nodiscard]] virtual StoreResult<std::optional<std::pair<InputText, ConsensusMetadata>>> consensus_by_sha3(
      const Sha3Digest& signed_digest) = 0;
  // Whether consensus_by_sha3 would find that consensus's text whole, to offer
  // it as a diff base. While its file is unchanged since it was last found
  // whole (or written), this only looks at the file's status.
  [[nodiscard]] virtual StoreResult<bool> has_consensus_text(const Sha3Digest& signed_digest) = 0;
  // Saves the text as a blob and records it; all or nothing. Only a consensus
  // whose signatures checked is stored: one left pending is kept for the
  // next holder of the cache lock to build its directory from.
  [[nodiscard]] virtual StoreResult<void> store_consensus(const ConsensusMetadata& meta, ConsensusFlavor flavor,
                                                          bool pending, std::string_view contents) = 0;
  // Clears the pending flag: true when a stored consensus was marked, false
  // when none is stored under that digest (never stored, or removed since),
  // which changes nothing and leaves the next start nothing to load.
  [[nodiscard]] virtual StoreResult<bool> mark_consensus_usable(const ConsensusMetadata& meta) = 0;
  // Forgets the consensus rows; the blob goes at the next expiry.
  [[nodiscard]] virtual StoreResult<void> delete_consensus(const ConsensusMetadata& meta) = 0;
  // Removes the blob of a consensus whose rows are gone, at once instead of at
  // the next expiry: its registration, then (after the commit) its file. Only
  // that blob, and only while no consensus row names it; a no-op otherwise.
  [[nodiscard]] virtual StoreResult<void> remove_orphaned_consensus_blob(const ConsensusMetadata& meta) = 0;

  [[nodiscard]] virtual StoreResult<std::map<AuthCertKeyIds, std::string>> authcerts(
      std::span<const AuthCertKeyIds> keys) = 0;
  [[nodiscard]] virtual StoreResult<void> store_authcerts(std::span<const AuthCertEntry> certs) = 0;
  [[nodiscard]] virtual StoreResult<std::map<MdDigest, std::string>> microdescs(
      std::span<const MdDigest> digests) = 0;
  // Stores (or replaces) each microdescriptor with `when` as its last-listed time.
  [[nodiscard]] virtual StoreResult<void> store_microdescs(std::span<const MicrodescEntry> mds,
                                                           SystemTime when) = 0;
  // Moves last-listed forward to `when`, never back; unknown digests are skipped.
  [[nodiscard]] virtual StoreResult<void> update_microdescs_listed(std::span<const MdDigest> digests,
                                                                   SystemTime when) = 0;
  [[nodiscard]] virtual StoreResult<std::map<RdDigest, std::string>> routerdescs(
      std::span<const RdDigest> digests) = 0;
  [[nodiscard]] virtual StoreResult<void> store_routerdescs(std::span<const RouterDescEntry> descs) = 0;

  // Bridges are named by their configuration line's text form.
  [[nodiscard]] virtual StoreResult<std::optional<CachedBridgeDescriptor>> lookup_bridgedesc(
      std::string_view bridge_line) = 0;
  // A read-only store accepts and ignores these two writes.
  [[nodiscard]] virtual StoreResult<void> store_bridgedesc(std::string_view bridge_line,
                                                           const CachedBridgeDescriptor& entry,
                                                           SystemTime until) = 0;
  [[nodiscard]] virtual StoreResult<void> delete_bridgedesc(std::string_view bridge_line) = 0;

  // Replaces the stored recommendations (one row at most).
  [[nodiscard]] virtual StoreResult<void> update_protocol_recommendation(SystemTime valid_after,
                                                                         const ProtocolStatuses& statuses) = 0;
  [[nodiscard]] virtual StoreResult<std::optional<std::pair<SystemTime, ProtocolStatuses>>>
  cached_protocol_recommendation() = 0;
};
using DirStorePtr = std::unique_ptr<DirStore>;

} // namespace vorn::tor_directory
