// Full Peerweave TLS handshakes per second, both ends ours over a Unix socket
// pair on one thread: the cost every onion stream pays, since resumption is
// off on both sides.

#include <sodium.h>

#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "peerweave/tor/tls.h"

namespace {

using namespace vorn::peerweave;
using LocalSocket = boost::asio::local::stream_protocol::socket;

SecretSeed random_seed() {
  SecretSeed seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

void BM_PeerweaveHandshake(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  const SecretSeed server_seed = random_seed();
  const SecretSeed client_seed = random_seed();
  const auto server = *server_tls_config(server_seed, DeviceKeySet{ed25519_public_key(client_seed)});
  const auto client = *client_tls_config(client_seed, ed25519_public_key(server_seed));
  for (auto _ : state) {
    boost::asio::io_context context;
    LocalSocket a(context), b(context);
    boost::asio::local::connect_pair(a, b);
    int done = 0;
    const auto side = [&](TlsConfigPtr config, LocalSocket socket) {
      return [&done, config, socket = std::make_shared<LocalSocket>(std::move(socket))]()
                 -> boost::asio::awaitable<void> {
        auto handshake = TlsStream::handshake(config, std::make_unique<AsioByteStream<LocalSocket>>(
                                                          std::move(*socket)));
        auto stream = co_await std::move(handshake);
        done += stream.has_value() ? 1 : 0;
      };
    };
    boost::asio::co_spawn(context, side(server, std::move(a)), boost::asio::detached);
    boost::asio::co_spawn(context, side(client, std::move(b)), boost::asio::detached);
    context.run();
    if (done != 2) state.SkipWithError("a handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerweaveHandshake)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
