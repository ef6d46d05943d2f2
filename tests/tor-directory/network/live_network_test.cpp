// The directory documents of the running private Tor network (started by the
// ctest fixture): the authorities' current consensus, certificates and
// microdescriptors through our parsers and phases with the real clock, stem
// agreeing on them, and a consensus diff served by an authority applied by us
// and by GNU ed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "netdoc/signer.h"
#include "vorn/tor_directory/hex.h"
#include "vorn/tor_directory/netdoc/diff.h"
#include "vorn/tor_directory/state.h"
#include "vorn/core/log.h"
#include "vorn/tor_directory/bootstrap.h"
#include "vorn/tor_directory/dirclient.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>

namespace vorn::tor_directory::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path network_dir() {
  const char* dir = std::getenv("VORN_TOR_NETWORK_DIR");
  return dir ? fs::path(dir) : fs::path();
}

std::string run(const std::string& command) { return vorn::testing::run_output(command); }

// A plain HTTP/1.0 GET to an authority's directory port; the body.
std::string http_get(int port, const std::string& path, const std::string& extra_header = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extra_header + "\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string response;
  char buf[8192];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto body = response.find("\r\n\r\n");
  if (body == std::string::npos || response.find(" 200 ") > response.find("\r\n")) return {};
  return response.substr(body + 4);
}

// The authority's current consensus. A young network may not serve one yet, and a
// loaded authority may refuse a request now and then: asked again for up to a
// minute before the test gives up.
std::string current_consensus(int port) {
  std::string consensus;
  for (int i = 0; i < 60 && consensus.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    consensus = http_get(port, "/tor/status-vote/current/consensus-microdesc");
  }
  return consensus;
}

int dir_port(const std::string& node) {
  std::string torrc = read_file((network_dir() / node / "torrc").string());
  auto pos = torrc.find("\nDirPort 127.0.0.1:");
  return std::atoi(torrc.c_str() + pos + 19);
}

