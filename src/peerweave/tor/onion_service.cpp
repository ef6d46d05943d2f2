#include "peerweave/tor/onion_service.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "peerweave/account/tor_state_dir.h"
#include "peerweave/tor/device_record.h"
#include "peerweave/tor/onion_address.h"
#include "peerweave/tor/onion_streams.h"
#include "peerweave/tor/socket_tasks.h"
#include "peerweave/tor/tls.h"
#include "vorn/core/log.h"
#include "vorn/core/owner_only.h"
#include "vorn/core/race.h"
#include "vorn/tor_client/onion_keys.h"

namespace vorn::peerweave {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxNickname = 64;
// The longest socket name made here: "s7-4443-ffff.sock".
constexpr std::size_t kLongestSocketName = 17;
constexpr std::size_t kRuntimeDirHashBytes = 8;

[[nodiscard]] bool valid_nickname(std::string_view name) {
  if (name.empty() || name.size() > kMaxNickname) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void drop(tor_client::IncomingStream& request) {
  boost::system::error_code ignored;
  request.stream.close(ignored);
}

} // namespace

asio::awaitable<SharedTorClient> wait_for_service_client(TorLayer& layer, TorRuntimePtr runtime) {
  auto& clock = layer.clock();
  for (;;) {
    auto pending_got = core::with_timeout(clock, kClientWaitLimit, layer.start_tor_client(runtime));
    auto got = co_await std::move(pending_got);
    if (got && got->has_value()) co_return std::move(got->value());
    co_await clock.sleep_for(kClientWaitPause);
  }
}

namespace {

// The service key, overwritten with zeros however the body ends (the race
// drops it wherever it stands when the runtime closes).
struct WipedSeed {
  SecretSeed seed;
  ~WipedSeed() { wipe(seed); }
};

// The body of one service; returns when the service cannot start.
//
// The service lives as long as the runtime. Only tor ends its request stream
// (the handle is ours until the runtime closes): the daemon died or dropped
// the service. The runtime still listens, so the service is published again
// on the account's client, which the wait builds anew when tor is gone; one
// launch pause after each loss keeps a tor that keeps dying from being
// restarted in a loop.
asio::awaitable<void> service_body(TorLayer& layer, TorRuntimePtr runtime, std::size_t group,
                                   std::vector<DeviceKey> client_keys, std::shared_ptr<PrivateCallListener> listener) {
  auto& clock = layer.clock();
  SharedTorClient client = co_await wait_for_service_client(layer, runtime);

  WipedSeed key{onion_overflow_key(runtime->settings().onion_key, static_cast<std::uint32_t>(group))};
  const auto nickname =
      std::string(kPeerServicePrefix) + onion_address_from_key(key.seed).substr(0, kNicknameAddressChars);
  std::optional<tor_client::OnionServiceConfig> config;
  if (auto dir = service_socket_dir(layer, *runtime)) {
    std::vector<tor_client::PortMapping> ports{
        {kPeerSocketPort, service_socket_path(*dir, fmt::format("s{}-{}", group, kPeerSocketPort))},
        {kPrivateCallPort, service_socket_path(*dir, fmt::format("s{}-{}", group, kPrivateCallPort))}};
    if (auto built = onion_service_config(nickname, client_keys, std::move(ports))) config = std::move(built).value();
  }
  if (!config) {
    VORN_WARN(kTorLogTarget, "Peerweave onion service configuration cannot be built", {"group", group});
    co_return;
  }
  auto server = server_tls_config(runtime->settings().device_signing_key, runtime->settings().allowed_device_keys);
  if (!server) {
    VORN_WARN(kTorLogTarget, "Peerweave onion service TLS configuration cannot be built", {"group", group});
    co_return;
  }

  const auto events = runtime->settings().events;
  for (;;) {
    tor_client::OnionServicePtr service;
    for (;;) {
      auto launched = co_await launch_onion_identity(*client, *config, key.seed);
      if (launched) {
        service = std::move(launched).value();
        break;
      }
      if (runtime->first_launch_failure()) {
        VORN_WARN(kTorLogTarget, "Peerweave onion service launch failed; retrying", {"group", group});
      }
      co_await clock.sleep_for(kLaunchPause);
      // A client whose tor is gone fails every launch: take the account's
      // client again rather than retry a dead one for good.
      if (client->ended()) client = co_await wait_for_service_client(layer, runtime);
    }
    runtime->mark_service_ready();

    for (;;) {
      auto request = co_await service->accept();
      if (!request) break;
      if (request->virtual_port == kPrivateCallPort) {
        listener->take(runtime, std::move(request).value(), *server);
        continue;
      }
      auto permit = runtime->incoming_stream_permits().try_acquire();
      if (!permit) {
        drop(*request);
        continue;
      }
      asio::co_spawn(asio::make_strand(layer.deps().executor),
                     incoming_socket_task(layer, runtime, std::move(request).value(), *server, std::move(*permit),
                                          events),
                     asio::detached);
    }
    runtime->mark_service_down();
    VORN_WARN(kTorLogTarget, "Peerweave onion service ended under its runtime; publishing it again", {"group", group});
    service.reset();
    client.reset();
    co_await clock.sleep_for(kLaunchPause);
    client = co_await wait_for_service_client(layer, runtime);
  }
}

} // namespace

void PrivateCallListener::set_receiver(Receiver receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = std::move(receiver);
}

void PrivateCallListener::take(const TorRuntimePtr& runtime, tor_client::IncomingStream request,
                               TlsConfigPtr server) {
  Receiver receiver;
  {
    std::lock_guard lock(mutex_);
    receiver = receiver_;
  }
  if (!receiver) {
    drop(request);
    return;
  }
  receiver(runtime, std::move(request), std::move(server));
}

TorExpected<tor_client::OnionServiceConfig> onion_service_config(std::string nickname,
                                                                 std::optional<std::vector<DeviceKey>> client_keys,
                                                                 std::vector<tor_client::PortMapping> ports) {
  if (!valid_nickname(nickname) || ports.empty()) return tor_unavailable();
  tor_client::OnionServiceConfig config;
  config.nickname = std::move(nickname);
  config.max_streams_per_circuit = tor_client::kServiceStreamsPerCircuit;
  if (client_keys) {
    if (client_keys->empty()) return tor_unavailable();
    std::sort(client_keys->begin(), client_keys->end());
    config.client_keys = std::vector<tor_client::Key32>(client_keys->begin(), client_keys->end());
  }
  config.ports = std::move(ports);
  return config;
}

asio::awaitable<TorExpected<tor_client::OnionServicePtr>> launch_onion_identity(tor_client::TorClient& client,
                                                                               tor_client::OnionServiceConfig config,
                                                                               SecretSeed seed) {
  auto keys = tor_client::onion_key_pair_from_seed(tor_client::SecretKey32(seed));
  wipe(seed);
  const auto expected = keys.public_key;
  auto pending_launched = client.launch_onion_service(std::move(config), keys);
  auto launched = co_await std::move(pending_launched);
  if (!launched || !*launched) co_return tor_unavailable();
  const auto& running = (*launched)->identity();
  if (CRYPTO_memcmp(running.data(), expected.data(), expected.size()) != 0) co_return tor_unavailable();
  co_return std::move(launched).value();
}

TorExpected<std::filesystem::path> service_socket_dir(TorLayer& layer, const TorRuntime& runtime) {
  if (!layer.deps().app_data_dir) return tor_unavailable();
  auto data_dir = layer.deps().app_data_dir();
  if (!data_dir) return tor_unavailable();
  auto tor_dir = peerweave_tor_state_dir(*data_dir, "central", runtime.account_id());
  if (!tor_dir) return tor_unavailable();
  auto dir = *tor_dir / kServiceSocketDirName;
  if (dir.native().size() + 1 + kLongestSocketName > kMaxServiceSocketPath) {
    // Tor connects to these sockets by path, and a deep data directory does
    // not fit a unix socket address.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir == nullptr || !std::filesystem::path(runtime_dir).is_absolute()) return tor_unavailable();
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(tor_dir->native().data()), tor_dir->native().size(),
           digest.data());
    dir = std::filesystem::path(runtime_dir) /
          ("vorn-onion-" + to_lower_hex(std::span<const std::uint8_t>(digest.data(), kRuntimeDirHashBytes)));
    if (dir.native().size() + 1 + kLongestSocketName > kMaxServiceSocketPath) return tor_unavailable();
  }
  if (!core::ensure_private_directory(dir)) return tor_unavailable();
  return dir;
}

std::filesystem::path service_socket_path(const std::filesystem::path& dir, std::string_view label) {
  std::array<std::uint8_t, 2> suffix{};
  if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) std::terminate();
  return dir / fmt::format("{}-{}.sock", label, to_lower_hex(suffix));
}

asio::awaitable<void> run_onion_service(TorLayer& layer, TorRuntimePtr runtime, std::size_t group,
                                        std::vector<DeviceKey> client_keys,
                                        std::shared_ptr<PrivateCallListener> listener) {
  // The closed signal first: closing the runtime ends the service at once.
  auto closed = runtime->closed_watch();
  auto pending = core::race(until_closed(std::move(closed)),
                            service_body(layer, runtime, group, std::move(client_keys), std::move(listener)));
  co_await std::move(pending);
}

OnionServiceStarter onion_service_starter(TorLayer& layer, std::shared_ptr<PrivateCallListener> listener) {
  return [&layer, listener = std::move(listener)](const TorRuntimePtr& runtime, std::size_t group,
                                                   std::vector<DeviceKey> client_keys) {
    asio::co_spawn(asio::make_strand(layer.deps().executor),
                   run_onion_service(layer, runtime, group, std::move(client_keys), listener), asio::detached);
  };
}

} // namespace vorn::peerweave
