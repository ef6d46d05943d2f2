/*
 * Builds two Tor hosts inside one process and drives them on one io_context, one manual clock and
 * one fake network. Each host's layer gets its dependencies as callbacks that point back into the
 * host, so layers, clients and seeds stay tied to that host. Configuring a host passes its private
 * seeds to its own layer, while the other side gets only the public halves. Sockets are then
 * opened from the first host to the second, and sends run as spawned coroutines whose results the
 * test polls.
 */
#pragma once

// Two hosts, each with its own Tor layer, on one fake Tor network and the
// manual clock: the fixture of the onion socket, service and holder tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "onion_test_support.h"
#include "peerweave/holder/holder.h"
#include "peerweave/tor/configure.h"
#include "peerweave/tor/onion_address.h"
#include "peerweave/tor/onion_service.h"
#include "peerweave/tor/packet_frame.h"
#include "peerweave/tor/socket_commands.h"
#include "peerweave/tor/socket_tasks.h"
#include "temp_dir.h"
#include "tor_test_support.h"
#include "vorn/tor_client/fake_tor_client.h"
#include "vorn/tor_client/onion_keys.h"

namespace vorn::peerweave::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tor_client::testing::run_on;

inline const std::string kUnavailable(kTorUnavailable);

// Member order matters: device_key, auth_public and address are computed from seeds declared above
// them. The layer comes last, so it is destroyed before the slot, directory and behaviour its
// callbacks use.
struct Host {
  std::string account;
  SecretSeed device_seed = random_seed();
  SecretSeed auth_seed = random_seed();
  SecretSeed onion_seed = random_seed();
  SecretSeed holder_seed = random_seed();
  std::shared_ptr<HolderSlot> holder_slot = std::make_shared<HolderSlot>();
  DeviceKey device_key = ed25519_public_key(device_seed);
  tor_client::Key32 auth_public = tor_client::x25519_public_key(tor_client::SecretKey32(auth_seed));
  std::string address = onion_address_from_key(onion_seed);
  tor_client::FakeTorBehaviour behaviour;
  // Non-owning pointers, in creation order; one dangles once the layer has dropped that client.
  std::vector<tor_client::FakeTorClient*> clients;
  std::shared_ptr<RecordingChannel> events = std::make_shared<RecordingChannel>(1);
  std::shared_ptr<PrivateCallListener> listener = std::make_shared<PrivateCallListener>();
  vorn::testing::TempDir data;
  std::filesystem::path data_below;  // the application data directory inside `data`
  std::unique_ptr<TorLayer> layer;

  // Gives out public keys only. The inner braces make deviceKeys a JSON array holding one string.
  [[nodiscard]] nlohmann::json as_friend() const {
    return {{"torAuthKey", to_lower_hex(auth_public)}, {"deviceKeys", {to_lower_hex(device_key)}}};
  }
  [[nodiscard]] TorRuntimePtr runtime() const { return layer->with_tor_state(account).value(); }
};

inline nlohmann::json random_friend() {
  return {{"torAuthKey", to_lower_hex(random_seed())}, {"deviceKeys", {to_lower_hex(random_seed())}}};
}

// The host's onion and holder seeds, as its secret store would give them.
inline OnionSeedLoader stored_seeds(Host& host) {
  // Any name other than kHolderSecretName yields the onion seed. The host is captured by reference
  // and must outlive the loader.
  return [&host](std::string, std::string name, bool) -> asio::awaitable<TorExpected<SecretSeed>> {
    co_return name == kHolderSecretName ? host.holder_seed : host.onion_seed;
  };
}

// peerweave_tor_configure for `host` from the main window, with its stored seeds.
inline TorExpected<std::string> configure_host(asio::io_context& io, Host& host, nlohmann::json friends,
                                               std::optional<nlohmann::json> private_call = std::nullopt,
                                               bool listen = true) {
  TorConfigureDeps deps;
  deps.layer = host.layer.get();
  deps.load_onion_seed = stored_seeds(host);
  deps.start_onion_service = onion_service_starter(*host.layer, host.listener);
  TorConfigureArgs args;
  args.window = "main";
  args.account_id = host.account;
  // Both private arguments are the raw seeds in hex; the matching public keys are what as_friend
  // shows to the other host.
  args.device_signing_key = to_lower_hex(host.device_seed);
  args.tor_auth_private_key = to_lower_hex(host.auth_seed);
  args.friends = std::move(friends);
  args.listen = listen;
  args.on_event = host.events;
  args.private_call = std::move(private_call);
  return run_on(io, peerweave_tor_configure(std::move(deps), std::move(args)));
}

