// The onion socket pump's inbound path over loopback TCP without Tor: our TLS
// on both ends, full 262,220-byte packets framed, read by tor_socket_pump and
// turned into "packet" events (the JSON text the page receives). Reported in
// packet bytes per second; one thread does both ends. The clock is advanced a
// second per packet so that the 2 MiB-per-second window of a real socket does
// not end the transfer.

#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/command_call.h"
#include "peerweave/tor/packet_frame.h"
#include "peerweave/tor/socket_tasks.h"
#include "peerweave/tor/tls.h"
#include "vorn/core/clock.h"

namespace {

namespace asio = boost::asio;
using namespace vorn::peerweave;
using Tcp = asio::ip::tcp;

constexpr int kPacketsPerRound = 64;

class CountingChannel final : public vorn::EventChannel {
 public:
  explicit CountingChannel(vorn::core::ManualClock& clock) : clock_(clock) {}
  [[nodiscard]] std::uint64_t id() const override { return 1; }
  bool send(std::string_view message_json) override {
    bytes += message_json.size();
    ++events;
    clock_.advance(std::chrono::seconds(1));
    return true;
  }
  std::size_t bytes = 0;
  int events = 0;

 private:
  vorn::core::ManualClock& clock_;
};

SecretSeed random_seed() {
  SecretSeed seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

void BM_OnionPumpInbound(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  const SecretSeed ours = random_seed();
  const SecretSeed theirs = random_seed();
  const auto client = *client_tls_config(ours, ed25519_public_key(theirs));
  const auto server = *server_tls_config(theirs, DeviceKeySet{ed25519_public_key(ours)});
  const std::vector<std::uint8_t> packet(kOnionSocketMaxPacket, 0x7e);
  for (auto _ : state) {
    asio::io_context context;
    vorn::core::ManualClock clock;
    auto channel = std::make_shared<CountingChannel>(clock);
    Tcp::acceptor acceptor(context, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Tcp::socket a(context), b(context);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    vorn::core::WatchSender<bool> runtime_closed(false);
    vorn::core::WatchSender<bool> socket_closed(false);
    auto [sender, receiver] = vorn::core::make_bounded_queue<OnionSocketSend>(kOnionSocketQueue);
    bool pumped = false;
    asio::co_spawn(
        context,
        [&, receiver = std::move(receiver)]() mutable -> asio::awaitable<void> {
          auto transport = std::make_unique<AsioByteStream<Tcp::socket>>(std::move(a));
          auto stream = co_await TlsStream::handshake(client, std::move(transport));
          if (!stream) co_return;
          co_await tor_socket_pump(clock, std::move(*stream), ed25519_public_key(theirs), "bench", channel,
                                   std::move(receiver), runtime_closed.subscribe(), socket_closed.subscribe());
          pumped = true;
        },
        asio::detached);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto transport = std::make_unique<AsioByteStream<Tcp::socket>>(std::move(b));
          auto stream = co_await TlsStream::handshake(server, std::move(transport));
          if (!stream) co_return;
          for (int i = 0; i < kPacketsPerRound; ++i) {
            if (!co_await write_packet(**stream, packet)) co_return;
          }
          // Closing ends the pump once everything is read.
        },
        asio::detached);
    context.run();
    if (!pumped || channel->events != kPacketsPerRound + 1) {
      state.SkipWithError("the pump did not deliver every packet");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacketsPerRound *
                          static_cast<std::int64_t>(kOnionSocketMaxPacket));
}
BENCHMARK(BM_OnionPumpInbound)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
