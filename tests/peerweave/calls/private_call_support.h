#pragma once

// A device of a private call without a tor daemon: its Tor layer holds one
// installed runtime (onion services up, a private-call table naming the
// peer device), and its private call transport opens plain loopback TCP in
// place of onion streams: every address leads to the peer's stand-in onion
// service, which hands each connection to the port-4443 listener, TLS with
// raw device keys and the keyed handshake included.
//
// Thread-safety: the service runs on the runtime's executor.

#include <sodium.h>

#include <map>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "peerweave/calls/private_transport/caller.h"
#include "peerweave/calls/private_transport/receiver.h"
#include "peerweave/tor/onion_address.h"
#include "peerweave/tor/tls.h"
#include "peerweave/tor/tor_layer.h"

namespace vorn::peerweave::testing {

inline SecretSeed random_device_seed() {
  SecretSeed seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

struct StandInTor {
  StandInTor(boost::asio::any_io_executor executor, core::Clock& clock, std::string account, std::string device)
      : account(std::move(account)), device(std::move(device)), service(executor) {
    TorLayerDeps deps;
    deps.executor = executor;
    deps.clock = &clock;
    layer = std::make_unique<TorLayer>(std::move(deps));
    auto made = std::make_shared<PrivateCallTransport>();
    made->layer = layer.get();
    made->clock = &clock;
    made->executor = executor;
    made->run_blocking = [](LoopbackDial dial) -> boost::asio::awaitable<core::Expected<core::UniqueFd, std::string>> {
      co_return dial();
    };
    transport = made;
    using boost::asio::ip::tcp;
    service.open(tcp::v4());
    service.bind({boost::asio::ip::address_v4::loopback(), 0});
    service.listen();
  }
  ~StandInTor() {
    if (runtime) runtime->close();
    boost::system::error_code ignored;
    service.close(ignored);
  }

  // The runtime naming `peer`, whose stand-in onion service is the peer's.
  void install(const StandInTor& peer) {
    TorRuntimeSettings settings;
    settings.account_id = account;
    settings.device_signing_key = seed;
    settings.allowed_device_keys = {peer.key};
    PrivateCallDeviceTable table;
    table.localDeviceId = device;
    table.generation = std::string(32, '0');
    table.devices.emplace(PeerId{peer.account, peer.device},
                          PrivateCallPeer{{peer.onion}, ChangeSignal(), peer.key});
    runtime = std::make_shared<TorRuntime>(std::move(settings), std::make_shared<TorClientSlot>(), std::move(table));
    ASSERT_TRUE(layer->install(runtime, layer->configure_generation(), false).has_value());
    runtime->mark_service_ready();
    const auto port = peer.service.local_endpoint().port();
    auto* mutable_transport = const_cast<PrivateCallTransport*>(transport.get());
    mutable_transport->open_stream = [port](TorRuntimePtr, std::string)
        -> boost::asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>> {
      using boost::asio::ip::tcp;
      auto executor = co_await boost::asio::this_coro::executor;
      tcp::socket socket(executor);
      auto [error] = co_await socket.async_connect({boost::asio::ip::address_v4::loopback(), port},
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return private_call_unavailable();
      co_return std::unique_ptr<ByteStream>(std::make_unique<AsioByteStream<tcp::socket>>(std::move(socket)));
    };
    server = server_tls_config(seed, DeviceKeySet{peer.key}).value();
  }

  // Every connection to the stand-in onion service is a port-4443 request.
  void serve() {
    boost::asio::co_spawn(service.get_executor(), serve_loop(), boost::asio::detached);
  }

  std::string account;
  std::string device;
  SecretSeed seed = random_device_seed();
  DeviceKey key = ed25519_public_key(seed);
  std::string onion = onion_address_from_key(random_device_seed());
  std::unique_ptr<TorLayer> layer;
  TorRuntimePtr runtime;
  std::shared_ptr<const PrivateCallTransport> transport;
  TlsConfigPtr server;
  boost::asio::ip::tcp::acceptor service;

 private:
  boost::asio::awaitable<void> serve_loop() {
    for (;;) {
      auto [error, socket] = co_await service.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return;
      auto executor = socket.get_executor();
      tor_client::IncomingStream request{
          kPrivateCallStreamPort,
          tor_client::DataStream(executor, boost::asio::generic::stream_protocol(AF_INET, IPPROTO_TCP),
                                 socket.release())};
      private_call_listener(*transport, runtime, std::move(request), server);
    }
  }
};

} // namespace vorn::peerweave::testing
