// The consensus, certificate and microdescriptor phases with documents of
// the private Tor network.

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "manager/phase_support.h"
#include "vorn/tor_directory/netdoc/reader.h"

namespace vorn::tor_directory::test {
namespace {

using namespace std::chrono_literals;

// The reference points into the object that p owns, so it must not be used once advance_in_place
// or reset_in_place has put another phase into p. The tests therefore call this anew after each
// such step.
template <typename Phase>
Phase& as(std::unique_ptr<DirDownloadState>& p) {
  // The checked cast makes a phase of the wrong type show up as a failed expectation naming the
  // null pointer. A fatal ASSERT is not possible here, since it needs a function returning void.
  auto* phase = dynamic_cast<Phase*>(p.get());
  EXPECT_NE(phase, nullptr);
  return *phase;
}

// Folds success and failure into one string, so that a single EXPECT_EQ can cover both outcomes
// and a mismatch prints the actual error text.
std::string error_text(const DirResult<void>& r) { return r ? "ok" : r.error().text(); }

// A fresh phase reports one missing document, the consensus itself, and that id carries the cache
// use the phase was built with. The description depends on the cache use too.
TEST_F(PhaseTest, ConsensusPhaseBeforeAnyConsensus) {
  auto phase = consensus_phase();
  EXPECT_EQ(phase->describe(), "Looking for a consensus.");
  EXPECT_EQ(phase->missing_documents(), std::vector<DocumentId>{DocumentId::consensus(ConsensusCacheUse::CacheOrDownload)});
  EXPECT_FALSE(phase->can_advance());
  EXPECT_FALSE(phase->reset_time());
  bool changed = false;
  // An empty cache result is a success that changes nothing, so a first start with an empty cache
  // is no error.
  EXPECT_TRUE(phase->add_from_cache({}, changed));
  EXPECT_FALSE(changed);
  // The text is the good microdescriptor consensus. It is the flavor in the document id that gets
  // it refused, before its content could help it.
  DocumentMap plain{{DocumentId::consensus(ConsensusCacheUse::CacheOrDownload, ConsensusFlavor::ns), consensus1}};
  EXPECT_EQ(error_text(phase->add_from_cache(plain, changed)), "Corrupt cache: Not an md consensus");
  EXPECT_EQ(consensus_phase(ConsensusCacheUse::FromCacheOnly)->describe(), "Looking for a cached consensus.");
  EXPECT_EQ(consensus_phase(ConsensusCacheUse::MustDownload)->describe(), "Downloading a consensus.");
}

// Walks one consensus through all three phases: the download, its certificates, then its
// microdescriptors. It checks at each step what has reached the store and what the phase offers as
// a directory change, and ends with a reset.
TEST_F(PhaseTest, ThreePhasesFromDownloadsToAUsableDirectory) {
  auto phase = consensus_phase();
  bool changed = false;
  // The requested date equals the consensus's own valid-after time, the latest date it still
  // satisfies. ConsensusTimelinessAndRequestedDate shows that one second more is refused.
  DirRequest request{DirRequest::Consensus{valid_after}};
  ASSERT_TRUE(phase->add_from_download(consensus1, request, DocumentSource::dir_server(), store, changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(phase->describe(), "About to fetch certificates.");
  EXPECT_TRUE(phase->missing_documents().empty());
  EXPECT_TRUE(std::holds_alternative<DirectoryProgress::FetchingCertificates>(phase->progress().value));
  // Takes the store's mutex itself and drops it on return, so it must be called without the lock
  // held. It asks for pending consensuses, the state in which one is kept between its signature
  // check and its use.
  auto stored_pending = [&] {
    std::lock_guard lock(store->mutex);
    auto pending = store->store->load_latest_consensus(ConsensusFlavor::microdesc, true);
    EXPECT_TRUE(pending);
    return pending && pending.value();
  };
  EXPECT_FALSE(stored_pending()) << "kept before its signatures were checked";
  ASSERT_TRUE(phase->can_advance());
  advance_in_place(phase);
  auto& certs = as<CertDownloadState>(phase);
  EXPECT_EQ(certs.describe(), "Downloading certificates for consensus (we are missing 3/3).");
  // The fixture consensus is valid for 30 seconds and configure() tolerates one more hour after
  // that, so the phase gives up at valid-after plus 1 hour and 30 seconds.
  EXPECT_EQ(*certs.reset_time(), valid_after + 30s + 1h);
  changed = false;
  // The second call, in the failure message, is evaluated only when the assertion fails. On the
  // passing path the certificates are added once.
  ASSERT_TRUE(phase->add_from_download(certs_text, all_cert_request(*phase), DocumentSource::dir_server(), store, changed))
      << error_text(phase->add_from_download(certs_text, all_cert_request(*phase), DocumentSource::dir_server(), store, changed));
  EXPECT_EQ(phase->describe(), "Validated consensus; about to get microdescriptors");
  EXPECT_TRUE(stored_pending());
  // Asking for the change does not use it up: both rounds must yield the same required-protocol
  // change, stamped with the consensus's valid-after time.
  for (int i = 0; i < 2; ++i) {
    auto change = phase->network_dir_change();
    ASSERT_TRUE(change);
    EXPECT_EQ(std::get<NetDirChange::SetRequiredProtocol>(change->value).timestamp, valid_after);
  }
  advance_in_place(phase);
  EXPECT_EQ(as<MicrodescDownloadState>(phase).describe(), "Downloading microdescriptors (we are missing 5).");
  // The new phase has no directory to offer until enough microdescriptors are in, and it does not
  // repeat the protocol change of the certificate phase.
  EXPECT_FALSE(phase->network_dir_change());
  ASSERT_TRUE(phase->add_from_download(microdescs, md_request(*phase), DocumentSource::dir_server(), store, changed));
  EXPECT_TRUE(phase->is_ready(DirReadiness::Complete));
  auto change = phase->network_dir_change();
  ASSERT_TRUE(change);
  // The change points at the optional directory instead of carrying a copy, so the test can play
  // the part of the phase's owner and take the directory out through it.
  auto& replace = std::get<NetDirChange::AttemptReplace>(change->value);
  ASSERT_TRUE(replace.netdir->has_value());
  EXPECT_EQ((*replace.netdir)->relay_count(), 5u);
  // Moving out of an optional leaves it holding a moved-from value. The reset that follows is what
  // empties it, so both steps are needed to mark the directory as handed over.
  context.previous->replace(std::move(**replace.netdir));
  replace.netdir->reset();
  EXPECT_TRUE(phase->is_ready(DirReadiness::Usable));
  auto progress = std::get<DirectoryProgress::ConsensusValidated>(phase->progress().value);
  EXPECT_TRUE(progress.usable);
  EXPECT_EQ(progress.have, 5u);
  // The replacement time lies in the second half of the consensus's life.
  auto replace_at = *phase->reset_time();
  // Agrees with the rule tested in ReplacementTime: for a voting interval of 10 seconds the
  // earliest time is 10 s plus three quarters of 10 s, which is 17.5 s. The upper limit is the end
  // of the 30-second lifetime.
  EXPECT_GE(replace_at, valid_after + 17500ms);
  EXPECT_LE(replace_at, valid_after + 30s);
  {
    // The digests come from the installed directory's consensus and are looked up in the store,
    // which shows that the downloaded microdescriptors were also written to the cache. The scope
    // releases the lock before the phase is reset.
    std::lock_guard lock(store->mutex);
    std::vector<MdDigest> listed;
    for (const auto& r : context.previous->get()->consensus().relays()) listed.push_back(r.md_digest);
    EXPECT_EQ(store->store->microdescs(listed).value().size(), 5u);
  }
  // This phase has handed over its directory, so its reset asks for a new download. A
  // microdescriptor phase that handed over nothing goes back to CacheOrDownload instead, as
  // CacheLoadsBadDocumentsAndResets checks.
  reset_in_place(phase);
  EXPECT_EQ(as<ConsensusDownloadState>(phase).cache_use(), ConsensusCacheUse::MustDownload);
}

// Places the clock relative to the end of the 30-second lifetime. An offset of -10 s means 20 s
// after valid-after, and 600 s and 601 s lie on either side of the 10-minute tolerance, whose last
// second still counts as timely.
TEST_F(PhaseTest, ConsensusTimelinessAndRequestedDate) {
  struct Case {
    std::chrono::seconds clock_after_valid_until;
    std::chrono::seconds requested_offset; // relative to valid-after
    const char* expected;
  };
  const Case cases[] = {
      {-10s, 0s, "ok"},
      {-10s, 1s, "Received an object we didn't ask for: consensus was older than requested"},
      {600s, 0s, "ok"}, // inside the 10-minute post-valid tolerance
      {601s, 0s, "Directory object expired or not yet valid"},
  };
  for (const auto& c : cases) {
    // The runtime's clock function shares the object behind now, so the time set after this call
    // is the one the phase sees.
    configure({1, 2, 3}, DirTolerance{1h, 10min});
    *now = valid_after + 30s + c.clock_after_valid_until;
    auto phase = consensus_phase();
    bool changed = false;
    // With a null store the phase works from memory alone, so these cases cannot influence one
    // another through the cache.
    auto r = phase->add_from_download(consensus1, {DirRequest::Consensus{valid_after + c.requested_offset}},
                                      DocumentSource::dir_server(), nullptr, changed);
    EXPECT_EQ(error_text(r), c.expected);
    // The flag must follow the verdict: a refused consensus reports no change.
    EXPECT_EQ(changed, r.has_value());
  }
}

// A consensus is accepted for checking when more than half of the configured authorities are named
// as signers: two of three, or five of nine. Four of nine fails, as 4 is less than half of 9. The
// same threshold then applies to the certificates.
TEST_F(PhaseTest, AuthorityMajorityOfNine) {
  // The private network's three: two signers are a majority, one is not.
  for (auto [signers, expected] : {std::pair{std::vector<int>{1, 2}, "ok"},
                                   std::pair{std::vector<int>{3}, "Authorities on consensus are not the ones we expect"}}) {
    std::vector<const TestAuthority*> keys;
    // configure() loads the authorities in the order of its list, so authority n sits at index n -
    // 1. The pointers go into that vector and would dangle after another configure(), which clears
    // it.
    for (int n : signers) keys.push_back(&authorities[static_cast<std::size_t>(n - 1)]);
    bool changed = false;
    auto phase = consensus_phase();
    EXPECT_EQ(error_text(phase->add_from_download(resign(consensus1, keys), {DirRequest::Consensus{}},
                                                  DocumentSource::dir_server(), nullptr, changed)),
              expected);
  }

  // Reloads the authority vector with nine entries. The lambda below captures the fixture, so it
  // picks signers from the new vector.
  configure({1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto signed_by = [&](std::vector<int> ns) {
    std::vector<const TestAuthority*> signers;
    for (int n : ns) signers.push_back(&authorities[static_cast<std::size_t>(n - 1)]);
    return resign(consensus1, signers);
  };
  bool changed = false;
  auto four = consensus_phase();
  EXPECT_EQ(error_text(four->add_from_download(signed_by({1, 2, 3, 4}), {DirRequest::Consensus{}}, DocumentSource::dir_server(),
                                               nullptr, changed)),
            "Authorities on consensus are not the ones we expect");
  EXPECT_FALSE(changed);

  auto five = consensus_phase();
  ASSERT_TRUE(five->add_from_download(signed_by({1, 2, 3, 4, 5}), {DirRequest::Consensus{}}, DocumentSource::dir_server(),
                                      nullptr, changed));
  advance_in_place(five);
  // The total counts the five authorities that signed, not the nine configured, because
  // certificates of those who did not sign are of no use for this consensus.
  EXPECT_EQ(five->describe(), "Downloading certificates for consensus (we are missing 5/5).");
  // Four certificates do not suffice for nine authorities; the fifth does.
  std::string first_four;
  for (int n = 1; n <= 4; ++n) first_four += authorities[static_cast<std::size_t>(n - 1)].cert_text;
  // Taken while all five certificates are missing and used for both responses, so the second
  // response is checked against a request that also names the four already received.
  auto request = all_cert_request(*five);
  ASSERT_TRUE(five->add_from_download(first_four, request, DocumentSource::dir_server(), nullptr, changed));
  EXPECT_FALSE(five->can_advance());
  EXPECT_EQ(five->describe(), "Downloading certificates for consensus (we are missing 1/5).");
  ASSERT_TRUE(five->add_from_download(authorities[4].cert_text, request, DocumentSource::dir_server(), nullptr, changed));
  EXPECT_TRUE(five->can_advance());
}

// Before its certificates arrive a consensus is unchecked: a cache can list
// any number of signatures under our authorities' names, each a certificate
// to fetch and a signature to verify. Up to one per digest algorithm is what
// an authority makes; past that, and by the cheapest ways (one signing key
// repeated, or a new one each time), the consensus is refused at once.
TEST_F(PhaseTest, ConsensusWithMoreSignaturesThanAnAuthorityMakesIsRefused) {
  const std::string id = hex_encode(authorities[0].key_ids.id_fingerprint);
  const std::string real_sk = hex_encode(authorities[0].key_ids.sk_fingerprint);
  // The signature body only has to parse. The consensus phase counts and names the signatures but
  // does not verify them, which is why the first case below can be accepted.
  auto signature = [&](const std::string& algorithm, const std::string& sk) {
    return "directory-signature " + algorithm + " " + id + " " + sk +
           "\n-----BEGIN SIGNATURE-----\nAAAA\n-----END SIGNATURE-----\n";
  };
  // Forty hexadecimal digits, padded with zeros, have the length of a fingerprint. The buffer has
  // one more byte for the terminating null.
  auto fresh_sk = [](int k) {
    char sk[41];
    std::snprintf(sk, sizeof sk, "%040x", k);
    return std::string(sk);
  };
  struct Case {
    const char* name;
    int extra;        // signatures added under authority 1's name
    bool repeat_key;  // its real signing key each time, else a new one each time
    bool refused;
  };
  const Case cases[] = {
      {"one more, by the other algorithm", 1, true, false},
      {"three in all", 2, true, true},
      {"thousands with one key", 50'000, true, true},
      {"thousands of keys", 50'000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = consensus1;
    for (int k = 0; k < c.extra; ++k) {
      // The first extra signature uses sha1 and the later ones sha256. With one extra, authority 1
      // has two signatures, one per algorithm, which is allowed. With two extras it has three,
      // which is not.
      text += signature(k == 0 ? "sha1" : "sha256", c.repeat_key ? real_sk : fresh_sk(k));
    }
    bool changed = false;
    auto phase = consensus_phase();
    auto accepted = phase->add_from_download(text, {DirRequest::Consensus{}}, DocumentSource::dir_server(), nullptr, changed);
    if (c.refused) {
      ASSERT_FALSE(accepted);
      // rfind from position 0 tests for a prefix. The error must come from the document parser, so
      // the surplus is caught before the phase plans any certificate downloads.
      EXPECT_EQ(accepted.error().debug().rfind("NetDocError", 0), 0u) << accepted.error().debug();
      EXPECT_FALSE(changed);
      EXPECT_FALSE(phase->can_advance());
    } else {
      ASSERT_TRUE(accepted) << accepted.error().report();
      advance_in_place(phase);
      // The accepted extra signature names the same authority and signing key as the real one, so
      // it must not add a fourth certificate to fetch.
      EXPECT_LE(phase->missing_documents().size(), 3u);
    }
  }
}

// Goes from the wrong kind of request, through unreadable and expired certificates, to
// certificates that were not asked for. The steps share one phase, so each also shows that the
// failure before it left the phase usable.
TEST_F(PhaseTest, CertificateProblems) {
  bool changed = false;
  auto phase = consensus_phase();
  ASSERT_TRUE(phase->add_from_download(consensus1, {DirRequest::Consensus{}}, DocumentSource::dir_server(), store, changed));
  advance_in_place(phase);
  // The text is good, but the request it is said to answer is for microdescriptors. That mismatch
  // is a caller's error and is reported as such, not as the server's fault.
  EXPECT_EQ(error_text(phase->add_from_download(certs_text, {DirRequest::Microdescs{}}, DocumentSource::dir_server(), store, changed)),
            "Internal programming issue");
  EXPECT_EQ(error_text(phase->add_from_download("garbage", all_cert_request(*phase), DocumentSource::dir_server(), store, changed)),
            "Invalid document from directory server");

  // Expired beyond the tolerance: nothing is stored or accepted.
  *now = valid_after + std::chrono::hours(24 * 500);
  changed = false;
  EXPECT_EQ(error_text(phase->add_from_download(certs_text, all_cert_request(*phase), DocumentSource::dir_server(), store, changed)),
            "Directory object expired or not yet valid");
  EXPECT_FALSE(changed);
  *now = valid_after + 5s;

  // Only the first certificate was asked for: it is kept, the others refused.
  DirRequest only_first{DirRequest::AuthCerts{{CertKeyIds::from(authorities[0].key_ids)}}};
  // An error does not mean that nothing was taken: the call reports the unrequested certificates
  // and still keeps the requested one, so callers have to look at the changed flag as well as the
  // result.
  EXPECT_EQ(error_text(phase->add_from_download(certs_text, only_first, DocumentSource::dir_server(), store, changed)),
            "Received an object we didn't ask for: Certificate we didn't request");
  EXPECT_TRUE(changed);
  EXPECT_TRUE(logged("Discarding certificates from directory server that we didn't ask for."));
  EXPECT_EQ(phase->describe(), "Downloading certificates for consensus (we are missing 2/3).");
  std::lock_guard lock(store->mutex);
  std::vector<AuthCertKeyIds> keys{authorities[0].key_ids, authorities[1].key_ids};
  // Two keys are queried and one text comes back, so the refused second certificate did not slip
  // into the store.
  EXPECT_EQ(store->store->authcerts(keys).value().size(), 1u);
}

// The cache chooses how many items one response holds: a response of
// thousands of unwanted or unusable items warns about a few and counts the
// rest, instead of writing a warning for each.
TEST_F(PhaseTest, WarningsAboutTheItemsOfOneResponseAreBounded) {
  auto warnings_with = [&](std::string_view needle) {
    // The records are held in a local so that begin and end belong to the same container for the
    // length of the count.
    const auto records = sink_->records();
    return std::count_if(records.begin(), records.end(),
                         [&](const auto& r) { return r.message.find(needle) != std::string::npos; });
  };
  // 2,000 certificates, none timely any more.
  bool changed = false;
  auto certs = consensus_phase();
  ASSERT_TRUE(certs->add_from_download(consensus1, {DirRequest::Consensus{}}, DocumentSource::dir_server(), store, changed));
  advance_in_place(certs);
  std::string many_certs;
  // The fixture text holds three certificates, so 700 copies make 2,100 of them.
  for (int k = 0; k < 700; ++k) many_certs += certs_text;
  *now = valid_after + std::chrono::hours(24 * 500);
  // The consensus was accepted while the clock was still right, and the clock is set back
  // afterwards because through_certificates needs timely documents again. Only the certificates
  // are judged at the late time.
  EXPECT_FALSE(certs->add_from_download(many_certs, all_cert_request(*certs), DocumentSource::dir_server(), store, changed));
  EXPECT_LE(warnings_with("Problem with certificate received from"), 8);
  EXPECT_EQ(warnings_with("more problems with certificates received from"), 1);
  *now = valid_after + 5s;

  // 2,000 microdescriptors, none asked for.
  auto mds = through_certificates(store);
  std::string many_mds;
  // Five microdescriptors in each copy make 2,000 in all.
  for (int k = 0; k < 400; ++k) many_mds += microdescs;
  DirRequest other{DirRequest::Microdescs{{MdDigest{}}}};
  auto added = mds->add_from_download(many_mds, other, DocumentSource::dir_server(), store, changed);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().is<DirMgrError::Unwanted>());
  EXPECT_LE(warnings_with("we did not ask for:"), 8);
  EXPECT_EQ(warnings_with("more microdescriptors from directory server we did not ask for"), 1);
}

// At the bound: as many problems as are warned about one by one bring no
// summary; one more brings the summary of that one.
TEST_F(PhaseTest, CertificateWarningsAtTheirBound) {
  // Has to match the number of single warnings the phase writes per response. The test above uses
  // the same 8 as its upper limit, so the two must be changed together.
  constexpr std::size_t kWarned = 8;
  const auto records_with = [&](std::string_view needle) {
    std::vector<std::string> found;
    for (const auto& r : sink_->records()) {
      if (r.message.find(needle) != std::string::npos) found.push_back(r.message);
    }
    return found;
  };
  // Parsed for the positions of the certificates, which allows a response with an exact number of
  // them instead of a multiple of three.
  const auto parsed = netdoc::parse_authcert_sequence(certs_text);
  ASSERT_EQ(parsed.certs.size(), 3u);
  for (const std::size_t problems : {kWarned, kWarned + 1}) {
    SCOPED_TRACE(problems);
    bool changed = false;
    auto phase = consensus_phase();
    ASSERT_TRUE(phase->add_from_download(consensus1, {DirRequest::Consensus{}}, DocumentSource::dir_server(), store, changed));
    advance_in_place(phase);
    std::string text;
    // Cycles through the three certificates: eight problems take them in the order 0, 1, 2, 0, 1,
    // 2, 0, 1, and nine add certificate 2 once more.
    for (std::size_t k = 0; k < problems; ++k) {
      const auto& cert = parsed.certs[k % parsed.certs.size()];
      text += certs_text.substr(cert.start(), cert.end() - cert.start());
    }
    *now = valid_after + std::chrono::hours(24 * 500);  // none timely any more
    // Drops the records of the setup and of the previous round, so that the counts below belong to
    // this one response.
    sink_->clear();
    EXPECT_FALSE(phase->add_from_download(text, all_cert_request(*phase), DocumentSource::dir_server(), store, changed));
    EXPECT_EQ(records_with("Problem with certificate received from").size(), kWarned);
    const auto summary = records_with("more problems with certificates received from");
    if (problems == kWarned) {
      EXPECT_TRUE(summary.empty());
    } else {
      ASSERT_EQ(summary.size(), 1u);
      EXPECT_EQ(summary[0].rfind("... and 1 more problems", 0), 0u) << summary[0];
    }
    *now = valid_after + 5s;
  }
}

// A response may repeat the certificates asked for any number of times:
// each counts, and is kept, once.
TEST_F(PhaseTest, RepeatedCertificatesCountOnce) {
  bool changed = false;
  auto phase = consensus_phase();
  ASSERT_TRUE(phase->add_from_download(consensus1, {DirRequest::Consensus{}}, DocumentSource::dir_server(), store, changed));
  advance_in_place(phase);
  // Built while the certificates are still missing and kept for the last download, which arrives
  // after the phase is complete.
  const auto request = all_cert_request(*phase);
  std::string repeated;
  for (int k = 0; k < 100; ++k) repeated += certs_text;
  ASSERT_TRUE(phase->add_from_download(repeated, request, DocumentSource::dir_server(), store, changed));
  EXPECT_EQ(as<CertDownloadState>(phase).cert_count(), 3u);
  EXPECT_TRUE(phase->can_advance());
  // Once more, after it was complete.
  ASSERT_TRUE(phase->add_from_download(certs_text, request, DocumentSource::dir_server(), store, changed));
  EXPECT_EQ(as<CertDownloadState>(phase).cert_count(), 3u);
  // Counts rows in the database directly, since the phase's own count would not reveal duplicates
  // written to the cache.
  EXPECT_EQ(RawDb(db_path()).count("Authcerts"), 3);
}

TEST_F(PhaseTest, ConsensusWithBadSignaturesIsNotKept) {
  std::string forged = consensus1;
  std::size_t pos = forged.find("Bandwidth=");
  // The search text is 10 characters long, so this overwrites the first digit after the equals
  // sign. The document still parses and has the same length, but the signed content no longer
  // matches its signatures.
  forged.replace(pos + 10, 1, "9");
  auto phase = consensus_phase();
  // The forged text passes the first phase, which looks at who signed and not at whether the
  // signatures hold. The failure appears when the last needed certificate allows them to be
  // checked.
  auto r = consensus_then_certificates(phase, forged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DirMgrError::ConsensusInvalid>());
  // More certificates cannot repair this consensus, so the error's class tells the caller to start
  // over rather than to retry within the phase.
  EXPECT_EQ(r.error().bootstrap_class(), BootstrapClass::reset);
  EXPECT_EQ(phase->describe(), "Failed to validate consensus");
  EXPECT_FALSE(phase->can_advance());
  std::lock_guard lock(store->mutex);
  // An empty optional asks for the latest consensus whether pending or usable, so the forged one
  // is absent in either state.
  auto left = store->store->load_latest_consensus(ConsensusFlavor::microdesc, std::nullopt);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left.value().has_value());
}

// Caches sending one forged consensus after another must not leave a file
// behind for each: neither when the certificates show the signatures bad, nor
// when they never come (signing keys no authority has) and the phase is
// given up.
TEST_F(PhaseTest, ForgedConsensusesLeaveNoFilesBehind) {
  // Gives each signature line another signing key by overwriting its last 40 characters. The
  // number k * 16 + j is unique as long as a consensus has at most 16 signatures: for k = 2 the
  // second signature gets 33, written as 21 in hexadecimal.
  auto with_signing_keys_of = [](std::string text, int k) {
    std::size_t at = 0;
    int j = 0;
    while ((at = text.find("\ndirectory-signature ", at)) != std::string::npos) {
      const std::size_t end = text.find('\n', at + 1);
      char sk[41];
      std::snprintf(sk, sizeof sk, "%040x", k * 16 + j++);
      text.replace(end - 40, 40, sk);
      // Continues from the newline that ends this line, because the search text starts with a
      // newline and the next signature could otherwise be missed.
      at = end;
    }
    return text;
  };
  for (const bool keys_unknown : {false, true}) {
    SCOPED_TRACE(keys_unknown ? "unknown signing keys" : "bad signatures");
    const std::size_t at = consensus1.find("Bandwidth=") + 10;
    for (int k = 0; k < 20; ++k) {
      std::string forged = consensus1;
      // Inserting a different number each round makes twenty distinct documents, so leftovers
      // could not hide behind one shared file.
      forged.insert(at, std::to_string(k + 1));
      if (keys_unknown) forged = with_signing_keys_of(forged, k);
      auto phase = consensus_phase();
      auto r = consensus_then_certificates(phase, forged);
      ASSERT_FALSE(r);
      if (keys_unknown) {
        EXPECT_FALSE(phase->can_advance());
        // The certificates for the invented keys never come, so no verdict is reached. Resetting
        // stands for the owner giving up on this consensus and must discard it as thoroughly as a
        // failed check does.
        reset_in_place(phase);
      } else {
        ASSERT_TRUE(r.error().is<DirMgrError::ConsensusInvalid>());
      }
    }
    // By now every phase of this round has been destroyed. Both the files and the rows that refer
    // to them are counted, since either could be left without the other.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blobs()), std::filesystem::directory_iterator()), 0);
    EXPECT_EQ(RawDb(db_path()).count("ExtDocs"), 0);
  }
}

// A writer that stops (a crash, a kill) between storing a consensus and
// finishing with it runs no clean-up. After the restart nothing that did not
// pass its checks is served or kept: not a forged consensus it was still
// checking, nor a pending one an older program stored before checking it,
// whether the next writer is a fresh open or a reader taking the lock over.
// The checked documents of the cache (the usable consensus, certificates,
// microdescriptors) stay.
TEST_F(PhaseTest, ForgedConsensusLeftByAStoppedWriterIsGoneAfterTheRestart) {
  // A usable directory's documents first.
  {
    auto phase = through_certificates(store);
    bool changed = false;
    ASSERT_TRUE(phase->add_from_download(microdescs, md_request(*phase), DocumentSource::dir_server(), store, changed));
    auto parsed = netdoc::UncheckedMdConsensus::parse(consensus1);
    ASSERT_TRUE(parsed);
    // Declared after the phase and therefore released before the phase is destroyed at the end of
    // the block, so the phase's destructor does not run under the store's lock.
    std::lock_guard lock(store->mutex);
    ASSERT_TRUE(store->store
                    ->mark_consensus_usable(
                        {parsed.value().lifetime(), parsed.value().sha3_of_signed(), parsed.value().sha3_of_whole()})
                    .value());
  }
  std::string forged = consensus1;
  forged.replace(forged.find("Bandwidth=") + 10, 1, "9");
  auto forged_parsed = netdoc::UncheckedMdConsensus::parse(forged);
  ASSERT_TRUE(forged_parsed);
  const ConsensusMetadata forged_meta{forged_parsed.value().lifetime(), forged_parsed.value().sha3_of_signed(),
                                      forged_parsed.value().sha3_of_whole()};

  enum class Leftover { unchecked_download, stored_pending };
  enum class Restart { open, reader_takes_over };
  struct Case {
    const char* name;
    Leftover leftover;
    Restart restart;
  };
  for (const Case& c : {Case{"download being checked, then open", Leftover::unchecked_download, Restart::open},
                        Case{"download being checked, then take-over", Leftover::unchecked_download,
                             Restart::reader_takes_over},
                        Case{"stored pending, then open", Leftover::stored_pending, Restart::open},
                        Case{"stored pending, then take-over", Leftover::stored_pending, Restart::reader_takes_over}}) {
    SCOPED_TRACE(c.name);
    // The parent has to let go of its writable store first, or the child could not become the
    // writer and would exit with 2.
    store->store.reset();
    std::unique_ptr<SqliteDirStore> reader;
    // Opened before the writer exists, so this reader lives through the writer's whole run and
    // later takes over the lock without opening the cache again.
    if (c.restart == Restart::reader_takes_over) reader = open_store(OpenMode::read_only);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed expectation in the child would be recorded only in the child's memory. It therefore
    // reports through its exit code: 2 if it could not open the cache for writing, 3 if the
    // consensus was not taken, 0 if it got as far as planned.
    if (child == 0) {
      auto writer = std::make_shared<LockedStore>();
      auto opened = SqliteDirStore::open(cache_, PermissionPolicy{}, OpenMode::read_write);
      if (!opened || (*opened)->is_readonly()) ::_exit(2);
      writer->store = std::move(*opened);
      if (c.leftover == Leftover::unchecked_download) {
        auto phase = consensus_phase();
        bool changed = false;
        if (!phase->add_from_download(forged, {DirRequest::Consensus{}}, DocumentSource::dir_server(), writer,
                                      changed)) {
          ::_exit(3);
        }
      } else {
        // Stored pending as an older program stored it, before any check:
        // its statement leaves the row unmarked.
        if (!writer->store->store_consensus(forged_meta, ConsensusFlavor::microdesc, true, forged)) ::_exit(3);
        RawDb(db_path()).exec("UPDATE Consensuses SET checked = 0 WHERE pending = 1");
      }
      ::_exit(0);  // stopped here: no destructor, no clean-up
    }
    int status = 0;
    // Waiting for the child ensures that the writer is gone and its lock free before the next
    // writer tries to take over.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    if (c.restart == Restart::open) {
      store->store = open_store();
    } else {
      ASSERT_TRUE(reader->upgrade_to_readwrite().value());
      store->store = std::move(reader);
    }
    ASSERT_FALSE(store->store->is_readonly());
    std::lock_guard lock(store->mutex);
    // Looks for any consensus and then for a pending one. Finding none is acceptable here; that
    // the usable one is still present follows from the row check below.
    for (const std::optional<bool> pending : {std::optional<bool>(), std::optional<bool>(true)}) {
      auto latest = store->store->load_latest_consensus(ConsensusFlavor::microdesc, pending);
      ASSERT_TRUE(latest);
      if (*latest) EXPECT_TRUE(input_text_from_bytes(**latest).value() == consensus1) << "the forged one served";
    }
    EXPECT_FALSE(store->store->consensus_by_sha3(forged_meta.sha3_256_of_signed).value());
    RawDb db(db_path());
    // The result is a single row that is not pending: the usable consensus survived and the forged
    // one is gone. The counts below also confirm the state from which the next case starts.
    EXPECT_EQ(db.query("SELECT pending FROM Consensuses"), "0");
    EXPECT_EQ(db.count("ExtDocs"), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blobs()), std::filesystem::directory_iterator()), 1);
    EXPECT_EQ(db.count("Authcerts"), 3);
    EXPECT_EQ(db.count("Microdescs"), 5);
  }
}

TEST_F(PhaseTest, MicrodescriptorProblemsAndThePreviousDirectory) {
  auto phase = through_certificates(store);
  auto request = md_request(*phase);
  // Ask for all but one: that one arrives unrequested.
  DirRequest fewer = request;
  auto& digests = std::get<DirRequest::Microdescs>(fewer.value).digests;
  // Copied before pop_back removes it, as the digest is needed later to name the one document
  // still missing.
  MdDigest dropped = digests.back();
  digests.pop_back();
  bool changed = false;
  auto r = phase->add_from_download(microdescs, fewer, DocumentSource::dir_server(), store, changed);
  EXPECT_EQ(error_text(r), "Received an object we didn't ask for: un-requested microdescriptor");
  EXPECT_TRUE(logged("Received microdescriptor from directory server we did not ask for"));
  EXPECT_EQ(phase->missing_documents(), std::vector<DocumentId>{DocumentId::microdesc(dropped)});
  {
    std::lock_guard lock(store->mutex);
    // Despite the error, the four requested microdescriptors were stored. The unrequested one is
    // neither counted as received nor needed for this lookup.
    EXPECT_EQ(store->store->microdescs(digests).value().size(), digests.size());
  }
  // A cached text under the wrong digest is skipped.
  DocumentMap cached{{DocumentId::microdesc(dropped), std::string(microdescs.substr(microdescs.find("onion-key"),
                                                                                     microdescs.find("\n@", 10)))}};
  // A mismatch in the cache is logged and passed over without an error, so a damaged cache leaves
  // the document missing and it can still be downloaded.
  EXPECT_TRUE(phase->add_from_cache(cached, changed));
  EXPECT_TRUE(logged("Found a mismatched microdescriptor in cache; ignoring"));
  EXPECT_FALSE(phase->is_ready(DirReadiness::Complete));
  EXPECT_EQ(error_text(phase->add_from_download(microdescs, {DirRequest::Consensus{}}, DocumentSource::dir_server(), store, changed)),
            "Internal programming issue");

  // Installed, the directory feeds the next consensus's microdescriptor phase,
  // which is built at once; accepting a second consensus first keeps that.
  auto change = phase->network_dir_change();
  // Four of the five microdescriptors are already enough for a directory to be offered, although
  // the phase is not complete.
  ASSERT_TRUE(change);
  auto& replace = std::get<NetDirChange::AttemptReplace>(change->value);
  // Adds the fifth microdescriptor while the directory is still in the phase's hands. The pointer
  // obtained above stays in use, and the directory moved out next includes the late arrival.
  ASSERT_TRUE(phase->add_from_download(microdescs, request, DocumentSource::dir_server(), nullptr, changed));
  context.previous->replace(std::move(**replace.netdir));
  replace.netdir->reset();
  // From here on the downloads get a null store, so the microdescriptors of the next phase can
  // come only from the directory just installed in context.previous.
  auto next = consensus_phase();
  ASSERT_TRUE(next->add_from_download(consensus1, {DirRequest::Consensus{}}, DocumentSource::dir_server(), nullptr, changed));
  ASSERT_TRUE(next->add_from_download(consensus1, {DirRequest::Consensus{}}, DocumentSource::dir_server(), nullptr, changed));
  advance_in_place(next);
  ASSERT_TRUE(next->add_from_download(certs_text, all_cert_request(*next), DocumentSource::dir_server(), nullptr, changed));
  advance_in_place(next);
  // Complete without a single microdescriptor download: all five were taken over from the previous
  // directory.
  EXPECT_TRUE(next->is_ready(DirReadiness::Complete));
  EXPECT_TRUE(next->network_dir_change().has_value());
}

TEST_F(PhaseTest, CacheLoadsBadDocumentsAndResets) {
  // A truncated download: refused, nothing stored.
  bool changed = false;
  auto phase = consensus_phase();
  EXPECT_EQ(error_text(phase->add_from_download(consensus1.substr(0, consensus1.size() / 2), {DirRequest::Consensus{}},
                                                DocumentSource::dir_server(), store, changed)),
            "Invalid document from directory server");
  DocumentQuery query{DocumentQuery::Consensus{ConsensusFlavor::microdesc, ConsensusCacheUse::CacheOrDownload}};
  // Changes the cache use in the shared query and collects into a fresh map, so results of earlier
  // loads do not carry over. load_query_from_store receives the bare store, which is why the lock
  // is taken here.
  auto load = [&](ConsensusCacheUse use) {
    std::get<DocumentQuery::Consensus>(query.value).cache_use = use;
    DocumentMap found;
    std::lock_guard lock(store->mutex);
    EXPECT_TRUE(load_query_from_store(query, *store->store, found));
    return found;
  };
  EXPECT_TRUE(load(ConsensusCacheUse::CacheOrDownload).empty());

  // Kept once its signatures check, as pending: only CacheOrDownload finds it.
  ASSERT_TRUE(phase->add_from_download(consensus1, {DirRequest::Consensus{}}, DocumentSource::dir_server(), store, changed));
  EXPECT_TRUE(load(ConsensusCacheUse::CacheOrDownload).empty());
  advance_in_place(phase);
  ASSERT_TRUE(phase->add_from_download(certs_text, all_cert_request(*phase), DocumentSource::dir_server(), store, changed));
  EXPECT_TRUE(load(ConsensusCacheUse::FromCacheOnly).empty());
  EXPECT_TRUE(load(ConsensusCacheUse::MustDownload).empty());
  auto found = load(ConsensusCacheUse::CacheOrDownload);
  ASSERT_EQ(found.size(), 1u);

  // From the cache through certificates the cache holds too.
  auto cached = consensus_phase(ConsensusCacheUse::FromCacheOnly);
  changed = false;
  // The document was found under CacheOrDownload and is given to a FromCacheOnly phase, which
  // accepts it even though it is still pending.
  ASSERT_TRUE(cached->add_from_cache(found, changed));
  EXPECT_TRUE(changed);
  advance_in_place(cached);
  DocumentQuery certs_query{DocumentQuery::AuthorityCerts{}};
  for (const auto& id : cached->missing_documents()) certs_query.add_id(id);
  DocumentMap cert_docs;
  {
    std::lock_guard lock(store->mutex);
    ASSERT_TRUE(load_query_from_store(certs_query, *store->store, cert_docs));
  }
  EXPECT_EQ(cert_docs.size(), 3u);
  auto certs_phase = through_certificates(store); // stores the certificates
  for (const auto& id : cached->missing_documents()) {
    auto key = std::get<DocumentId::AuthorityCert>(id.value).key;
    std::lock_guard lock(store->mutex);
    auto texts = store->store->authcerts(std::vector<AuthCertKeyIds>{key.store_key()}).value();
    // Files each text under the id the phase is missing, replacing what the query above found, so
    // the map still holds three entries.
    for (auto& [k, text] : texts) cert_docs.insert_or_assign(id, text);
  }
  ASSERT_EQ(cert_docs.size(), 3u);
  ASSERT_TRUE(cached->add_from_cache(cert_docs, changed));
  EXPECT_TRUE(cached->can_advance());

  // Resets keep FromCacheOnly; otherwise a certificate phase resets to MustDownload.
  reset_in_place(cached);
  // A phase restricted to the cache must not start downloading because of a reset, so this setting
  // outlives it.
  EXPECT_EQ(as<ConsensusDownloadState>(cached).cache_use(), ConsensusCacheUse::FromCacheOnly);
  auto downloading = consensus_phase();
  ASSERT_TRUE(downloading->add_from_download(consensus1, {DirRequest::Consensus{}}, DocumentSource::dir_server(), nullptr, changed));
  advance_in_place(downloading);
  reset_in_place(downloading);
  EXPECT_EQ(as<ConsensusDownloadState>(downloading).cache_use(), ConsensusCacheUse::MustDownload);
  // A microdescriptor phase that handed over nothing resets to CacheOrDownload.
  reset_in_place(certs_phase);
  EXPECT_EQ(as<ConsensusDownloadState>(certs_phase).cache_use(), ConsensusCacheUse::CacheOrDownload);
}

// With voting interval 1 h the earliest time is fresh-until plus 45 minutes, or 1:45. From there
// to the end at 3:00 are 75 minutes, and seven eighths of that, 65 minutes 37.5 seconds, gives the
// latest time of 2:50:37.5.
TEST(ReplacementTime, VotingIntervalRules) {
  auto t0 = *netdoc::parse_time("2026-03-01 12:00:00");
  auto hour_three = *Lifetime::create(t0, t0 + 1h, t0 + 3h);
  // A fixed seed makes the 200 draws the same in each run with the same library, so a failure can
  // be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    auto t = pick_replacement_time(hour_three, rng);
    EXPECT_GE(t, t0 + 1h + 45min);
    EXPECT_LE(t, t0 + 2h + 50min + 37500ms);
  }
  // The earliest time, 1:45, already lies past the end of this lifetime at 1:30. There is no range
  // to draw from, and the earliest time itself is returned.
  auto short_life = *Lifetime::create(t0, t0 + 1h, t0 + 1h + 30min);
  EXPECT_EQ(pick_replacement_time(short_life, rng), t0 + 1h + 45min);
}

// A poisoned phase can still be asked for a directory change and answers that there is none, while
// describing it ends the process. The death check runs the call in a child process, so the test
// program itself goes on.
TEST(PoisonedPhase, OnlyTheChangeQueryAnswers) {
  PoisonedDownloadState poisoned;
  EXPECT_FALSE(poisoned.network_dir_change());
  EXPECT_DEATH((void)poisoned.describe(), "");
}

} // namespace
} // namespace vorn::tor_directory::test
