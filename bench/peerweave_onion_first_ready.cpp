// Time to the first "ready" of an onion socket on the private Tor network:
// two accounts, each with its own tor daemon, list each other; reported are
// the time until both onion services are up (tor bootstrap and launch) and
// the time from the first open until a socket is ready (descriptor
// publication and fetch, rendezvous, TLS), repeating opens as the page would.
//
// Needs the network of the tests:
//   tests/support/tor-private-network.sh start /tmp/tor-net
//   VORN_TOR_NETWORK_DIR=/tmp/tor-net bench_peerweave_onion_first_ready
//   tests/support/tor-private-network.sh stop /tmp/tor-net

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <benchmark/benchmark.h>

#include "two_hosts.h"
#include "vorn/tor_client/tor_process_client.h"

namespace {

using namespace vorn;
using namespace vorn::peerweave;
using namespace vorn::peerweave::testing;
using Clock = std::chrono::steady_clock;

std::vector<std::string> network_lines() {
  const char* dir = std::getenv("VORN_TOR_NETWORK_DIR");
  if (dir == nullptr) return {};
  std::istringstream in(vorn::testing::read_all(std::filesystem::path(dir) / "client-torrc"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_OnionFirstReady(benchmark::State& state) {
  const auto lines = network_lines();
  if (lines.empty()) {
    state.SkipWithError("the private Tor network is not running (set VORN_TOR_NETWORK_DIR)");
    return;
  }
  for (auto _ : state) {
    asio::io_context io;
    core::SteadyClock clock;
    Host a, b;
    a.account = "0f8fad5b-d9cb-469f-a165-70867728950e";
    b.account = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    for (Host* host : {&a, &b}) {
      TorLayerDeps deps;
      deps.executor = io.get_executor();
      deps.clock = &clock;
      deps.app_data_dir = [host]() -> core::DirResult { return host->data.path(); };
      deps.make_client = [&io, &clock, &lines](tor_client::TorrcOptions torrc) {
        tor_client::TorLaunchOptions options;
        options.torrc = std::move(torrc);
        options.torrc.owning_process = ::getpid();
        options.torrc.extra_lines = lines;
        return tor_client::launch_tor_client(io.get_executor(), clock, std::move(options));
      };
      deps.snowflake_program = [] { return std::optional<std::filesystem::path>(); };
      deps.stop_onion_holder = [host] { host->holder_slot->stop_onion_holder(); };
      deps.close_relay_sockets = [] {};
      host->layer = std::make_unique<TorLayer>(std::move(deps));
    }
    const auto configure = [&io](Host& host, const Host& peer) {
      return configure_host(io, host, nlohmann::json::array({peer.as_friend()})).has_value();
    };

    const auto start = Clock::now();
    if (!configure(b, a) || !configure(a, b)) {
      state.SkipWithError("configure failed");
      break;
    }
    const bool up = settle(io, [&] {
      return a.runtime()->ready_service_count() == 1 && b.runtime()->ready_service_count() == 1;
    }, std::chrono::seconds(300));
    const auto services_up = Clock::now();
    if (!up) {
      state.SkipWithError("the onion services did not come up within 300 s");
      break;
    }
    auto channel = std::make_shared<RecordingChannel>(5);
    for (unsigned n = 1; Clock::now() - services_up < std::chrono::seconds(300) && channel->count("ready") == 0; ++n) {
      const auto closed = channel->count("close");
      if (!peerweave_tor_open(*a.layer, "main", a.account, socket_id(n), b.address, to_lower_hex(b.device_key),
                              channel, std::nullopt))
        break;
      settle(io, [&] { return channel->count("ready") == 1 || channel->count("close") > closed; },
             std::chrono::seconds(60));
    }
    const auto ready = Clock::now();
    if (channel->count("ready") == 0) {
      state.SkipWithError("no socket became ready within 300 s");
      break;
    }
    state.SetIterationTime(seconds(ready - start));
    state.counters["services_up_s"] = seconds(services_up - start);
    state.counters["open_to_ready_s"] = seconds(ready - services_up);
    state.counters["opens"] = static_cast<double>(channel->count("close") + 1);
    for (Host* host : {&a, &b}) host->layer->reset_tor_layer();
    run_for(io, std::chrono::milliseconds(500));
  }
}
BENCHMARK(BM_OnionFirstReady)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
