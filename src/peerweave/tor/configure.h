#pragma once

// `peerweave_tor_configure`: puts the Tor layer into service for one account
// and answers its primary onion address (62 characters).
//
// A repeated call with the same inputs (the same onEvent channel included)
// keeps the running runtime: no secret load, no new Tor client, no relaunch
// of onion services; it only applies the private-call configuration again
// and repeats "privatecallready" when every service is up. Otherwise a new
// runtime is installed. The onion key rotates when asked or when a friend's
// authorization key went away; a removed device key or a rotation closes the
// running runtime before the secret is loaded.
//
// Every check on the arguments runs before anything is installed or any
// secret is touched; decoded secrets are wiped on every path, and the
// argument texts of the two secret keys are wiped once decoded.
//
// Thread-safety: a coroutine for the layer's executor; calls are serialised
// by the layer's configure lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "peerweave/tor/tor_layer.h"

namespace vorn::peerweave {

inline constexpr std::size_t kMaxTorFriends = 1'280;
inline constexpr std::size_t kMaxFriendDeviceKeys = 8;
inline constexpr std::uint64_t kMaxSetupTimeoutMs = 180'000;
inline constexpr std::size_t kFriendsPerOnionService = 160;
inline constexpr std::string_view kOnionSecretName = "onion";

// The arguments as the bridge binds them, after the calling window.
struct TorConfigureArgs {
  std::string window;
  std::string account_id;
  std::string device_signing_key;
  std::string tor_auth_private_key;
  nlohmann::json friends;  // array of TorFriend
  bool listen = false;
  bool require_tor_relays = false;
  std::optional<bool> rotate;
  std::shared_ptr<EventChannel> on_event;
  std::optional<std::uint64_t> setup_timeout_ms;
  std::optional<nlohmann::json> private_call;  // PrivateCallConfig
};

// Loads (or creates, or with `regenerate` replaces) the account's onion seed.
using OnionSeedLoader = std::function<boost::asio::awaitable<TorExpected<SecretSeed>>(
    std::string account_id, std::string secret_name, bool regenerate)>;

// Starts the onion-service task of one group of friends' authorization keys
// (index 0 serves under the onion key, the others under derived keys).
using OnionServiceStarter =
    std::function<void(const TorRuntimePtr& runtime, std::size_t group, std::vector<DeviceKey> client_keys)>;

struct TorConfigureDeps {
  TorLayer* layer = nullptr;
  OnionSeedLoader load_onion_seed;
  OnionServiceStarter start_onion_service;
};

[[nodiscard]] boost::asio::awaitable<TorExpected<std::string>> peerweave_tor_configure(TorConfigureDeps deps,
                                                                                      TorConfigureArgs args);

} // namespace vorn::peerweave
