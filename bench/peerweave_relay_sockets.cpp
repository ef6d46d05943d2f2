// Mailbox relay socket throughput against the local wss relay of the relay
// tests (Node ws behind a test CA, on loopback): one socket opens, asks the
// relay for 128 texts of 60,000 bytes (7.68 MB, inside the 8 MiB a mailbox
// socket may receive per window) and turns each into the "message" record
// the page receives; timed from the open to the last record, handshake
// included. Beside it, a plain Node `ws` client asks the same relay for the
// same flood (timed from its connect to the last message).
//
// Reported, not a goal. Needs the relay tests' Node modules installed
// (ctest -R peerweave_relays_node_setup).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/ssl/context.hpp>

#include "child_process.h"
#include "peerweave/mailbox_relay/mailbox_relay.h"
#include "peerweave/relay_frames/socket_registry.h"
#include "temp_dir.h"
#include "tls_nginx.h"
#include "vorn/core/clock.h"
#include "vorn/core/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace pw = vorn::peerweave;

constexpr int kTexts = 128;
constexpr int kTextBytes = 60000;

class CountingChannel final : public vorn::EventChannel {
 public:
  std::uint64_t id() const override { return 1; }
  bool send(std::string_view message) override {
    std::lock_guard lock(mutex_);
    if (message.rfind(R"({"type":"message")", 0) == 0) ++messages_;
    if (message == R"({"type":"close"})") closed_ = true;
    changed_.notify_all();
    return true;
  }
  // Whether `count` messages arrived before the socket closed or 60 s passed.
  bool wait_messages(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return messages_ >= count || closed_; }) && messages_ >= count;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int messages_ = 0;
  bool closed_ = false;
};

struct Relay {
  vorn::testing::TempDir dir;
  std::string node_dir;
  std::uint16_t port = 0;
  pid_t pid = -1;
  std::shared_ptr<pw::RelayPool> pool;
  std::string url;

  bool start() {
    node_dir = VORN_RELAY_NODE_DIR;
    if (!vorn::testing::make_test_ca(dir.path(), "vorn relay bench CA")) return false;
    port = vorn::testing::free_loopback_port();
    pid = vorn::testing::spawn_process({"node", node_dir + "/relay.mjs", std::to_string(port),
                                        (dir.path() / "server.pem").string(), (dir.path() / "server.key").string(),
                                        "/dev/null"});
    if (pid <= 0 || !vorn::testing::eventually([&] { return vorn::testing::loopback_port_answers(port); }, 20s)) {
      return false;
    }
    auto config = pw::built_in_relay_pool_config();
    config.hosts[0] = "127.0.0.1:" + std::to_string(port);
    pool = std::make_shared<pw::RelayPool>(config);
    url = pool->entry_url(0);
    return true;
  }
  ~Relay() { vorn::testing::stop_process(pid); }
};

Relay* relay() {
  static Relay* instance = [] {
    auto* r = new Relay();
    if (!r->start()) {
      delete r;
      return static_cast<Relay*>(nullptr);
    }
    return r;
  }();
  return instance;
}

void BM_MailboxSocketInbound(benchmark::State& state) {
  auto& r = *relay();
  vorn::core::Runtime runtime{vorn::core::RuntimeConfig{2}};
  vorn::core::SteadyClock clock;
  pw::OnionTwinRests rests;
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  tls->load_verify_file((r.dir.path() / "ca.pem").string());
  pw::RelaySocketDeps deps;
  deps.runtime = &runtime;
  deps.pool = r.pool;
  deps.tls = pw::RelayTrust::ready(tls);
  deps.clock = &clock;
  deps.rests = &rests;
  const std::string flood = R"(["CLOSE","flood-)" + std::to_string(kTexts) + "-" + std::to_string(kTextBytes) + R"("])";
  unsigned n = 0;
  for (auto _ : state) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++n);
    auto channel = std::make_shared<CountingChannel>();
    const auto started = std::chrono::steady_clock::now();
    auto opened = pw::peerweave_mailbox_relay_open(
        deps, pw::MailboxRelayOpenArgs{"main", id, r.url, channel, std::nullopt, std::nullopt, std::nullopt});
    if (!opened || !vorn::testing::eventually([&] { return pw::mailbox_relay_registry().try_queue(id, flood); }, 20s) ||
        !channel->wait_messages(kTexts)) {
      state.SkipWithError("the flood did not arrive");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    (void)pw::peerweave_mailbox_relay_close("main", id);
  }
  state.SetBytesProcessed(state.iterations() * kTexts * kTextBytes);
}
BENCHMARK(BM_MailboxSocketInbound)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_NodeWsClient(benchmark::State& state) {
  auto& r = *relay();
  const std::string command = "NODE_PATH='" + r.node_dir + "/node_modules' node '" VORN_RELAY_BENCH_PEER "' '" +
                              r.url + "' '" + (r.dir.path() / "ca.pem").string() + "' " + std::to_string(kTexts) +
                              " " + std::to_string(kTextBytes);
  for (auto _ : state) {
    const auto output = vorn::testing::run_output(command);
    const double ms = std::atof(output.c_str());
    if (ms <= 0) {
      state.SkipWithError("the Node client failed");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  state.SetBytesProcessed(state.iterations() * kTexts * kTextBytes);
}
BENCHMARK(BM_NodeWsClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
  if (relay() == nullptr) {
    std::fprintf(stderr, "the local relay did not start (are the relay tests' Node modules installed?)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  delete relay();  // stops the relay, which holds our standard output too
  return 0;
}
