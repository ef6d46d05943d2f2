#pragma once

// The three download phases that take a client from no directory to a usable
// one: a consensus (ConsensusDownloadState), the authority certificates that
// sign it (CertDownloadState), the microdescriptors of its relays
// (MicrodescDownloadState). Each phase says what it lacks, accepts documents
// from the cache or from directory responses, reports progress, offers changes
// to the current network directory, and turns into the next phase. The loaders
// and the download loop drive them through DirDownloadState without knowing
// which phase they hold.
//
// Thread-safety: a phase is owned by one caller at a time. The only lock a
// phase takes is the store lock, around its store calls.

#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/config.h"
#include "vorn/tor_directory/docid.h"
#include "vorn/tor_directory/err.h"
#include "vorn/tor_directory/event.h"
#include "vorn/tor_directory/netdoc/authcert.h"
#include "vorn/tor_directory/netdoc/consensus.h"
#include "vorn/tor_directory/netdoc/microdesc.h"
#include "vorn/tor_directory/netdoc/netdir.h"
#include "vorn/tor_directory/shared_ref.h"
#include "vorn/tor_directory/storage.h"

namespace vorn::tor_directory {

template <typename T>
using DirResult = core::Expected<T, DirMgrError>;

// The store behind its lock; every store call is made with `mutex` held.
struct LockedStore {
  std::mutex mutex;
  DirStorePtr store;
};
using SharedStore = std::shared_ptr<LockedStore>;

using NetDirHolder = SharedMutArc<netdoc::NetDir>;
using NetDirSource = std::shared_ptr<NetDirHolder>;

// The directory request a response answers.
struct DirRequest {
  struct Consensus {
    std::optional<SystemTime> last_consensus_date;
    ConsensusFlavor flavor = ConsensusFlavor::microdesc;
    // Signed-part digests of consensuses we hold, offered as diff bases.
    std::vector<Sha3Digest> held_digests;
    std::chrono::nanoseconds skew_post_valid{0};
    std::chrono::nanoseconds skew_pre_valid{0};
  };
  struct AuthCerts {
    std::vector<CertKeyIds> keys;
  };
  struct Microdescs {
    std::vector<MdDigest> digests;
  };
  struct RouterDescs {
    std::vector<RdDigest> digests;
  };
  std::variant<Consensus, AuthCerts, Microdescs, RouterDescs> value;
};

enum class DirReadiness { Complete = 0, Usable = 1 };

// A change a phase offers to the current network directory. The pointers lead
// into the phase and are valid until its next call: the manager takes the
// directory out of `AttemptReplace::netdir` when it installs it, and drains
// `AddMicrodescs::microdescs`.
struct NetDirChange {
  struct AttemptReplace {
    std::optional<netdoc::NetDir>* netdir;
    const ConsensusMetadata* consensus_meta;
  };
  struct AddMicrodescs {
    std::vector<std::shared_ptr<const netdoc::Microdesc>>* microdescs;
  };
  struct SetRequiredProtocol {
    SystemTime timestamp;
    std::shared_ptr<const ProtocolStatuses> protos;
  };
  std::variant<AttemptReplace, AddMicrodescs, SetRequiredProtocol> value;
};

// What every phase shares and passes on.
struct PhaseContext {
  std::shared_ptr<const DirRuntime> runtime;
  std::shared_ptr<const DirMgrConfig> config;
  // The manager's current directory, read to reuse its microdescriptors.
  NetDirSource previous;
};

class DirDownloadState {
 public:
  virtual ~DirDownloadState() = default;
  [[nodiscard]] virtual std::string describe() const = 0;
  [[nodiscard]] virtual std::vector<DocumentId> missing_documents() const = 0;
  [[nodiscard]] virtual bool is_ready(DirReadiness ready) const = 0;
  [[nodiscard]] virtual std::optional<NetDirChange> network_dir_change() = 0;
  [[nodiscard]] virtual bool can_advance() const = 0;
  [[nodiscard]] virtual DirResult<void> add_from_cache(DocumentMap docs, bool& changed) = 0;
  [[nodiscard]] virtual DirResult<void> add_from_download(std::string_view text, const DirRequest& request,
                                                          const DocumentSource& source, const SharedStore& store,
                                                          bool& changed) = 0;
  [[nodiscard]] virtual DirectoryProgress progress() const = 0;
  [[nodiscard]] virtual DownloadSchedule retry_schedule() const = 0;
  // The next phase, or this one when it cannot advance.
  [[nodiscard]] virtual std::unique_ptr<DirDownloadState> advance(std::unique_ptr<DirDownloadState> self) = 0;
  [[nodiscard]] virtual std::optional<SystemTime> reset_time() const = 0;
  [[nodiscard]] virtual std::unique_ptr<DirDownloadState> reset(std::unique_ptr<DirDownloadState> self) = 0;
};
using DirDownloadStatePtr = std::unique_ptr<DirDownloadState>;

// Sits in a phase's box while advance or reset runs; never asked anything in
// correct operation ("not implemented" aborts).
class PoisonedDownloadState final : public DirDownloadState {
 public:
  std::string describe() const override;
  std::vector<DocumentId> missing_documents() const override;
  bool is_ready(DirReadiness ready) const override;
  std::optional<NetDirChange> network_dir_change() override { return std::nullopt; }
  bool can_advance() const override;
  DirResult<void> add_from_cache(DocumentMap docs, bool& changed) override;
  DirResult<void> add_from_download(std::string_view text, const DirRequest& request, const DocumentSource& source,
                                    const SharedStore& store, bool& changed) override;
  DirectoryProgress progress() const override;
  DownloadSchedule retry_schedule() const override;
  std::unique_ptr<DirDownloadState> advance(std::unique_ptr<DirDownloadState> self) override;
  std::optional<SystemTime> reset_time() const override;
  std::unique_ptr<DirDownloadState> reset(std::unique_ptr<DirDownloadState> self) override;
};

// Replaces `box` by its next phase (or its reset), with the placeholder in
// the box meanwhile.
void advance_in_place(DirDownloadStatePtr& box);
void reset_in_place(DirDownloadStatePtr& box);

class CertDownloadState;

class ConsensusDownloadState final : public DirDownloadState {
 public:
  ConsensusDownloadState(PhaseContext context, ConsensusCacheUse cache_use);

