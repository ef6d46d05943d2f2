#pragma once

// The account's onion services: one task per group of 160 friends'
// authorization keys, started by peerweave_tor_configure.
//
// A task races the runtime's closed signal (first) against its body:
// wait for the account's Tor client (45 s per try, 30 s pause after a failed
// one, without limit); identity i from the onion key (index 0 the key
// itself); nickname "peer-" plus the first 24 characters of its address;
// restricted discovery with the group's keys, 4 streams per circuit; ports
// 443 and 4443 to two unix sockets in a private directory beside the account's
// tor; launch, retried every 30 s; then "privatecallready" once every service
// is up (when a private-call configuration is set), and the incoming
// streams: 4443 to the private-call listener (no permit), anything else takes
// one of the runtime's 8 incoming-stream permits without waiting (none free:
// refused) and becomes an incoming socket task.
//
// A configuration that cannot be built ends the task with a warning in the
// log (the page is told nothing: it knows no such event); launches that keep
// failing are logged once per runtime.
//
// Thread-safety: tasks on strands of the layer's executor; the listener may be
// called from any of them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peerweave/tor/configure.h"
#include "peerweave/tor/tls.h"
#include "peerweave/tor/tor_layer.h"
#include "vorn/tor_client/tor_client.h"

namespace vorn::peerweave {

inline constexpr std::chrono::seconds kClientWaitLimit{45};
inline constexpr std::chrono::seconds kClientWaitPause{30};
inline constexpr std::chrono::seconds kLaunchPause{30};
inline constexpr std::string_view kPeerServicePrefix = "peer-";
inline constexpr std::size_t kNicknameAddressChars = 24;
inline constexpr std::string_view kServiceSocketDirName = "services";
// sun_path holds 108 bytes with the terminating zero.
inline constexpr std::size_t kMaxServiceSocketPath = 107;

// The runtime's Tor client for a service task: tried for kClientWaitLimit, then
// again after kClientWaitPause, for as long as the caller lets it run.
[[nodiscard]] boost::asio::awaitable<SharedTorClient> wait_for_service_client(TorLayer& layer,
                                                                              TorRuntimePtr runtime);

// Where streams to virtual port 4443 go, with the service's TLS server
// configuration. Without a receiver (the private-call transport registers
// one) a stream is dropped unaccepted. Never waits.
class PrivateCallListener {
 public:
  using Receiver = std::function<void(const TorRuntimePtr&, tor_client::IncomingStream, TlsConfigPtr)>;
  void set_receiver(Receiver receiver);
  void take(const TorRuntimePtr& runtime, tor_client::IncomingStream request, TlsConfigPtr server);

 private:
  std::mutex mutex_;
  Receiver receiver_;
};

// The service description: nickname (letters, digits, '-' and '_', 1 to 64),
// 4 streams per circuit, restricted discovery for the given keys (sorted; an
// empty set cannot be built: nobody could ever reach it) or open to all, and
// the port mappings.
[[nodiscard]] TorExpected<tor_client::OnionServiceConfig> onion_service_config(
    std::string nickname, std::optional<std::vector<DeviceKey>> client_keys,
    std::vector<tor_client::PortMapping> ports);

// Launches under the identity of `seed` and checks, in constant time, that
// the running service has that identity.
[[nodiscard]] boost::asio::awaitable<TorExpected<tor_client::OnionServicePtr>> launch_onion_identity(
    tor_client::TorClient& client, tor_client::OnionServiceConfig config, SecretSeed seed);

// The private (0700) directory of the account's service sockets: "services"
// in the account's Tor state directory, or, when a socket path there would
// not fit a unix socket address (107 bytes), a directory named by a hash of
// that state directory in $XDG_RUNTIME_DIR.
[[nodiscard]] TorExpected<std::filesystem::path> service_socket_dir(TorLayer& layer, const TorRuntime& runtime);

// A fresh socket path in `dir` for `label` ("s0-443", "h-443"): a random
// suffix keeps a service that is still stopping from removing the socket of
// the one that follows it.
[[nodiscard]] std::filesystem::path service_socket_path(const std::filesystem::path& dir, std::string_view label);

[[nodiscard]] boost::asio::awaitable<void> run_onion_service(TorLayer& layer, TorRuntimePtr runtime,
                                                             std::size_t group, std::vector<DeviceKey> client_keys,
                                                             std::shared_ptr<PrivateCallListener> listener);

// What configure calls per group: spawns run_onion_service on a strand.
[[nodiscard]] OnionServiceStarter onion_service_starter(TorLayer& layer,
                                                        std::shared_ptr<PrivateCallListener> listener);

} // namespace vorn::peerweave