class TwoHostsTest : public ::testing::Test {
 protected:
  TwoHostsTest() {
    a_.account = "0f8fad5b-d9cb-469f-a165-70867728950e";
    b_.account = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    for (Host* host : {&a_, &b_}) {
      TorLayerDeps deps;
      deps.executor = io_.get_executor();
      deps.clock = &clock_;
      // Evaluated on each call, so a test can set data_below after construction. It must stay
      // relative, because an absolute right-hand path would replace the temporary directory.
      deps.app_data_dir = [host]() -> core::DirResult { return host->data.path() / host->data_below; };
      deps.make_client = [this, host](tor_client::TorrcOptions)
          -> asio::awaitable<tor_client::TorResult<tor_client::TorClientPtr>> {
        auto client = std::make_unique<tor_client::FakeTorClient>(network_, io_.get_executor(), clock_,
                                                                  host->behaviour);
        // The raw pointer is taken before the move, which would leave client null; the object
        // itself keeps its address.
        host->clients.push_back(client.get());
        co_return tor_client::TorClientPtr(std::move(client));
      };
      deps.snowflake_program = [] { return std::optional<std::filesystem::path>(); };
      deps.stop_onion_holder = [host] { host->holder_slot->stop_onion_holder(); };
      deps.close_relay_sockets = [] {};
      host->layer = std::make_unique<TorLayer>(std::move(deps));
    }
  }

  ~TwoHostsTest() override {
    // Both layers are reset and io_ is run briefly while the hosts and the network still exist, so
    // that cancelled coroutines can finish before the members they refer to are destroyed.
    for (Host* host : {&a_, &b_}) host->layer->reset_tor_layer();
    run_for(io_, 20ms);
  }

  // The host's stored seeds by secret name.
  static OnionSeedLoader seed_loader(Host& host) { return stored_seeds(host); }

  void configure(Host& host, nlohmann::json friends, std::optional<nlohmann::json> private_call = std::nullopt,
                 bool listen = true) {
    auto address = try_configure(host, std::move(friends), std::move(private_call), listen);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(*address, host.address);
  }

  // Hands the outcome back unchecked, for tests that expect configuring to fail.
  TorExpected<std::string> try_configure(Host& host, nlohmann::json friends,
                                         std::optional<nlohmann::json> private_call = std::nullopt,
                                         bool listen = true) {
    return configure_host(io_, host, std::move(friends), std::move(private_call), listen);
  }

  // A and B friends of each other, B's service up.
  void befriend() {
    configure(b_, nlohmann::json::array({a_.as_friend()}));
    configure(a_, nlohmann::json::array({b_.as_friend()}));
    // Both hosts listen by default, so two services are awaited.
    ASSERT_TRUE(settle(io_, [&] { return network_.service_count() == 2; }));
  }

  // Always opens from A. An empty onion or key selects B's real one, so a test passes a value only
  // to get a mismatch.
  TorExpected<std::nullptr_t> open(const std::string& socket_id, std::shared_ptr<RecordingChannel> channel,
                                   std::optional<std::vector<std::string>> onions = std::nullopt,
                                   std::string onion = {}, std::string key = {}) {
    return peerweave_tor_open(*a_.layer, "main", a_.account, socket_id, onion.empty() ? b_.address : onion,
                              key.empty() ? to_lower_hex(b_.device_key) : key, std::move(channel), onions);
  }

  // A send whose outcome lands in the returned slot.
  std::shared_ptr<std::optional<TorExpected<std::nullptr_t>>> send(Host& host, std::string socket_id,
                                                                  std::vector<std::uint8_t> packet) {
    // The coroutine shares ownership of the slot, so the caller may drop it early. An empty slot
    // means the send is still pending, and it fills only while io_ runs.
    auto slot = std::make_shared<std::optional<TorExpected<std::nullptr_t>>>();
    asio::co_spawn(io_, [this, &host, slot, socket_id, packet = std::move(packet)]() -> asio::awaitable<void> {
      *slot = co_await peerweave_tor_send(*host.layer, "main", host.account, socket_id, packet);
    }, asio::detached);
    return slot;
  }

  // Declared before the hosts, and so destroyed after them, as their layers hold its executor and
  // pointers to the clock.
  asio::io_context io_;
  core::ManualClock clock_;
  tor_client::FakeTorNetwork network_;
  Host a_;
  Host b_;
};

// Pads to 32 lowercase hex digits, plus one byte for the terminator: 255 gives thirty zeros
// followed by ff.
inline std::string socket_id(unsigned n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

// Returns the packet's bytes as JSON text, such as [1,2]. An empty packet gives [], which stays
// distinct from the empty string returned for other event types.
inline std::string packet_of(const std::string& event) {
  auto json = nlohmann::json::parse(event);
  return json.at("type") == "packet" ? json.at("packet").dump() : std::string();
}

} // namespace vorn::peerweave::testing