  std::string describe() const override;
  std::vector<DocumentId> missing_documents() const override;
  bool is_ready(DirReadiness) const override { return false; }
  std::optional<NetDirChange> network_dir_change() override { return std::nullopt; }
  bool can_advance() const override { return next_ != nullptr; }
  DirResult<void> add_from_cache(DocumentMap docs, bool& changed) override;
  DirResult<void> add_from_download(std::string_view text, const DirRequest& request, const DocumentSource& source,
                                    const SharedStore& store, bool& changed) override;
  DirectoryProgress progress() const override;
  DownloadSchedule retry_schedule() const override { return context_.config->schedule.retry_consensus; }
  std::unique_ptr<DirDownloadState> advance(std::unique_ptr<DirDownloadState> self) override;
  std::optional<SystemTime> reset_time() const override { return std::nullopt; }
  std::unique_ptr<DirDownloadState> reset(std::unique_ptr<DirDownloadState> self) override { return self; }

  [[nodiscard]] ConsensusCacheUse cache_use() const { return cache_use_; }
  [[nodiscard]] const PhaseContext& context() const { return context_; }

 private:
  DirResult<ConsensusMetadata> accept_consensus_text(const DocumentSource& source, std::string_view text,
                                                     std::optional<SystemTime> newer_than, bool& changed);

  std::unique_ptr<CertDownloadState> next_;
  std::vector<Fingerprint> authority_ids_;
  PhaseContext context_;
  ConsensusCacheUse cache_use_;
};

class CertDownloadState final : public DirDownloadState {
 public:
  CertDownloadState(ConsensusCacheUse cache_use, DocumentSource source, netdoc::UncheckedMdConsensus consensus,
                    ConsensusMetadata meta, std::vector<CertKeyIds> missing, PhaseContext context);