TEST(LivePrivateNetwork, CurrentDocumentsParseValidateAndAgreeWithStem) {
  ASSERT_FALSE(network_dir().empty());
  const int port = dir_port("auth1");
  std::string consensus = current_consensus(port);
  ASSERT_FALSE(consensus.empty());
  std::string certs;
  for (const char* node : {"auth1", "auth2", "auth3"}) {
    certs += read_file((network_dir() / node / "keys" / "authority_certificate").string());
  }
  auto tmp = fs::temp_directory_path() / ("vorn-live-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  { std::ofstream(tmp / "consensus") << consensus; }
  { std::ofstream(tmp / "certs") << certs; }

  // Our phases with the real clock: the consensus is current.
  auto config = std::make_shared<DirMgrConfig>();
  for (int n = 1; n <= 3; ++n) {
    auto cert = netdoc::UncheckedAuthCert::parse(read_file(
        (network_dir() / ("auth" + std::to_string(n)) / "keys" / "authority_certificate").string()));
    ASSERT_TRUE(cert);
    config->authorities.identities.push_back(cert.value().key_ids().id_fingerprint);
  }
  PhaseContext context{std::make_shared<DirRuntime>(), config, std::make_shared<NetDirHolder>()};
  DirDownloadStatePtr phase = std::make_unique<ConsensusDownloadState>(context, ConsensusCacheUse::CacheOrDownload);
  bool changed = false;
  ASSERT_TRUE(phase->add_from_download(consensus, {DirRequest::Consensus{}}, DocumentSource::dir_server(), nullptr, changed));
  advance_in_place(phase);
  DirRequest::AuthCerts wanted;
  for (const auto& id : phase->missing_documents()) wanted.keys.push_back(std::get<DocumentId::AuthorityCert>(id.value).key);
  // Only the certificates asked for: a young network's consensus may lack an
  // authority's signature, and an unrequested certificate is refused.
  std::string wanted_certs;
  for (int n = 1; n <= 3; ++n) {
    const auto text =
        read_file((network_dir() / ("auth" + std::to_string(n)) / "keys" / "authority_certificate").string());
    auto cert = netdoc::UncheckedAuthCert::parse(text);
    ASSERT_TRUE(cert);
    for (const auto& key : wanted.keys) {
      if (key.store_key() == cert.value().key_ids()) wanted_certs += text;
    }
  }
  auto certs_added = phase->add_from_download(wanted_certs, {wanted}, DocumentSource::dir_server(), nullptr, changed);
  ASSERT_TRUE(certs_added) << certs_added.error().report();
  ASSERT_TRUE(phase->can_advance());
  advance_in_place(phase);
  // A network that has just formed may serve a consensus before this
  // authority holds every microdescriptor it lists: ask again for what is
  // still missing, as the download loop would.
  for (int attempt = 0; attempt < 15 && !phase->is_ready(DirReadiness::Complete); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
    DirRequest::Microdescs mds;
    std::string path = "/tor/micro/d/";
    for (const auto& id : phase->missing_documents()) {
      const auto& d = std::get<DocumentId::Microdescriptor>(id.value).digest;
      mds.digests.push_back(d);
      std::string b64 = core::base64_encode(d);
      while (!b64.empty() && b64.back() == '=') b64.pop_back();
      path += (path.back() == '/' ? "" : "-") + b64;
    }
    if (mds.digests.empty()) break;
    std::string md_text = http_get(port, path);
    if (md_text.empty()) continue;
    auto mds_added = phase->add_from_download(md_text, {mds}, DocumentSource::dir_server(), nullptr, changed);
    ASSERT_TRUE(mds_added) << mds_added.error().report();
  }
  EXPECT_TRUE(phase->is_ready(DirReadiness::Complete));
  ASSERT_TRUE(phase->network_dir_change().has_value());

  auto parsed = netdoc::UncheckedMdConsensus::parse(consensus).value();
  std::string expected = "lifetime ";
  auto secs = [](SystemTime t) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()); };
  expected += secs(parsed.lifetime().valid_after()) + " " + secs(parsed.lifetime().fresh_until()) + " " +
              secs(parsed.lifetime().valid_until()) + "\nrelays " + std::to_string(parsed.relay_count()) + "\n";
  std::vector<netdoc::AuthCert> checked;
  for (const auto& c : netdoc::parse_authcert_sequence(certs).certs) checked.push_back(c.check().value());
  parsed.set_n_authorities(3);
  for (const auto& r : parsed.check_signatures(checked).value()->relays()) expected += "md " + hex_encode(r.md_digest) + "\n";
  expected += "signatures valid\n";
  EXPECT_EQ(run("/usr/bin/python3 " VORN_TOR_DIRECTORY_TESTS "/netdoc/stem_oracle.py " + (tmp / "consensus").string() +
                " " + (tmp / "certs").string()),
            expected);
  fs::remove_all(tmp);
}

