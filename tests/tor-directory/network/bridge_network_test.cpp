// Bridge descriptors from a real bridge: a tor relay of the running private
// network set up as a bridge (BridgeRelay 1, publishing nothing), which has
// no directory port and serves its own descriptor only on a BEGIN_DIR stream.
// Our one-hop circuit fetches it; the manager validates it against the bridge
// line, caches it and reuses the cache once the bridge is gone; a wrong
// fingerprint and a stopped bridge fail with the texts of those refusals.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "child_process.h"
#include "support.h"
#include "vorn/tor_directory/bridge_circuit.h"
#include "vorn/tor_directory/bridgedesc.h"
#include "vorn/core/base64.h"
#include "vorn/tor_directory/hex.h"

namespace vorn::tor_directory::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path network_dir() {
  const char* dir = std::getenv("VORN_TOR_NETWORK_DIR");
  return dir ? fs::path(dir) : fs::path();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int free_port() {
  const auto out = vorn::testing::run_output(
      "/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'");
  return std::atoi(out.c_str());
}

// One tor bridge on loopback with the private network's authorities.
class RealBridge {
 public:
  explicit RealBridge(const fs::path& dir) : dir_(dir), port_(free_port()) {
    fs::create_directories(dir_ / "data");
    ::chmod((dir_ / "data").c_str(), 0700);
    std::ofstream(dir_ / "empty").close();
    std::ofstream torrc(dir_ / "torrc");
    torrc << read_text(network_dir() / "client-torrc") << "\nDataDirectory " << (dir_ / "data").string()
          << "\nPidFile " << (dir_ / "pid").string() << "\nRunAsDaemon 1\nLog notice file "
          << (dir_ / "notice.log").string() << "\nNickname vornbridge\nContactInfo vorn-test\nAddress 127.0.0.1"
          << "\nSocksPort 0\nORPort 127.0.0.1:" << port_ << "\nBridgeRelay 1\nPublishServerDescriptor 0"
          << "\nAssumeReachable 1\nExitPolicy reject *:*\nShutdownWaitLength 0\n";
  }
  ~RealBridge() { stop(); }

  bool start() {
    const auto status = std::system(("/usr/bin/tor -f " + (dir_ / "torrc").string() + " --defaults-torrc " +
                                     (dir_ / "empty").string() + " >/dev/null")
                                        .c_str());
    if (status != 0) return false;
    // tor writes its two fingerprint files one after the other, each by rename;
    // the key is read from both, so wait for the second too.
    return vorn::testing::eventually(
        [&] {
          return fs::exists(dir_ / "data" / "fingerprint") && fs::exists(dir_ / "data" / "fingerprint-ed25519") &&
                 fs::exists(dir_ / "pid");
        },
        60s);
  }
  void stop() {
    if (!fs::exists(dir_ / "pid")) return;
    // tor now and then deadlocks freeing its workers on the way out; a bridge
    // left behind would outlive the test and keep its port. It daemonised
    // itself, so it is known by its pid file and its own torrc.
    vorn::testing::stop_foreign_process(std::atoi(read_text(dir_ / "pid").c_str()), (dir_ / "torrc").string(), 3s);
    fs::remove(dir_ / "pid");
  }

  // "Bridge 127.0.0.1:port FINGERPRINT ed25519=KEY".
  [[nodiscard]] BridgeKey key() const {
    auto bridge = std::make_shared<BridgeConfig>();
    bridge->addresses = {"127.0.0.1:" + std::to_string(port_)};
    std::istringstream line(read_text(dir_ / "data" / "fingerprint"));
    std::string nickname, hex;
    line >> nickname >> hex;
    if (auto bytes = hex_decode_array<20>(hex)) bridge->rsa_identity = bytes.value();
    std::istringstream ed_line(read_text(dir_ / "data" / "fingerprint-ed25519"));
    std::string ed;
    ed_line >> nickname >> ed;
    while (ed.size() % 4 != 0) ed.push_back('=');
    if (auto bytes = core::base64_decode(ed); bytes && bytes->size() == 32) {
      netdoc::Ed25519Key key{};
      std::copy(bytes->begin(), bytes->end(), key.begin());
      bridge->ed25519_identity = key;
    }
    return bridge;
  }
  [[nodiscard]] std::string log() const { return read_text(dir_ / "notice.log"); }

 private:
  fs::path dir_;
  int port_;
};

// The bridge manager needs a circuit manager; nothing here asks it anything.
class NoCircMgr final : public CircMgr {
 public:
  bool netdir_is_sufficient(const netdoc::NetDir&) const override { return true; }
};

class RealBridgeTest : public CacheDirTest {
 protected:
  void SetUp() override {
    CacheDirTest::SetUp();
    if (network_dir().empty()) GTEST_SKIP() << "VORN_TOR_NETWORK_DIR is not set";
    store = std::make_shared<LockedStore>();
    store->store = open_store();
    runtime = std::make_shared<DirRuntime>();
    runtime->spawn = [this](std::string_view, asio::awaitable<void> task) {
      asio::co_spawn(io, std::move(task), asio::detached);
      return true;
    };
    source = std::make_shared<OrPortBridgeDescSource>(runtime->clock, 30s);
    thread = std::thread([this] { io.run(); });
    bridge = std::make_unique<RealBridge>(root_ / "bridge");
  }
  void TearDown() override {
    if (bridge) bridge->stop();
    work.reset();
    if (thread.joinable()) thread.join();
    CacheDirTest::TearDown();
  }

