// The friend relay's datagram path: 1,200-byte ChannelData through the TURN
// transport alone, and through one relay loop over loopback with 16 sessions
// (the relay's ceiling: 16 sessions × 8 MiB/s, about 110,000 datagrams per
// second; common TURN servers do about 10^5 per core). And the budget's disk
// work: syncs per GiB charged (goal 1,024). And a credential-less Allocate
// from one source against one from a new /24 each time with the challenge
// tables full (goal: within 3× of the one source's cost).

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "peerweave/friend_relay/friend_relay.h"

namespace fr = vorn::peerweave::friend_relay;
namespace stun = fr::stun;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> channel_data(std::uint16_t channel, std::size_t size) {
  std::vector<std::uint8_t> out(4 + size, 0x5a);
  out[0] = static_cast<std::uint8_t>(channel >> 8);
  out[1] = static_cast<std::uint8_t>(channel);
  out[2] = static_cast<std::uint8_t>(size >> 8);
  out[3] = static_cast<std::uint8_t>(size);
  return out;
}

struct Credentials {
  std::string username;
  std::array<std::uint8_t, 16> key{};
};

// One authenticated request from a blocking client socket; the answer's bytes.
std::vector<std::uint8_t> ask(asio::ip::udp::socket& socket, const fr::Endpoint& relay, std::uint16_t method,
                              const Credentials& c, const std::string& nonce,
                              const std::function<void(stun::Builder&)>& extra) {
  stun::TransactionId tid{};
  tid[0] = static_cast<std::uint8_t>(method);
  tid[1] = static_cast<std::uint8_t>(std::rand());
  stun::Builder b(method, stun::Class::request, tid);
  if (!c.username.empty()) {
    b.add(stun::attr::username, c.username).add(stun::attr::realm, std::string_view("vorn"));
    b.add(stun::attr::nonce, nonce);
  }
  extra(b);
  if (!c.username.empty()) b.add_integrity(c.key);
  const auto bytes = b.take();
  socket.send_to(asio::buffer(bytes), relay);
  std::vector<std::uint8_t> answer(2048);
  answer.resize(socket.receive(asio::buffer(answer)));
  return answer;
}

