// The onion socket pump's inbound path over loopback TCP without Tor: our TLS
// on both ends, full 262,220-byte packets framed, read by tor_socket_pump and
// turned into "packet" events (the JSON text the page receives). Reported in
// packet bytes per second; one thread does both ends. The clock is advanced a
// second per packet so that the 2 MiB-per-second window of a real socket does
// not end the transfer.
//
// Beside it, the same number of bytes through gnutls-cli to gnutls-serv
// (gnutls-bin) on the same loopback, TLS 1.3 with raw Ed25519 keys on both
// ends as ours: the tools' own bulk path, handshake included. gnutls-serv
// echoes, so every byte also comes back; the client's output is discarded.

#include <sodium.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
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

constexpr const char* kToolPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

std::uint16_t free_loopback_port() {
  asio::io_context context;
  Tcp::acceptor acceptor(context, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

bool listening(std::uint16_t port) {
  asio::io_context context;
  Tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  return !error;
}

void BM_GnutlsToolsBulk(benchmark::State& state) {
  namespace fs = std::filesystem;
  char dir_template[] = "/tmp/vorn-gnutls-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path dir(dir_template);
  for (const char* who : {"server", "client"}) {
    const std::string key = (dir / (std::string(who) + ".key")).string();
    const std::string pub = (dir / (std::string(who) + ".pub")).string();
    const std::string make = "certtool --generate-privkey --key-type=ed25519 --outfile " + key +
                             " >/dev/null 2>&1 && certtool --load-privkey " + key + " --pubkey-info --outfile " +
                             pub + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      state.SkipWithError("certtool (gnutls-bin) is missing");
      fs::remove_all(dir);
      return;
    }
  }
  // Lines, since gnutls-serv echoes line by line; each fills a TLS record, so
  // the tools' per-line work does not swamp the transfer.
  const std::size_t total = std::size_t{kPacketsPerRound} * kOnionSocketMaxPacket;
  {
    std::ofstream payload(dir / "payload", std::ios::binary);
    const std::string line = std::string(16'383, 'p') + "\n";
    for (std::size_t written = 0; written < total; written += line.size()) payload << line;
  }
  const auto port = free_loopback_port();
  const pid_t server = ::fork();
  if (server == 0) {
    const std::string key = (dir / "server.key").string(), pub = (dir / "server.pub").string();
    const std::string port_text = std::to_string(port);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execlp("gnutls-serv", "gnutls-serv", "--echo", "--rawpkkeyfile", key.c_str(), "--rawpkfile", pub.c_str(),
             "--require-client-cert", "--priority", kToolPriority, "-p", port_text.c_str(), nullptr);
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = listening(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const std::string client = "gnutls-cli --rawpkkeyfile " + (dir / "client.key").string() + " --rawpkfile " +
                             (dir / "client.pub").string() + " --insecure --priority " + kToolPriority + " -p " +
                             std::to_string(port) + " 127.0.0.1 < " + (dir / "payload").string() +
                             " >/dev/null 2>&1";
  for (auto _ : state) {
    if (!up) {
      state.SkipWithError("gnutls-serv did not listen");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(client.c_str());
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) {
      state.SkipWithError("gnutls-cli failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(total));
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);
}
BENCHMARK(BM_GnutlsToolsBulk)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
