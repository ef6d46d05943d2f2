// The private call forwarder on its real path without Tor: a frame written
// into one socket pair (the caller's loopback ICE) crosses the caller's
// forwarder, our raw-key TLS 1.3 over loopback TCP (the stand-in for the
// onion stream) and the receiver's forwarder, and is read from the other
// socket pair (the receiver's loopback ICE).
//
// - one_frame: a 1.2 KB frame one way, waited for before the next (latency);
// - bulk: 1.2 KB frames back to back (throughput; DTLS-typed so none is
//   dropped);
// - handshake: TLS 1.3 with both raw keys pinned, then the 25/32/32/32 keyed
//   handshake, on loopback TCP.
// Goals: at most 50 us added per frame, at least 200 Mbit/s, so that Tor
// stays the limit.

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "peerweave/calls/forwarder/forwarder.h"
#include "peerweave/calls/private_transport/caller.h"
#include "peerweave/calls/private_transport/stream_key.h"
#include "peerweave/tor/tls.h"
#include "peerweave/tor/tor_layer.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using namespace vorn::peerweave;
using asio::ip::tcp;
using Local = asio::local::stream_protocol;

// Payload bytes only; the two length bytes in front of it come on top, so one frame is 1202 bytes
// on the wire.
constexpr std::size_t kFramePayload = 1200;

// Needs sodium_init() to have succeeded, which main checks before any benchmark runs.
SecretSeed random_seed() {
  SecretSeed seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

// Each config is built from one side's seed and the other side's public key, so the two ends
// accept each other. Members initialise in declaration order, so both seeds must stay above the
// configs that read them.
struct Keys {
  SecretSeed a = random_seed();
  SecretSeed b = random_seed();
  TlsConfigPtr client = client_tls_config(a, ed25519_public_key(b)).value();
  TlsConfigPtr server = server_tls_config(b, DeviceKeySet{ed25519_public_key(a)}).value();
};

// Two TLS ends over loopback TCP.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> tls_pair(asio::io_context& io, const Keys& keys) {
  // Port 0 lets the system pick a free port, which the client reads back through local_endpoint().
  // The acceptor is already listening here, so the connect may run before the accept.
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  // Both ends have to progress together, since each handshake waits for the other's messages. This
  // function blocks on the futures, so another thread must already be running io; called from that
  // thread it would deadlock. The get() calls also keep acceptor alive while the coroutines borrow
  // it.
  auto server = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::unique_ptr<ByteStream>> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto tls = co_await TlsStream::handshake(keys.server, std::make_unique<AsioByteStream<tcp::socket>>(std::move(socket)));
        co_return std::unique_ptr<ByteStream>(std::move(tls).value());
      },
      asio::use_future);
  auto client = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::unique_ptr<ByteStream>> {
        tcp::socket socket(io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto tls = co_await TlsStream::handshake(keys.client, std::make_unique<AsioByteStream<tcp::socket>>(std::move(socket)));
        co_return std::unique_ptr<ByteStream>(std::move(tls).value());
      },
      asio::use_future);
  return {client.get(), server.get()};
}

class Chain {
 public:
  Chain() {
    // Started before tls_pair, which waits for work done on this thread. The work guard keeps
    // run() from returning while nothing is queued yet.
    thread_ = std::thread([this] { io_.run(); });
    auto [client, server] = tls_pair(io_, keys_);
    // In each pair, end 0 goes to a forwarder and end 1 stays here as a plain blocking descriptor
    // for the benchmark loop.
    int caller_pair[2];
    int receiver_pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, caller_pair);
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, receiver_pair);
    caller_ice_ = caller_pair[1];
    receiver_ice_ = receiver_pair[1];
    start(std::move(client), caller_pair[0]);
    start(std::move(server), receiver_pair[0]);
  }
  // The order matters: the stop signal lets both forwarders finish, dropping the guard lets run()
  // return once they have, and only then can the join complete.
  ~Chain() {
    stop_.send(true);
    work_.reset();
    thread_.join();
    ::close(caller_ice_);
    ::close(receiver_ice_);
  }

  int caller_ice() const { return caller_ice_; }
  int receiver_ice() const { return receiver_ice_; }

 private:
  void start(std::unique_ptr<ByteStream> call, int loop_fd) {
    // The socket adopts loop_fd and closes it, so the destructor closes just the two ends the
    // benchmark kept.
    auto loop = std::make_unique<AsioByteStream<Local::socket>>(Local::socket(io_, Local(), loop_fd));
    asio::co_spawn(io_, forward_private_call_stream(std::move(call), std::move(loop), clock_,
                                                    until_closed(stop_.subscribe())),
                   asio::detached);
  }

  // Declared first so that it is destroyed last, after the members that refer to it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread thread_;
  Keys keys_;
  core::SteadyClock clock_;
  core::WatchSender<bool> stop_{false};
  int caller_ice_ = -1;
  int receiver_ice_ = -1;
};