TEST(LivePrivateNetwork, ServedDiffMatchesGnuEd) {
  ASSERT_FALSE(network_dir().empty());
  const int port = dir_port("auth1");
  std::string base = current_consensus(port);
  ASSERT_FALSE(base.empty());
  auto parsed = netdoc::UncheckedMdConsensus::parse(base);
  ASSERT_TRUE(parsed);
  const std::string header = "X-Or-Diff-From-Consensus: " + hex_encode(parsed.value().sha3_of_signed()) + "\r\n";
  std::string diff;
  // The authorities vote every 10 seconds: wait for a consensus after this one.
  for (int i = 0; i < 120 && diff.rfind("network-status-diff-version", 0) != 0; ++i) {
    std::this_thread::sleep_for(1s);
    diff = http_get(port, "/tor/status-vote/current/consensus-microdesc", header);
  }
  ASSERT_EQ(diff.rfind("network-status-diff-version", 0), 0u);
  auto ours = netdoc::apply_diff(base, diff);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(sha3_256(ours.value()), netdoc::parse_diff_header(diff).value().to);

  auto tmp = fs::temp_directory_path() / ("vorn-live-diff-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  { std::ofstream(tmp / "base") << base; }
  { std::ofstream(tmp / "script") << diff.substr(diff.find('\n', diff.find('\n') + 1) + 1) << "w\nq\n"; }
  run("ed -s " + (tmp / "base").string() + " < " + (tmp / "script").string());
  EXPECT_EQ(ours.value(), read_file((tmp / "base").string()));
  fs::remove_all(tmp);
}


class CountingCircMgr final : public CircMgr {
 public:
  bool netdir_is_sufficient(const netdoc::NetDir&) const override { return true; }
  void note_cache_failed(const std::string& cache) override {
    std::lock_guard lock(mutex);
    failed.push_back(cache);
  }
  void note_cache_succeeded(const std::string& cache) override {
    std::lock_guard lock(mutex);
    succeeded.push_back(cache);
  }
  std::mutex mutex;
  std::vector<std::string> failed, succeeded;
};

bool log_has(const core::CapturingLogSink& sink, std::string_view needle) {
  for (const auto& r : sink.records()) {
    if (r.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

// From an empty cache to a complete directory through the authorities'
// DirPorts, then a later attempt that asks for a diff and applies it.
TEST(LivePrivateNetwork, BootstrapsFromEmptyCacheAndLaterAppliesARealDiff) {
  ASSERT_FALSE(network_dir().empty());
  auto sink = std::make_shared<core::CapturingLogSink>();
  core::process_logger().configure(*core::LogFilter::parse("info"), {sink});
  auto tmp = fs::temp_directory_path() / ("vorn-live-boot-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  DirMgrConfig config;
  config.cache_dir = tmp / "cache";
  for (int n = 1; n <= 3; ++n) {
    auto cert = netdoc::UncheckedAuthCert::parse(read_file(
        (network_dir() / ("auth" + std::to_string(n)) / "keys" / "authority_certificate").string()));
    ASSERT_TRUE(cert);
    config.authorities.identities.push_back(cert.value().key_ids().id_fingerprint);
  }
  std::vector<std::string> caches;
  for (const char* node : {"auth1", "auth2", "auth3"}) caches.push_back("127.0.0.1:" + std::to_string(dir_port(node)));

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto runtime = std::make_shared<DirRuntime>();
  runtime->dir_client = std::make_shared<DirPortClient>(caches, runtime->clock, std::chrono::seconds(30));
  runtime->spawn = [&io](std::string_view, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    return true;
  };
  auto store = open_dir_store(config, false);
  ASSERT_TRUE(store);
  auto circmgr = std::make_shared<CountingCircMgr>();
  auto mgr = DirMgr::from_config(config, runtime, store.value(), circmgr).value();
  std::promise<DirResult<void>> done;
  boost::asio::co_spawn(io, mgr->bootstrap(), [&](std::exception_ptr, DirResult<void> r) { done.set_value(r); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(180s), std::future_status::ready);
  auto result = fut.get();
  ASSERT_TRUE(result) << result.error().report();
  auto dir = mgr->netdir(Timeliness::Timely);
  ASSERT_TRUE(dir);
  const SystemTime first_valid_after = dir.value()->lifetime().valid_after();
  for (int i = 0; i < 120 && !log_has(*sink, "Directory is complete."); ++i) std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(log_has(*sink, "Directory is complete."));
  {
    std::lock_guard lock(circmgr->mutex);
    EXPECT_GE(circmgr->succeeded.size(), 3u);
  }
  // The consensus lives for a few voting intervals: the next attempt names
  // ours as the diff base and rebuilds the new one from the answer.
  for (int i = 0; i < 240 && !log_has(*sink, "Applying a consensus diff"); ++i) std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(log_has(*sink, "Applying a consensus diff"));
  for (int i = 0; i < 120; ++i) {
    auto now_dir = mgr->netdir(Timeliness::Unchecked);
    if (now_dir && now_dir.value()->lifetime().valid_after() > first_valid_after) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GT(mgr->netdir(Timeliness::Unchecked).value()->lifetime().valid_after(), first_valid_after);
  mgr.reset();
  work.reset();
  io.stop();
  runner.join();
  core::process_logger().configure(*core::LogFilter::parse("warn"), {core::make_stderr_log_sink()});
  fs::remove_all(tmp);
}

} // namespace
} // namespace vorn::tor_directory::test