void BM_TransportChannelData(benchmark::State& state) {
  auto now = fr::TimePoint{} + 1000h;
  const std::uint64_t now_ms = 1'766'000'000'000;
  const fr::Endpoint advertised(asio::ip::make_address("127.0.0.1"), 3478);
  auto transport = fr::RelayTransportState::create(advertised, asio::ip::make_address("127.0.0.1"), now);
  fr::RelaySessions sessions;
  sessions.emplace("s", fr::new_relay_session({}, now_ms + 1'000'000'000, now + 10'000h, advertised, now));
  auto& s = sessions.at("s");
  const fr::Endpoint a(asio::ip::make_address("127.0.0.1"), 40001);
  const fr::Endpoint b(asio::ip::make_address("127.0.0.1"), 40002);
  // Hand-made allocations, permissions and channels of the main lane.
  for (int n = 0; n < 2; ++n) {
    auto& slot = s.slots[n];
    slot.client = n == 0 ? a : b;
    slot.allocation_expiry = now + 10'000h;
    slot.relayed_address = fr::Endpoint(asio::ip::make_address("127.0.0.1"), 50000 + n);
    slot.permission = true;
    slot.channel = 0x4000 + n;
  }
  const auto datagram = channel_data(0x4000, 1200);
  std::int64_t relayed = 0;
  for (auto _ : state) {
    now += 1ms;  // keeps the data bucket ahead of the loop
    auto answer = fr::handle_relay_datagram(transport, sessions, a, datagram, now, now_ms);
    relayed += answer ? 1 : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(relayed);
}
BENCHMARK(BM_TransportChannelData);

// Credential-less Allocates, as a flood sends them, on a clock that stands
// still (so past the first bursts every one is refused, as in a flood).
// `range(0)` 0: all from one source; 1: each from a /24 the tables do not
// hold, with both tables full.
void BM_TransportStrangerAllocate(benchmark::State& state) {
  const auto now = fr::TimePoint{} + 1000h;
  const std::uint64_t now_ms = 1'766'000'000'000;
  const fr::Endpoint advertised(asio::ip::make_address("127.0.0.1"), 3478);
  auto transport = fr::RelayTransportState::create(advertised, asio::ip::make_address("127.0.0.1"), now);
  fr::RelaySessions sessions;
  sessions.emplace("s", fr::new_relay_session({}, now_ms + 1'000'000'000, now + 10'000h, advertised, now));
  stun::Builder b(stun::method::allocate, stun::Class::request, stun::TransactionId{});
  b.add(stun::attr::requested_transport, std::vector<std::uint8_t>{17, 0, 0, 0});
  const auto datagram = b.take();
  const bool spread = state.range(0) == 1;
  const auto source = [](std::uint32_t i) {
    return fr::Endpoint(asio::ip::address_v4((44u << 24) + ((i % (1u << 22)) << 8) + 7), 5000);
  };
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < 2 * fr::kMaxChallengeSources; ++i) {
    (void)fr::handle_relay_datagram(transport, sessions, source(next++), datagram, now, now_ms);
  }
  if (transport.challenge_networks.size() != fr::kMaxChallengeSources) {
    state.SkipWithError("the tables did not fill");
    return;
  }
  const fr::Endpoint one(asio::ip::make_address("198.51.100.7"), 5000);
  std::int64_t answered = 0;
  for (auto _ : state) {
    auto answer = fr::handle_relay_datagram(transport, sessions, spread ? source(next++) : one, datagram, now, now_ms);
    answered += answer ? 1 : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["answered"] = static_cast<double>(answered);
}
BENCHMARK(BM_TransportStrangerAllocate)->Arg(0)->Arg(1);

class LoopbackNetwork final : public fr::RelayNetwork {
 public:
  std::optional<vorn::peerweave::port_mapping::Ipv4> public_address_probe() override {
    return asio::ip::make_address_v4("127.0.0.1");
  }
  std::vector<asio::ip::address_v6> global_ipv6_addresses() override { return {}; }
  asio::awaitable<std::optional<vorn::peerweave::port_mapping::MappedPort>> map_port(
      vorn::peerweave::port_mapping::StillWanted, vorn::peerweave::port_mapping::SocketV4 local) override {
    auto cell = std::make_shared<vorn::peerweave::port_mapping::ExpiryCell>();
    cell->until = std::chrono::steady_clock::now() + 24h;
    co_return vorn::peerweave::port_mapping::MappedPort({asio::ip::make_address_v4("203.0.114.7"), local.port}, cell,
                                                        vorn::core::WatchSender<bool>(false));
  }
};

void BM_LoopChannelData(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("vorn-fr-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "power");
  vorn::core::Runtime runtime(vorn::core::RuntimeConfig{2});
  fr::FriendRelayDeps deps;
  deps.clock = std::make_shared<vorn::core::SteadyClock>();
  deps.unix_ms = fr::now_unix_ms;
  deps.power_supply_root = root / "power";
  deps.app_data_dir = [root]() -> vorn::core::DirResult { return root / "data"; };
  deps.network = std::make_shared<LoopbackNetwork>();
  deps.runtime = &runtime;
  auto relay = fr::FriendRelay::create(std::move(deps));
  const std::string account = "4f1c2d3e-0a1b-4c2d-8e3f-112233445566";
  const fr::RelayDevice a1{"00000000-0000-4000-8000-00000000000a", "a1", std::string(64, '1')};
  const fr::RelayDevice b1{"00000000-0000-4000-8000-00000000000b", "b1", std::string(64, '2')};
  fr::AdmittedDevices admitted;
  admitted[{a1.account, a1.device}].fill(0x11);
  admitted[{b1.account, b1.device}].fill(0x22);
  relay->apply_policy(account, admitted);
  fr::ConfigureRequest request{"main", account, true, fr::kMaxBytesPerDay, {a1, b1}};
  auto configure = [&]() -> asio::awaitable<std::optional<vorn::core::Expected<fr::RelayStatus, std::string>>> {
    co_return co_await relay->configure(request);
  };
  auto status = *asio::co_spawn(runtime.executor(), configure(), asio::use_future).get();
  if (!status || *status != fr::RelayStatus::active) {
    state.SkipWithError("relay did not start");
    return;
  }
  const fr::Endpoint relay_at(asio::ip::make_address("127.0.0.1"), relay->advertised_address()->port());

  asio::io_context io;
  std::vector<asio::ip::udp::socket> senders;
  std::vector<asio::ip::udp::socket> receivers;
  for (int n = 0; n < static_cast<int>(fr::kMaxSessions); ++n) {
    const auto id = std::string(60, 'b') + std::to_string(1000 + n);
    auto sides = relay->open({"main", account, id, {a1, b1}, fr::now_unix_ms() + 110'000});
    if (!sides) {
      state.SkipWithError("open refused");
      return;
    }
    std::array<Credentials, 2> creds;
    for (int p = 0; p < 2; ++p) {
      const auto token = nlohmann::json::parse(sides.value()[p].token);
      creds[p] = {token["username"], stun::long_term_key(std::string(token["username"]), "vorn",
                                                        std::string(token["credential"]))};
    }
    std::array<asio::ip::udp::socket, 2> sockets{asio::ip::udp::socket(io, {asio::ip::make_address("127.0.0.1"), 0}),
                                                 asio::ip::udp::socket(io, {asio::ip::make_address("127.0.0.1"), 0})};
    std::array<fr::Endpoint, 2> relayed;
    std::array<std::string, 2> nonces;
    const auto udp = [](stun::Builder& b) {
      b.add(stun::attr::requested_transport, std::vector<std::uint8_t>{17, 0, 0, 0});
    };
    for (int p = 0; p < 2; ++p) {
      const auto challenge = stun::decode(ask(sockets[p], relay_at, stun::method::allocate, {}, "", udp));
      const auto* nonce = challenge->find(stun::attr::nonce);
      nonces[p].assign(nonce->value.begin(), nonce->value.end());
      const auto bytes = ask(sockets[p], relay_at, stun::method::allocate, creds[p], nonces[p], udp);
      const auto ok = stun::decode(bytes);
      relayed[p] = *stun::decode_xor_address(ok->find(stun::attr::xor_relayed_address)->value, ok->transaction_id);
    }
    // Each side binds channel 0x4000 toward the other's relayed address.
    for (int p = 0; p < 2; ++p) {
      ask(sockets[p], relay_at, stun::method::channel_bind, creds[p], nonces[p], [&](stun::Builder& b) {
        b.add_xor_address(stun::attr::xor_peer_address, relayed[1 - p]);
        b.add_u32(stun::attr::channel_number, 0x40000000u);
      });
    }
    senders.push_back(std::move(sockets[0]));
    receivers.push_back(std::move(sockets[1]));
  }
  for (auto& r : receivers) r.non_blocking(true);

  const auto datagram = channel_data(0x4000, 1200);
  std::vector<std::uint8_t> buffer(2048);
  std::int64_t received = 0;
  for (auto _ : state) {
    // One round: one datagram per session, then drain what arrived.
    for (auto& s : senders) s.send_to(asio::buffer(datagram), relay_at);
    for (auto& r : receivers) {
      boost::system::error_code ec;
      while (r.receive(asio::buffer(buffer), 0, ec) > 0 && !ec) ++received;
    }
  }
  std::this_thread::sleep_for(50ms);
  for (auto& r : receivers) {
    boost::system::error_code ec;
    while (r.receive(asio::buffer(buffer), 0, ec) > 0 && !ec) ++received;
  }
  state.counters["relayed/s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.counters["sent/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * senders.size()), benchmark::Counter::kIsRate);
  relay->stop();
  runtime.shutdown();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LoopChannelData)->UseRealTime()->MinTime(3.0);

void BM_BudgetSyncsPerGiB(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-fr-budget-" + std::to_string(::getpid()));
  std::uint64_t day = 1;
  double records = 0;
  double gib = 0;
  for (auto _ : state) {
    fr::FriendRelayBudget budget(dir);
    for (std::uint64_t charged = 0; charged < (1ull << 30); charged += 2408) {
      if (!budget.charge(day, fr::kMaxBytesPerDay, 2408)) break;
    }
    records += static_cast<double>(std::filesystem::file_size(dir / (std::to_string(day) + ".usage")) / 4);
    gib += 1;
    ++day;
  }
  state.counters["syncs/GiB"] = records / gib;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BudgetSyncsPerGiB)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