  // The source's answer for `key`, on the loop's thread.
  core::Expected<std::string, BridgeDescError> ask(const BridgeKey& key) {
    auto task = [](std::shared_ptr<OrPortBridgeDescSource> source,
                   BridgeKey key) -> asio::awaitable<std::optional<core::Expected<std::string, BridgeDescError>>> {
      co_return co_await source->own_descriptor(*key);
    };
    return *asio::co_spawn(io, task(source, key), asio::use_future).get();
  }

  // The manager's outcome for `key` once it has one.
  // Waits until the bridge serves its descriptor (a moment after it starts: 404 before).
  std::optional<std::string> serving(const BridgeKey& key) {
    std::optional<core::Expected<std::string, BridgeDescError>> text;
    const bool served = vorn::testing::eventually(
        [&] {
          text = ask(key);
          return text->has_value();
        },
        60s);
    if (!served) {
      ADD_FAILURE() << text->error().text() << ": " << text->error().detail << "\n" << bridge->log();
      return std::nullopt;
    }
    return text->value();
  }

  std::optional<BridgeOutcome> outcome_of(BridgeDescMgr& mgr, const BridgeKey& key, std::chrono::seconds limit) {
    std::optional<BridgeOutcome> found;
    vorn::testing::eventually(
        [&] {
          auto list = mgr.descriptors();
          auto it = list->find(key);
          if (it == list->end()) return false;
          found = it->second;
          return true;
        },
        limit);
    return found;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  SharedStore store;
  std::shared_ptr<DirRuntime> runtime;
  std::shared_ptr<OrPortBridgeDescSource> source;
  std::unique_ptr<RealBridge> bridge;
};

TEST_F(RealBridgeTest, TheBridgesOwnDescriptorIsFetchedValidatedCachedAndReused) {
  ASSERT_TRUE(bridge->start()) << bridge->log();
  const auto key = bridge->key();
  ASSERT_TRUE(key->ed25519_identity) << "the bridge wrote no Ed25519 fingerprint";

  const auto text = serving(key);
  ASSERT_TRUE(text);
  auto valid = validate_bridge_descriptor({}, *key, *text, std::chrono::system_clock::now());
  ASSERT_TRUE(valid) << valid.error().text() << ": " << valid.error().detail;
  EXPECT_EQ(valid.value().first->nickname, "vornbridge");
  EXPECT_EQ(valid.value().first->rsa_identity, key->rsa_identity);

  // Through the manager: fetched, validated against the bridge line, cached.
  auto mgr = BridgeDescMgr::create({}, runtime, store, std::make_shared<NoCircMgr>(), source, true);
  ASSERT_TRUE(mgr);
  mgr.value().configure_bridges({key});
  auto outcome = outcome_of(mgr.value(), key, 60s);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<BridgeDesc>(*outcome)) << std::get<BridgeDescError>(*outcome).detail;
  RawDb db(db_path());
  EXPECT_EQ(db.count("BridgeDescs"), 1);

  // The bridge gone, a new manager on the same cache still has the descriptor.
  bridge->stop();
  auto again = BridgeDescMgr::create({}, runtime, store, std::make_shared<NoCircMgr>(), source, true);
  ASSERT_TRUE(again);
  again.value().configure_bridges({key});
  auto cached = outcome_of(again.value(), key, 30s);
  ASSERT_TRUE(cached);
  ASSERT_TRUE(std::holds_alternative<BridgeDesc>(*cached)) << std::get<BridgeDescError>(*cached).detail;
  EXPECT_EQ(std::get<BridgeDesc>(*cached)->rsa_identity, key->rsa_identity);

  // Asked again, the stopped bridge refuses the connection: no circuit.
  auto refused = ask(key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BridgeDescError::Kind::NoCircuit);
  EXPECT_EQ(refused.error().text(), "Failed to establish circuit");
  EXPECT_EQ(refused.error().retry_rule().kind, RetryRule::Kind::Backoff);
}

TEST_F(RealBridgeTest, ABridgeLineWithAnotherFingerprintGetsNoDescriptor) {
  ASSERT_TRUE(bridge->start()) << bridge->log();
  ASSERT_TRUE(serving(bridge->key()));
  // Another RSA fingerprint, and the right one with another Ed25519 key.
  auto wrong_rsa = std::make_shared<BridgeConfig>(*bridge->key());
  wrong_rsa->rsa_identity[0] ^= 0xff;
  auto wrong_ed = std::make_shared<BridgeConfig>(*bridge->key());
  ASSERT_TRUE(wrong_ed->ed25519_identity);
  (*wrong_ed->ed25519_identity)[0] ^= 0xff;
  auto mgr = BridgeDescMgr::create({}, runtime, store, std::make_shared<NoCircMgr>(), source, true);
  ASSERT_TRUE(mgr);
  mgr.value().configure_bridges({wrong_rsa, wrong_ed});
  for (const auto& wrong : {BridgeKey(wrong_rsa), BridgeKey(wrong_ed)}) {
    auto outcome = outcome_of(mgr.value(), wrong, 60s);
    ASSERT_TRUE(outcome) << wrong->line();
    ASSERT_TRUE(std::holds_alternative<BridgeDescError>(*outcome)) << wrong->line();
    const auto& error = std::get<BridgeDescError>(*outcome);
    EXPECT_EQ(error.kind, BridgeDescError::Kind::BadSignature);
    EXPECT_EQ(error.text(), "Signature check failed");
    EXPECT_EQ(error.detail, "descriptor identity is not the bridge's");
    EXPECT_EQ(error.retry_rule().kind, RetryRule::Kind::Never);
  }
  RawDb db(db_path());
  EXPECT_EQ(db.count("BridgeDescs"), 0);
}

} // namespace
} // namespace vorn::tor_directory::test
