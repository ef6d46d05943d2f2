#pragma once

// The download phases over the private network's committed documents: a
// configuration naming the fixture authorities, a wall clock the test sets,
// and a real cache store in a temporary directory.

#include <memory>
#include <string>
#include <vector>

#include "netdoc/signer.h"
#include "support.h"
#include "vorn/tor_directory/netdoc/consensus.h"
#include "vorn/tor_directory/netdoc/microdesc.h"
#include "vorn/tor_directory/state.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace vorn::tor_directory::test {

class PhaseTest : public CacheDirTest {
 protected:
  void SetUp() override {
    CacheDirTest::SetUp();
    consensus1 = fixture("consensus-1.txt");
    certs_text = fixture("authority-certs.txt");
    microdescs = fixture("microdescs.txt");
    auto parsed = netdoc::UncheckedMdConsensus::parse(consensus1);
    ASSERT_TRUE(parsed);
    valid_after = parsed.value().lifetime().valid_after();
    now = std::make_shared<SystemTime>(valid_after + std::chrono::seconds(5));
    configure({1, 2, 3});
    store = std::make_shared<LockedStore>();
    store->store = open_store();
  }

  // Trust the fixture authorities `ids` (1..9).
  void configure(const std::vector<int>& ids, DirTolerance tolerance = {std::chrono::hours(1), std::chrono::hours(1)}) {
    auto config = std::make_shared<DirMgrConfig>();
    authorities.clear();
    for (int n : ids) {
      authorities.push_back(TestAuthority::load(n));
      config->authorities.identities.push_back(authorities.back().key_ids.id_fingerprint);
    }
    config->tolerance = tolerance;
    auto runtime = std::make_shared<DirRuntime>();
    runtime->wall_clock = [clock = now] { return *clock; };
    context = PhaseContext{runtime, config, std::make_shared<NetDirHolder>()};
  }

  std::unique_ptr<DirDownloadState> consensus_phase(ConsensusCacheUse use = ConsensusCacheUse::CacheOrDownload) {
    return std::make_unique<ConsensusDownloadState>(context, use);
  }

  DirRequest all_cert_request(const DirDownloadState& phase) const {
    DirRequest::AuthCerts req;
    for (const auto& id : phase.missing_documents()) req.keys.push_back(std::get<DocumentId::AuthorityCert>(id.value).key);
    return {req};
  }
  DirRequest md_request(const DirDownloadState& phase) const {
    DirRequest::Microdescs req;
    for (const auto& id : phase.missing_documents()) req.digests.push_back(std::get<DocumentId::Microdescriptor>(id.value).digest);
    return {req};
  }

  // `consensus` as a download, then the fixture's certificates for it: the
  // phase left in `phase`, the certificates' verdict returned.
  auto consensus_then_certificates(std::unique_ptr<DirDownloadState>& phase, const std::string& consensus) {
    bool changed = false;
    EXPECT_TRUE(phase->add_from_download(consensus, {DirRequest::Consensus{}}, DocumentSource::dir_server(), store, changed));
    advance_in_place(phase);
    return phase->add_from_download(certs_text, all_cert_request(*phase), DocumentSource::dir_server(), store, changed);
  }

  // Consensus, certificates and microdescriptors, ending in a phase that has
  // handed over nothing yet.
  std::unique_ptr<DirDownloadState> through_certificates(const SharedStore& with_store) {
    auto phase = consensus_phase();
    bool changed = false;
    EXPECT_TRUE(phase->add_from_download(consensus1, {DirRequest::Consensus{}}, DocumentSource::dir_server(), with_store, changed));
    advance_in_place(phase);
    auto req = all_cert_request(*phase);
    EXPECT_TRUE(phase->add_from_download(certs_text, req, DocumentSource::dir_server(), with_store, changed));
    advance_in_place(phase);
    return phase;
  }

  std::string consensus1, certs_text, microdescs;
  SystemTime valid_after;
  std::shared_ptr<SystemTime> now;
  std::vector<TestAuthority> authorities;
  PhaseContext context;
  SharedStore store;
};

} // namespace vorn::tor_directory::test
