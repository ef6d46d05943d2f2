#include "vorn/tor_directory/state.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "vorn/core/log.h"
#include "vorn/tor_directory/hex.h"

namespace vorn::tor_directory {

namespace {

constexpr std::string_view kTarget = "tor_directory::state";
// One signature per digest algorithm (sha1, sha256) by each authority.
constexpr std::size_t kMaxSignaturesPerAuthority = 2;
// Warnings about the items of one response: the cache chooses how many items
// a response holds, so past these the rest are only counted.
constexpr std::size_t kMaxItemWarningsPerResponse = 8;

[[noreturn]] void not_implemented() {
  VORN_ERROR(kTarget, "not implemented");
  std::abort();
}

MessageError message_of(const netdoc::ParseError& e) { return MessageError{e.text()}; }

std::string digest_bytes_text(const MdDigest& d) {
  std::string out = "[";
  for (std::size_t i = 0; i < d.size(); ++i) out += (i ? ", " : "") + std::to_string(d[i]);
  return out + "]";
}

std::optional<SystemTime> add_checked(SystemTime t, std::chrono::nanoseconds d) {
  auto out = widen({std::nullopt, t}, DirTolerance{std::chrono::nanoseconds(0), d}).end;
  return out;
}

} // namespace

// ----- placeholder ------------------------------------------------------------

std::string PoisonedDownloadState::describe() const { not_implemented(); }
std::vector<DocumentId> PoisonedDownloadState::missing_documents() const { not_implemented(); }
bool PoisonedDownloadState::is_ready(DirReadiness) const { not_implemented(); }
bool PoisonedDownloadState::can_advance() const { not_implemented(); }
DirResult<void> PoisonedDownloadState::add_from_cache(DocumentMap, bool&) { not_implemented(); }
DirResult<void> PoisonedDownloadState::add_from_download(std::string_view, const DirRequest&, const DocumentSource&,
                                                         const SharedStore&, bool&) {
  not_implemented();
}
DirectoryProgress PoisonedDownloadState::progress() const { not_implemented(); }
DownloadSchedule PoisonedDownloadState::retry_schedule() const { not_implemented(); }
std::unique_ptr<DirDownloadState> PoisonedDownloadState::advance(std::unique_ptr<DirDownloadState>) {
  not_implemented();
}
std::optional<SystemTime> PoisonedDownloadState::reset_time() const { not_implemented(); }
std::unique_ptr<DirDownloadState> PoisonedDownloadState::reset(std::unique_ptr<DirDownloadState>) { not_implemented(); }

void advance_in_place(DirDownloadStatePtr& box) {
  DirDownloadStatePtr phase = std::exchange(box, std::make_unique<PoisonedDownloadState>());
  DirDownloadState* raw = phase.get();
  box = raw->advance(std::move(phase));
}

void reset_in_place(DirDownloadStatePtr& box) {
  DirDownloadStatePtr phase = std::exchange(box, std::make_unique<PoisonedDownloadState>());
  DirDownloadState* raw = phase.get();
  box = raw->reset(std::move(phase));
}

// ----- consensus phase ----------------------------------------------------------

ConsensusDownloadState::ConsensusDownloadState(PhaseContext context, ConsensusCacheUse cache_use)
    : authority_ids_(context.config->authorities.identities), context_(std::move(context)), cache_use_(cache_use) {}

std::string ConsensusDownloadState::describe() const {
  if (next_) return "About to fetch certificates.";
  switch (cache_use_) {
    case ConsensusCacheUse::FromCacheOnly:
      return "Looking for a cached consensus.";
    case ConsensusCacheUse::CacheOrDownload:
      return "Looking for a consensus.";
    case ConsensusCacheUse::MustDownload:
      return "Downloading a consensus.";
  }
  return {};
}

std::vector<DocumentId> ConsensusDownloadState::missing_documents() const {
  if (next_) return {};
  return {DocumentId::consensus(cache_use_)};
}

DirectoryProgress ConsensusDownloadState::progress() const {
  if (next_) return next_->progress();
  return {DirectoryProgress::AwaitingConsensus{}};
}

std::unique_ptr<DirDownloadState> ConsensusDownloadState::advance(std::unique_ptr<DirDownloadState> self) {
  if (!next_) return self;
  return std::move(next_);
}

DirResult<ConsensusMetadata> ConsensusDownloadState::accept_consensus_text(const DocumentSource& source,
                                                                           std::string_view text,
                                                                           std::optional<SystemTime> newer_than,
                                                                           bool& changed) {
  auto parsed = netdoc::UncheckedMdConsensus::parse(text);
  if (!parsed) return core::unexpected(DirMgrError(DirMgrError::NetDocError{source, message_of(parsed.error())}));
  auto& consensus = parsed.value();
  const Lifetime& lifetime = consensus.lifetime();
  TimeBounds bounds = widen({lifetime.valid_after(), lifetime.valid_until()}, context_.config->tolerance);
  const SystemTime now = context_.runtime->wall_clock();
  if (auto timely = check_timely(bounds, now); !timely) return core::unexpected(timely.error());
  if (newer_than && lifetime.valid_after() < *newer_than) {
    return core::unexpected(DirMgrError(DirMgrError::Unwanted{"consensus was older than requested"}));
  }
  ConsensusMetadata meta{lifetime, consensus.sha3_of_signed(), consensus.sha3_of_whole()};
  consensus.set_n_authorities(authority_ids_.size());
  if (!consensus.authorities_are_correct(authority_ids_)) {
    return core::unexpected(DirMgrError(DirMgrError::UnrecognizedAuthorities{}));
  }
  // An authority signs a consensus once per digest algorithm, with its one
  // current signing key. Until the certificates arrive nothing here is
  // checked, so a cache could list any number of signatures under our
  // authorities' names: each one a certificate to fetch and a signature to
  // verify. Such a consensus is refused before anything is kept.
  std::vector<std::size_t> signatures_of(authority_ids_.size(), 0);
  for (const auto& signature : consensus.signatures()) {
    for (std::size_t i = 0; i < authority_ids_.size(); ++i) {
      if (!fingerprints_equal(authority_ids_[i], signature.key_ids.id_fingerprint)) continue;
      if (++signatures_of[i] > kMaxSignaturesPerAuthority) {
        return core::unexpected(DirMgrError(
            DirMgrError::NetDocError{source, MessageError{"too many signatures by one authority on consensus"}}));
      }
    }
  }
  changed = true;
  std::vector<CertKeyIds> wanted;
  for (const auto& key : consensus.key_ids_not_in({})) {
    bool ours = std::any_of(authority_ids_.begin(), authority_ids_.end(),
                            [&](const Fingerprint& id) { return fingerprints_equal(id, key.id_fingerprint); });
    if (ours) wanted.push_back(CertKeyIds::from(key));
  }
  // The previous-directory handle is shared, not moved: a later consensus
  // accepted by this phase still fills its directory from the current one.
  next_ = std::make_unique<CertDownloadState>(cache_use_, source, std::move(consensus), meta, std::move(wanted),
                                              context_);
  return meta;
}

DirResult<void> ConsensusDownloadState::add_from_cache(DocumentMap docs, bool& changed) {
  if (docs.empty()) return {};
  auto first = docs.begin();
  auto* id = std::get_if<DocumentId::Consensus>(&first->first.value);
  if (id == nullptr || id->flavor != ConsensusFlavor::microdesc) {
    return core::unexpected(DirMgrError(DirMgrError::CacheCorruption{"Not an md consensus"}));
  }
  if (auto bad = validate_utf8(first->second)) {
    return core::unexpected(DirMgrError(DirMgrError::BadUtf8InCache{*bad}));
  }
  auto meta = accept_consensus_text(DocumentSource::local_cache(), first->second, std::nullopt, changed);
  if (!meta) return core::unexpected(meta.error());
  return {};
}

DirResult<void> ConsensusDownloadState::add_from_download(std::string_view text, const DirRequest& request,
                                                          const DocumentSource& source, const SharedStore& store,
                                                          bool& changed) {
  std::optional<SystemTime> newer_than;
  if (auto c = std::get_if<DirRequest::Consensus>(&request.value)) newer_than = c->last_consensus_date;
  auto meta = accept_consensus_text(source, text, newer_than, changed);
  if (!meta) return core::unexpected(meta.error());
  if (store) next_->store_once_valid(store, std::string(text));
  return {};
}

// ----- certificate phase --------------------------------------------------------

CertDownloadState::CertDownloadState(ConsensusCacheUse cache_use, DocumentSource source,
                                     netdoc::UncheckedMdConsensus consensus, ConsensusMetadata meta,
                                     std::vector<CertKeyIds> missing, PhaseContext context)
    : cache_use_(cache_use), consensus_source_(std::move(source)), unvalidated_(std::move(consensus)),
      meta_(meta), missing_certs_(missing.begin(), missing.end()), context_(std::move(context)) {}

std::string CertDownloadState::describe() const {
  if (validated_) return "Validated consensus; about to get microdescriptors";
  if (failed_) return "Failed to validate consensus";
  return fmt::format("Downloading certificates for consensus (we are missing {}/{}).", missing_certs_.size(),
                     missing_certs_.size() + certs_.size());
}

std::vector<DocumentId> CertDownloadState::missing_documents() const {
  std::vector<DocumentId> out;
  for (const auto& k : missing_certs_) out.push_back(DocumentId::authcert(k));
  return out;
}

std::optional<NetDirChange> CertDownloadState::network_dir_change() {
  if (!protocol_recommendation_) return std::nullopt;
  return NetDirChange{NetDirChange::SetRequiredProtocol{protocol_recommendation_->first, protocol_recommendation_->second}};
}

DirectoryProgress CertDownloadState::progress() const {
  return {DirectoryProgress::FetchingCertificates{
      static_cast<std::uint16_t>(certs_.size()), static_cast<std::uint16_t>(certs_.size() + missing_certs_.size()),
      meta_.lifetime, usable_lifetime(meta_.lifetime, context_.config->tolerance)}};
}

std::optional<SystemTime> CertDownloadState::reset_time() const {
  auto t = add_checked(meta_.lifetime.valid_until(), context_.config->tolerance.post_valid);
  if (!t) std::abort(); // time overflow: a lifetime we parsed cannot reach it
  return t;
}

std::unique_ptr<DirDownloadState> CertDownloadState::advance(std::unique_ptr<DirDownloadState> self) {
  if (!validated_) return self;
  return std::make_unique<MicrodescDownloadState>(cache_use_, validated_, meta_, context_);
}

std::unique_ptr<DirDownloadState> CertDownloadState::reset(std::unique_ptr<DirDownloadState>) {
  auto use = cache_use_ == ConsensusCacheUse::FromCacheOnly ? ConsensusCacheUse::FromCacheOnly
                                                             : ConsensusCacheUse::MustDownload;
  return std::make_unique<ConsensusDownloadState>(context_, use);
}

namespace {

DirResult<netdoc::AuthCert> check_certificate(const DocumentSource& source,
                                              const netdoc::ParseResult<netdoc::UncheckedAuthCert>& parsed,
                                              const DirMgrConfig& config, SystemTime now) {
  if (!parsed) return core::unexpected(DirMgrError(DirMgrError::NetDocError{source, message_of(parsed.error())}));
  auto checked = parsed.value().check();
  if (!checked) {
    return core::unexpected(
        DirMgrError(DirMgrError::SignatureError{std::make_shared<const MessageError>(MessageError{checked.error()})}));
  }
  TimeBounds bounds = widen({checked.value().published(), checked.value().expires()}, config.tolerance);
  if (auto timely = check_timely(bounds, now); !timely) return core::unexpected(timely.error());
  return checked.value();
}

} // namespace

void CertDownloadState::accept(netdoc::AuthCert cert, bool& changed) {
  // Only what is still missing: a response may repeat a certificate any
  // number of times.
  if (missing_certs_.erase(CertKeyIds::from(cert.key_ids())) == 0) return;
  certs_.push_back(std::move(cert));
  changed = true;
}

DirResult<void> CertDownloadState::try_validate_consensus() {
  if (!unvalidated_) return {};
  if (!unvalidated_->certs_suffice(certs_)) return {};
  auto checked = unvalidated_->check_signatures(certs_);
  if (!checked) {
    unvalidated_.reset();
    failed_ = true;
    to_store_.reset();
    return core::unexpected(DirMgrError(DirMgrError::ConsensusInvalid{consensus_source_, MessageError{checked.error()}}));
  }
  validated_ = checked.value();
  unvalidated_.reset();
  if (!protocol_recommendation_) {
    protocol_recommendation_.emplace(meta_.lifetime.valid_after(),
                                     std::make_shared<const ProtocolStatuses>(validated_->protocols()));
  }
  if (auto keep = std::exchange(to_store_, std::nullopt)) {
    // The consensus stays validated if caching it fails; the failure is the
    // caller's to classify, as for any store write.
    std::lock_guard lock(keep->store->mutex);
    auto stored = keep->store->store->store_consensus(meta_, ConsensusFlavor::microdesc, true, keep->text);
    if (!stored) return core::unexpected(stored.error());
  }
  return {};
}

DirResult<void> CertDownloadState::add_from_cache(DocumentMap docs, bool& changed) {
  std::optional<DirMgrError> failure;
  const SystemTime now = context_.runtime->wall_clock();
  for (const auto& id : missing_documents()) {
    auto found = docs.find(id);
    if (found == docs.end()) continue;
    if (auto bad = validate_utf8(found->second)) return core::unexpected(DirMgrError(DirMgrError::BadUtf8InCache{*bad}));
    auto cert = check_certificate(DocumentSource::local_cache(), netdoc::UncheckedAuthCert::parse(found->second),
                                  *context_.config, now);
    if (!cert) {
      if (!failure) failure = cert.error();
      continue;
    }
    accept(std::move(cert.value()), changed);
  }
  if (changed) {
    if (auto v = try_validate_consensus(); !v) return v;
  }
  if (failure) return core::unexpected(*failure);
  return {};
}

DirResult<void> CertDownloadState::add_from_download(std::string_view text, const DirRequest& request,
                                                     const DocumentSource& source, const SharedStore& store,
                                                     bool& changed) {
  auto* req = std::get_if<DirRequest::AuthCerts>(&request.value);
  if (req == nullptr) return core::unexpected(DirMgrError::bug("expected an AuthCert request", "CertDownloadState"));
  std::set<CertKeyIds> requested(req->keys.begin(), req->keys.end());
  auto seq = netdoc::parse_authcert_sequence(text);
  if (seq.certs.empty() && seq.error) {
    return core::unexpected(DirMgrError(DirMgrError::NetDocError{source, message_of(*seq.error)}));
  }
  std::optional<DirMgrError> failure;
  const SystemTime now = context_.runtime->wall_clock();
  std::vector<std::pair<netdoc::AuthCert, std::string_view>> good;
  std::size_t warned = 0;
  auto note_failure = [&](const DirMgrError& e) {
    if (++warned <= kMaxItemWarningsPerResponse) {
      VORN_WARN(kTarget, fmt::format("Problem with certificate received from {}", source.text()), {"error", e.report()});
    }
    if (!failure) failure = e;
  };
  // Each certificate is checked and stored once, however often it came: a
  // response of one certificate repeated to the size limit would otherwise
  // cost two RSA checks per copy.
  std::set<CertKeyIds> checked;
  for (const auto& unchecked : seq.certs) {
    if (checked.contains(CertKeyIds::from(unchecked.key_ids()))) continue;
    auto cert = check_certificate(source, unchecked, *context_.config, now);
    if (!cert) {
      note_failure(cert.error());
      continue;
    }
    checked.insert(CertKeyIds::from(cert.value().key_ids()));
    good.emplace_back(std::move(cert.value()), text.substr(unchecked.start(), unchecked.end() - unchecked.start()));
  }
  // A certificate that failed to parse after good ones: its error counts too.
  if (seq.error) note_failure(DirMgrError(DirMgrError::NetDocError{source, message_of(*seq.error)}));
  if (warned > kMaxItemWarningsPerResponse) {
    VORN_WARN(kTarget, fmt::format("... and {} more problems with certificates received from {}",
                                   warned - kMaxItemWarningsPerResponse, source.text()));
  }
  std::size_t before = good.size();
  std::erase_if(good, [&](const auto& g) { return !requested.contains(CertKeyIds::from(g.first.key_ids())); });
  if (good.size() != before) {
    VORN_WARN(kTarget, fmt::format("Discarding certificates from {} that we didn't ask for.", source.text()));
    if (!failure) failure = DirMgrError(DirMgrError::Unwanted{"Certificate we didn't request"});
  }
  if (!good.empty() && store) {
    std::vector<AuthCertEntry> entries;
    for (const auto& [cert, cert_text] : good) {
      entries.push_back(AuthCertEntry{cert.key_ids(), cert.published(), cert.expires(), std::string(cert_text)});
    }
    std::lock_guard lock(store->mutex);
    if (auto stored = store->store->store_authcerts(entries); !stored) return core::unexpected(stored.error());
  }
  for (auto& [cert, cert_text] : good) accept(std::move(cert), changed);
  if (changed) {
    if (auto v = try_validate_consensus(); !v) return v;
  }
  if (failure) return core::unexpected(*failure);
  return {};
}

// ----- microdescriptor phase ----------------------------------------------------

SystemTime pick_replacement_time(const Lifetime& lifetime, std::mt19937_64& rng) {
  using std::chrono::nanoseconds;
  nanoseconds v = lifetime.fresh_until() - lifetime.valid_after();
  nanoseconds w = lifetime.valid_until() - lifetime.valid_after();
  nanoseconds b = v + v * 3 / 4;
  nanoseconds r{0};
  if (w < b) {
    VORN_WARN(kTarget,
              "Consensus lifetime validity period is too short for given voting interval. This should not happen if "
              "directory authorities are operating according to the directory protocol.");
  } else {
    r = w - b;
  }
  nanoseconds u = r * 7 / 8;
  std::uniform_int_distribution<std::int64_t> pick(0, u.count());
  return lifetime.valid_after() + b + nanoseconds(pick(rng));
}

MicrodescDownloadState::MicrodescDownloadState(ConsensusCacheUse cache_use,
                                               std::shared_ptr<const netdoc::MdConsensus> consensus,
                                               ConsensusMetadata meta, PhaseContext context)
    : cache_use_(cache_use), n_microdescs_(consensus->relays().size()),
      pending_(Gathering{netdoc::PartialNetDir(consensus, context.config->override_net_params)}), meta_(meta),
      context_(std::move(context)) {
  auto reset = add_checked(meta_.lifetime.valid_until(), context_.config->tolerance.post_valid);
  if (!reset) std::abort(); // time overflow
  reset_time_ = *reset;
  if (context_.previous) {
    if (auto previous = context_.previous->get()) std::get<Gathering>(pending_).partial.fill_from_previous(*previous);
  }
  try_build();
}

std::size_t MicrodescDownloadState::missing_count() const {
  if (auto g = std::get_if<Gathering>(&pending_)) return g->partial.missing_count();
  const auto& b = std::get<Built>(pending_);
  if (b.netdir) return b.netdir->missing_count();
  return b.missing.size();
}

std::string MicrodescDownloadState::describe() const {
  return fmt::format("Downloading microdescriptors (we are missing {}).", missing_count());
}

std::vector<DocumentId> MicrodescDownloadState::missing_documents() const {
  std::vector<DocumentId> out;
  if (auto g = std::get_if<Gathering>(&pending_)) {
    for (const auto& d : g->partial.missing_microdescs()) out.push_back(DocumentId::microdesc(d));
    return out;
  }
  const auto& b = std::get<Built>(pending_);
  if (b.netdir) {
    for (const auto& d : b.netdir->missing_microdescs()) out.push_back(DocumentId::microdesc(d));
  } else {
    for (const auto& d : b.missing) out.push_back(DocumentId::microdesc(d));
  }
  return out;
}

bool MicrodescDownloadState::is_ready(DirReadiness ready) const {
  if (ready == DirReadiness::Complete) return missing_count() == 0;
  auto b = std::get_if<Built>(&pending_);
  return b != nullptr && !b->netdir;
}

std::optional<NetDirChange> MicrodescDownloadState::network_dir_change() {
  auto b = std::get_if<Built>(&pending_);
  if (b == nullptr) return std::nullopt;
  if (b->netdir) return NetDirChange{NetDirChange::AttemptReplace{&b->netdir, &meta_}};
  if (!b->collected.empty()) return NetDirChange{NetDirChange::AddMicrodescs{&b->collected}};
  return std::nullopt;
}

DirectoryProgress MicrodescDownloadState::progress() const {
  auto n = static_cast<std::uint32_t>(n_microdescs_);
  auto missing = static_cast<std::uint32_t>(missing_count());
  return {DirectoryProgress::ConsensusValidated{is_ready(DirReadiness::Usable), n - std::min(n, missing), n,
                                                meta_.lifetime,
                                                usable_lifetime(meta_.lifetime, context_.config->tolerance)}};
}

std::optional<SystemTime> MicrodescDownloadState::reset_time() const {
  auto b = std::get_if<Built>(&pending_);
  if (b != nullptr && !b->netdir) return b->replace_dir_time;
  return reset_time_;
}

std::unique_ptr<DirDownloadState> MicrodescDownloadState::reset(std::unique_ptr<DirDownloadState>) {
  ConsensusCacheUse use = ConsensusCacheUse::CacheOrDownload;
  if (cache_use_ == ConsensusCacheUse::FromCacheOnly) {
    use = ConsensusCacheUse::FromCacheOnly;
  } else if (is_ready(DirReadiness::Usable)) {
    use = ConsensusCacheUse::MustDownload;
  }
  return std::make_unique<ConsensusDownloadState>(context_, use);
}

void MicrodescDownloadState::try_build() {
  auto g = std::get_if<Gathering>(&pending_);
  if (g == nullptr) return;
  auto netdir = g->partial.unwrap_if_sufficient();
  if (!netdir) return;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto missing_list = netdir->missing_microdescs();
  Built built{std::move(netdir), {}, std::set<MdDigest>(missing_list.begin(), missing_list.end()),
              pick_replacement_time(meta_.lifetime, rng)};
  VORN_DEBUG(kTarget,
             fmt::format("Consensus now usable, with {} microdescriptors missing. The current consensus is fresh "
                         "until {}, and valid until {}. I've picked {} as the earliest time to replace it.",
                         built.missing.size(), format_status_time(meta_.lifetime.fresh_until()),
                         format_status_time(meta_.lifetime.valid_until()),
                         format_status_time(built.replace_dir_time)));
  pending_ = std::move(built);
}

void MicrodescDownloadState::register_microdescs(std::vector<std::shared_ptr<const netdoc::Microdesc>> mds,
                                                 bool& changed) {
  const bool gathering = std::holds_alternative<Gathering>(pending_);
  for (auto& md : mds) {
    if (gathering) newly_listed_.push_back(md->digest);
    if (auto g = std::get_if<Gathering>(&pending_)) {
      g->partial.add_microdesc(md);
    } else {
      auto& b = std::get<Built>(pending_);
      b.missing.erase(md->digest);
      if (b.netdir) {
        b.netdir->add_microdesc(md);
      } else {
        b.collected.push_back(md);
      }
    }
    changed = true;
  }
  try_build();
}

DirResult<void> MicrodescDownloadState::add_from_cache(DocumentMap docs, bool& changed) {
  std::vector<std::shared_ptr<const netdoc::Microdesc>> kept;
  for (const auto& [id, text] : docs) {
    auto* md_id = std::get_if<DocumentId::Microdescriptor>(&id.value);
    if (md_id == nullptr) continue;
    if (auto bad = validate_utf8(text)) return core::unexpected(DirMgrError(DirMgrError::BadUtf8InCache{*bad}));
    auto md = netdoc::parse_microdesc(text);
    if (md && md.value().digest == md_id->digest) {
      kept.push_back(std::make_shared<const netdoc::Microdesc>(std::move(md.value())));
    } else {
      VORN_WARN(kTarget, "Found a mismatched microdescriptor in cache; ignoring");
    }
  }
  register_microdescs(std::move(kept), changed);
  return {};
}

DirResult<void> MicrodescDownloadState::add_from_download(std::string_view text, const DirRequest& request,
                                                          const DocumentSource& source, const SharedStore& store,
                                                          bool& changed) {
  auto* req = std::get_if<DirRequest::Microdescs>(&request.value);
  if (req == nullptr) return core::unexpected(DirMgrError::bug("expected a microdesc request", "MicrodescDownloadState"));
  std::set<MdDigest> requested(req->digests.begin(), req->digests.end());
  auto seq = netdoc::parse_microdesc_sequence(text);
  if (!seq) return core::unexpected(DirMgrError(DirMgrError::NetDocError{source, message_of(seq.error())}));
  std::optional<DirMgrError> failure;
  std::vector<std::shared_ptr<const netdoc::Microdesc>> kept;
  std::vector<MicrodescEntry> entries;
  std::size_t unrequested = 0;
  for (auto& item : seq.value()) {
    if (!item.parsed) {
      if (!failure) failure = DirMgrError(DirMgrError::NetDocError{source, message_of(item.parsed.error())});
      continue;
    }
    const auto& md = item.parsed.value();
    if (!requested.contains(md.digest)) {
      if (++unrequested <= kMaxItemWarningsPerResponse) {
        VORN_WARN(kTarget, fmt::format("Received microdescriptor from {} we did not ask for: {}", source.text(),
                                       digest_bytes_text(md.digest)));
      }
      if (!failure) failure = DirMgrError(DirMgrError::Unwanted{"un-requested microdescriptor"});
      continue;
    }
    entries.push_back(MicrodescEntry{std::string(text.substr(item.start, item.end - item.start)), md.digest});
    kept.push_back(std::make_shared<const netdoc::Microdesc>(md));
  }
  if (unrequested > kMaxItemWarningsPerResponse) {
    VORN_WARN(kTarget, fmt::format("... and {} more microdescriptors from {} we did not ask for",
                                   unrequested - kMaxItemWarningsPerResponse, source.text()));
  }
  if (store) {
    std::lock_guard lock(store->mutex);
    const SystemTime listed = meta_.lifetime.valid_after();
    if (!newly_listed_.empty()) {
      if (auto r = store->store->update_microdescs_listed(newly_listed_, listed); !r) return core::unexpected(r.error());
      newly_listed_.clear();
    }
    if (!entries.empty()) {
      if (auto r = store->store->store_microdescs(entries, listed); !r) return core::unexpected(r.error());
    }
  }
  register_microdescs(std::move(kept), changed);
  if (failure) return core::unexpected(*failure);
  return {};
}

} // namespace vorn::tor_directory