  std::string describe() const override;
  std::vector<DocumentId> missing_documents() const override;
  bool is_ready(DirReadiness) const override { return false; }
  std::optional<NetDirChange> network_dir_change() override;
  bool can_advance() const override { return validated_ != nullptr; }
  DirResult<void> add_from_cache(DocumentMap docs, bool& changed) override;
  DirResult<void> add_from_download(std::string_view text, const DirRequest& request, const DocumentSource& source,
                                    const SharedStore& store, bool& changed) override;
  DirectoryProgress progress() const override;
  DownloadSchedule retry_schedule() const override { return context_.config->schedule.retry_certs; }
  std::unique_ptr<DirDownloadState> advance(std::unique_ptr<DirDownloadState> self) override;
  std::optional<SystemTime> reset_time() const override;
  std::unique_ptr<DirDownloadState> reset(std::unique_ptr<DirDownloadState> self) override;

  [[nodiscard]] const ConsensusMetadata& consensus_meta() const { return meta_; }
  [[nodiscard]] std::size_t cert_count() const { return certs_.size(); }
  [[nodiscard]] bool failed() const { return failed_; }
  // A downloaded consensus is kept in `store` (as pending) once its
  // signatures check, never before: a crash while it is being checked must
  // not leave a forged one in the cache.
  void store_once_valid(SharedStore store, std::string text) {
    to_store_.emplace(ToStore{std::move(store), std::move(text)});
  }

 private:
  DirResult<void> try_validate_consensus();
  void accept(netdoc::AuthCert cert, bool& changed);

  struct ToStore {
    SharedStore store;
    std::string text;
  };

  ConsensusCacheUse cache_use_;
  DocumentSource consensus_source_;
  std::optional<netdoc::UncheckedMdConsensus> unvalidated_;
  std::shared_ptr<const netdoc::MdConsensus> validated_;
  bool failed_ = false;
  ConsensusMetadata meta_;
  std::set<CertKeyIds> missing_certs_;
  std::vector<netdoc::AuthCert> certs_;
  std::optional<std::pair<SystemTime, std::shared_ptr<const ProtocolStatuses>>> protocol_recommendation_;
  PhaseContext context_;
  std::optional<ToStore> to_store_;
};

// The random time, in the second half of the consensus's life, at which to
// fetch the next one.
[[nodiscard]] SystemTime pick_replacement_time(const Lifetime& lifetime, std::mt19937_64& rng);

class MicrodescDownloadState final : public DirDownloadState {
 public:
  MicrodescDownloadState(ConsensusCacheUse cache_use, std::shared_ptr<const netdoc::MdConsensus> consensus,
                         ConsensusMetadata meta, PhaseContext context);

  std::string describe() const override;
  std::vector<DocumentId> missing_documents() const override;
  bool is_ready(DirReadiness ready) const override;
  std::optional<NetDirChange> network_dir_change() override;
  bool can_advance() const override { return false; }
  DirResult<void> add_from_cache(DocumentMap docs, bool& changed) override;
  DirResult<void> add_from_download(std::string_view text, const DirRequest& request, const DocumentSource& source,
                                    const SharedStore& store, bool& changed) override;
  DirectoryProgress progress() const override;
  DownloadSchedule retry_schedule() const override { return context_.config->schedule.retry_microdescs; }
  std::unique_ptr<DirDownloadState> advance(std::unique_ptr<DirDownloadState> self) override { return self; }
  std::optional<SystemTime> reset_time() const override;
  std::unique_ptr<DirDownloadState> reset(std::unique_ptr<DirDownloadState> self) override;

  [[nodiscard]] const std::vector<MdDigest>& newly_listed() const { return newly_listed_; }

 private:
  struct Gathering {
    netdoc::PartialNetDir partial;
  };
  struct Built {
    std::optional<netdoc::NetDir> netdir; // empty once the manager took it
    std::vector<std::shared_ptr<const netdoc::Microdesc>> collected;
    std::set<MdDigest> missing;
    SystemTime replace_dir_time;
  };

  [[nodiscard]] std::size_t missing_count() const;
  void register_microdescs(std::vector<std::shared_ptr<const netdoc::Microdesc>> mds, bool& changed);
  void try_build();

  ConsensusCacheUse cache_use_;
  std::size_t n_microdescs_;
  std::variant<Gathering, Built> pending_;
  ConsensusMetadata meta_;
  std::vector<MdDigest> newly_listed_;
  SystemTime reset_time_;
  PhaseContext context_;
};

} // namespace vorn::tor_directory