// A big-endian 16-bit length, then the payload: 1200 is 0x04B0, so the frame starts 04 B0. `first`
// is the first payload byte, which tells the packet kinds apart: 0x80 falls in the RTP range, 0x16
// in the DTLS range.
std::vector<std::uint8_t> frame(std::uint8_t first) {
  std::vector<std::uint8_t> bytes(kFramePayload + 2, 0x42);
  bytes[0] = static_cast<std::uint8_t>(kFramePayload >> 8);
  bytes[1] = static_cast<std::uint8_t>(kFramePayload);
  bytes[2] = first;
  return bytes;
}

// A stream socket keeps no frame boundaries, so this counts bytes until `count` have arrived. It
// blocks while none are there, and returns false on end of stream or an error.
bool read_exactly(int fd, std::size_t count) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (count > 0) {
    const auto n = ::recv(fd, buffer.data(), std::min(buffer.size(), count), 0);
    if (n <= 0) return false;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

void one_frame(benchmark::State& state) {
  // Built outside the timed loop, so connecting and the TLS handshake don't count towards the
  // frame time.
  Chain chain;
  const auto media = frame(0x80);
  for (auto _ : state) {
    ::send(chain.caller_ice(), media.data(), media.size(), MSG_NOSIGNAL);
    if (!read_exactly(chain.receiver_ice(), media.size())) state.SkipWithError("frame lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * media.size()));
}
// Real time, because the forwarding runs on the chain's own thread while this one sleeps in recv.
BENCHMARK(one_frame)->UseRealTime()->Unit(benchmark::kMicrosecond);

void bulk(benchmark::State& state) {
  Chain chain;
  constexpr int kBurst = 2000;
  std::vector<std::uint8_t> burst;
  const auto control = frame(0x16);
  for (int i = 0; i < kBurst; ++i) burst.insert(burst.end(), control.begin(), control.end());
  for (auto _ : state) {
    // A burst is 2000 × 1202 = 2,404,000 bytes, more than socket buffers usually hold. A blocking
    // send on the reading thread could wait forever for a reader that never starts.
    std::thread writer([&] { ::send(chain.caller_ice(), burst.data(), burst.size(), MSG_NOSIGNAL); });
    if (!read_exactly(chain.receiver_ice(), burst.size())) state.SkipWithError("frames lost");
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst.size()));
  // One iteration adds 19.232 Mbit; kIsRate divides the sum by the elapsed time, so 10 ms per
  // burst would show about 1923.
  state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(state.iterations() * burst.size() * 8) / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(bulk)->UseRealTime()->Unit(benchmark::kMillisecond);

void handshake(benchmark::State& state) {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread runner([&] { io.run(); });
  Keys keys;
  std::array<std::uint8_t, 16> call_id{};
  std::array<std::uint8_t, 32> session_key{};
  // Derived once, outside the timing, and used by both ends, whose proofs must come from the same
  // key.
  const auto record = derive_private_stream_key(call_id, ed25519_public_key(keys.b), 0, session_key);
  for (auto _ : state) {
    auto [client, server] = tls_pair(io, keys);
    // The receiver's half written out by hand, in the order the caller expects: read the salt,
    // send a fresh challenge, read the caller's proof, answer with its own.
    auto receiver = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          PrivateCallSalt salt{};
          (void)co_await read_exact(*server, salt);
          PrivateStreamChallenge challenge{};
          randombytes_buf(challenge.data(), challenge.size());
          (void)co_await send_all_and_flush(*server, challenge);
          PrivateStreamProof proof{};
          (void)co_await read_exact(*server, proof);
          (void)co_await send_all_and_flush(*server,
                                            private_stream_proof(record, PrivateStreamLabel::receiver, challenge));
        },
        asio::use_future);
    auto caller = asio::co_spawn(
        io, [&]() -> asio::awaitable<bool> { co_return (co_await run_caller_handshake(*client, record)).has_value(); },
        asio::use_future);
    if (!caller.get()) state.SkipWithError("handshake failed");
    // The receiver borrows *server, so it must have finished before the streams are destroyed
    // below.
    receiver.get();
    // The streams are destroyed on the thread that runs their I/O, and get() waits for that
    // because the lambda refers to this iteration's locals.
    asio::post(io, asio::use_future([&] {
                 client.reset();
                 server.reset();
               }))
        .get();
  }
  // Without this, run() would never return and the join would hang.
  work.reset();
  runner.join();
}
BENCHMARK(handshake)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  // Returns 1 when already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
