#include "peerweave/tor/onion_streams.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

namespace vorn::peerweave {

namespace asio = boost::asio;

namespace {

// An attempt of connect_peer_stream fails by throwing, which is how the
// parallel group tells a failed attempt from the winner.
struct AttemptFailed : std::runtime_error {
  AttemptFailed() : std::runtime_error(std::string(kTorUnavailable)) {}
};

asio::awaitable<std::unique_ptr<TlsStream>> attempt(SharedTorClient client, TlsConfigPtr config,
                                                    SecretSeed client_auth_key, OnionTarget target) {
  auto pending_stream = open_onion_stream(std::move(client), std::move(config), client_auth_key, std::move(target));
  auto stream = co_await std::move(pending_stream);
  wipe(client_auth_key);
  if (!stream) throw AttemptFailed();
  co_return std::move(stream).value();
}

} // namespace

asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>> open_onion_transport(SharedTorClient client,
                                                                             SecretSeed client_auth_key,
                                                                             OnionTarget target, std::uint16_t port) {
  auto secret = tor_client::SecretKey32(client_auth_key);
  wipe(client_auth_key);
  auto held = co_await client->client_auth_view(target.identity);
  if (!held) co_return tor_unavailable();
  if (!held->has_value()) {
    auto stored = co_await client->client_auth_add(target.identity, secret);
    if (!stored) {
      // Another open to the same service may have stored it meanwhile.
      auto again = co_await client->client_auth_view(target.identity);
      if (!again || !again->has_value()) co_return tor_unavailable();
    }
  }
  auto data = co_await client->connect(target.address, port);
  if (!data) co_return tor_unavailable();
  co_return std::unique_ptr<ByteStream>(std::make_unique<TorDataByteStream>(std::move(data).value()));
}

asio::awaitable<TorExpected<std::unique_ptr<TlsStream>>> open_onion_stream(SharedTorClient client,
                                                                          TlsConfigPtr config,
                                                                          SecretSeed client_auth_key,
                                                                          OnionTarget target) {
  auto opening = open_onion_transport(std::move(client), client_auth_key, std::move(target), kPeerSocketPort);
  wipe(client_auth_key);
  auto transport = co_await std::move(opening);
  if (!transport) co_return core::unexpected(std::move(transport).error());
  // The handshake refuses another key and a missing or other protocol.
  auto pending_tls = TlsStream::handshake(std::move(config), std::move(transport).value());
  auto tls = co_await std::move(pending_tls);
  if (!tls) co_return tor_unavailable();
  co_return std::move(tls).value();
}

asio::awaitable<TorExpected<std::unique_ptr<TlsStream>>> connect_peer_stream(TorLayer& layer, TorRuntimePtr runtime,
                                                                            DeviceKey expected_device_key,
                                                                            std::vector<OnionTarget> targets) {
  auto client = co_await layer.start_tor_client(runtime);
  if (!client) co_return core::unexpected(std::move(client).error());
  auto config = client_tls_config(runtime->settings().device_signing_key, expected_device_key);
  if (!config) co_return tor_unavailable();
  if (targets.empty()) co_return tor_unavailable();

  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, attempt({}, {}, {}, {}), asio::deferred));
  std::vector<Op> attempts;
  attempts.reserve(targets.size());
  for (auto& target : targets) {
    attempts.push_back(asio::co_spawn(
        executor, attempt(*client, *config, runtime->settings().client_auth_key, std::move(target)), asio::deferred));
  }
  // The first success cancels the rest; when every attempt fails the group
  // ends after the last one.
  auto pending = asio::experimental::make_parallel_group(std::move(attempts))
                                      .async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
  auto [order, errors, streams] = co_await std::move(pending);
  for (const auto index : order) {
    if (!errors[index] && streams[index]) co_return std::move(streams[index]);
  }
  co_return tor_unavailable();
}

TorExpected<tor_client::DataStream> accept_onion_stream(tor_client::IncomingStream request,
                                                       std::uint16_t expected_port) {
  if (request.virtual_port != expected_port) {
    // Closing the stream is the refusal the peer sees (END, reason DONE).
    boost::system::error_code ignored;
    request.stream.close(ignored);
    return tor_unavailable();
  }
  return std::move(request.stream);
}

asio::awaitable<TorExpected<AcceptedPeerStream>> accept_peer_stream(tor_client::IncomingStream request,
                                                                   TlsConfigPtr server_config) {
  auto data = accept_onion_stream(std::move(request), kPeerSocketPort);
  if (!data) co_return core::unexpected(std::move(data).error());
  auto transport = std::make_unique<TorDataByteStream>(std::move(data).value());
  auto pending_tls = TlsStream::handshake(std::move(server_config), std::move(transport));
  auto tls = co_await std::move(pending_tls);
  if (!tls) co_return tor_unavailable();
  AcceptedPeerStream accepted;
  accepted.remote_device_key = (*tls)->peer_device_key();
  accepted.stream = std::move(tls).value();
  co_return accepted;
}

} // namespace vorn::peerweave
