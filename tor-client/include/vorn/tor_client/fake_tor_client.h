#pragma once

// An in-memory Tor network for unit tests: fake clients on one FakeTorNetwork
// reach each other's fake onion services through socket pairs, on an injected
// clock, with no tor process and no network.
//
// What it keeps of tor's behaviour: streams need a bootstrapped client; a
// service with restricted discovery is reachable only for a client that holds
// the secret of one of its client keys; streams to unmapped ports are refused;
// a service disappears when its handle is dropped. Exit streams (non-onion
// hosts) always fail.
//
// Knobs a test turns: how long bootstrap takes on the clock, or that it never
// finishes or fails; that launches fail; that tor dies. Counters tell what
// happened.
//
// Thread-safety: every member may be used from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "vorn/core/bounded_queue.h"
#include "vorn/core/clock.h"
#include "vorn/tor_client/tor_client.h"

namespace vorn::tor_client {

enum class FakeBootstrap {
  succeeds,  // after FakeTorBehaviour::bootstrap_time on the clock
  stalls,    // never finishes (until the caller gives up)
  fails,     // fails after bootstrap_time
};

struct FakeTorBehaviour {
  FakeBootstrap bootstrap = FakeBootstrap::succeeds;
  core::Clock::duration bootstrap_time{};
  bool launch_fails = false;
};

class FakeTorNetwork {
 public:
  struct Service {
    std::optional<std::vector<Key32>> client_keys;
    std::vector<std::uint16_t> ports;
    core::QueueSender<IncomingStream> streams;
  };

  // Returns false when a service of that identity is running already.
  bool add(const OnionIdentity& identity, std::shared_ptr<Service> service);
  void remove(const OnionIdentity& identity);
  [[nodiscard]] std::shared_ptr<Service> find(const OnionIdentity& identity) const;
  [[nodiscard]] std::size_t service_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<OnionIdentity, std::shared_ptr<Service>> services_;
};

class FakeTorClient final : public TorClient {
 public:
  FakeTorClient(FakeTorNetwork& network, boost::asio::any_io_executor executor, core::Clock& clock,
                FakeTorBehaviour behaviour = {});

  [[nodiscard]] bool ended() const override;
  [[nodiscard]] boost::asio::awaitable<TorResult<void>> bootstrap() override;
  [[nodiscard]] boost::asio::awaitable<TorResult<BootstrapStatus>> bootstrap_status() override;
  [[nodiscard]] boost::asio::awaitable<TorResult<DataStream>> connect(std::string host, std::uint16_t port) override;
  [[nodiscard]] boost::asio::awaitable<TorResult<std::optional<SecretKey32>>> client_auth_view(
      const OnionIdentity& service) override;
  [[nodiscard]] boost::asio::awaitable<TorResult<void>> client_auth_add(const OnionIdentity& service,
                                                                       const SecretKey32& secret) override;
  [[nodiscard]] boost::asio::awaitable<TorResult<OnionServicePtr>> launch_onion_service(
      OnionServiceConfig config, const OnionKeyPair& keys) override;

  void set_behaviour(FakeTorBehaviour behaviour);
  // As if tor died: the client's services leave the network and every later
  // operation fails.
  void end();
  [[nodiscard]] std::size_t bootstraps_started() const;
  [[nodiscard]] std::size_t client_auth_adds() const;
  [[nodiscard]] std::size_t services_launched() const;

 private:
  FakeTorNetwork& network_;
  boost::asio::any_io_executor executor_;
  core::Clock& clock_;
  mutable std::mutex mutex_;
  FakeTorBehaviour behaviour_;
  bool bootstrapped_ = false;
  bool ended_ = false;
  std::vector<OnionIdentity> launched_;
  std::size_t bootstraps_started_ = 0;
  std::size_t client_auth_adds_ = 0;
  std::size_t services_launched_ = 0;
  std::map<OnionIdentity, SecretKey32> client_auth_;
};

} // namespace vorn::tor_client
