#pragma once

// The friend relay: this device relays UDP (TURN) between two devices of the
// user's friends that cannot reach each other, only for devices the direct
// policy admits, only on external power, and within a byte budget per UTC day
// that survives restarts.
//
// FriendRelay is the one process-wide record behind its own mutex: the
// policy the direct layer last admitted, the web interface's configuration,
// the budget, the open sessions (at most 16), the retired request ids (at
// most 256, then a 120 s lockout), the runtime (socket, loop, port mapping)
// and a generation that every stop advances. A start task or relay loop that
// finds another generation gives up.
//
// The start task finds an address (public IPv4, a router mapping in front of
// a private IPv4 address, or a global IPv6 address), binds the relay socket
// and spawns the loop. The loop hands each datagram to the transport under
// the lock, charges the budget and sends the answer only within 1 s of its
// last tick; each second it re-checks power, the address (every 5 s) and the
// mapping, and expires sessions.
//
// Refusals are "Peerweave friend relay unavailable", "Peerweave direct
// connection unavailable" for a window other than "main", and the account
// scope parser's texts.
//
// Thread-safety: every public member may be called from any thread. The
// state lock is never held across a wait; the budget's disk work runs under it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/files.h>
#include <vorn/core/runtime.h>

#include "peerweave/friend_relay/budget.h"
#include "peerweave/friend_relay/relay_device.h"
#include "peerweave/friend_relay/relay_network.h"
#include "peerweave/friend_relay/transport.h"

namespace vorn::peerweave::friend_relay {

inline constexpr std::string_view kRelayUnavailable = "Peerweave friend relay unavailable";
inline constexpr std::string_view kDirectUnavailable = "Peerweave direct connection unavailable";
inline constexpr std::size_t kMaxPeers = 2048;
inline constexpr std::size_t kMaxSessions = 16;
inline constexpr std::size_t kMaxRetired = 256;
inline constexpr std::uint64_t kMaxOpenLeadMs = 120'000;
inline constexpr std::chrono::seconds kRetirement{120};
inline constexpr std::chrono::seconds kLockout{120};
inline constexpr std::chrono::seconds kTickPeriod{1};
inline constexpr std::chrono::seconds kAddressRecheck{5};
inline constexpr std::size_t kReceiveBuffer = 4097;

enum class RelayStatus { waiting, active, unavailable };
[[nodiscard]] std::string_view status_text(RelayStatus status);

struct FriendRelayDeps {
  core::ClockPtr clock;                     // monotonic
  std::function<std::uint64_t()> unix_ms;   // wall clock, 0 before 1970
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
  std::function<core::DirResult()> app_data_dir;
  RelayNetworkPtr network;
  core::Runtime* runtime = nullptr;  // runs the start task and the loop
};

struct ConfigureRequest {
  std::string window;
  std::string account_id;
  bool enabled = false;
  std::uint64_t max_bytes_per_day = 0;
  std::vector<RelayDevice> peers;
};

struct OpenRequest {
  std::string window;
  std::string account_id;
  std::string request_id;
  std::vector<RelayDevice> devices;
  std::uint64_t expires_at = 0;
};

using EndpointKey = std::array<std::uint8_t, 32>;
using AdmittedDevices = std::map<std::pair<std::string, std::string>, EndpointKey>;  // (account, device)

class FriendRelay : public std::enable_shared_from_this<FriendRelay> {
 public:
  [[nodiscard]] static std::shared_ptr<FriendRelay> create(FriendRelayDeps deps);
  ~FriendRelay();

  // peerweave_friend_relay_configure. Runs on the runtime; waits for a start
  // task when one is needed.
  [[nodiscard]] boost::asio::awaitable<core::Expected<RelayStatus, std::string>> configure(ConfigureRequest request);
  // peerweave_friend_relay_open: side 0's and side 1's url and token.
  [[nodiscard]] core::Expected<std::array<SideToken, 2>, std::string> open(const OpenRequest& request);
  // peerweave_friend_relay_close.
  [[nodiscard]] core::Expected<void, std::string> close(std::string_view window, std::string_view account_id,
                                                        std::string_view request_id);

  // The direct policy's admitted devices (account none: the policy is gone).
  void apply_policy(const std::optional<std::string>& account, const AdmittedDevices& devices);
  // The direct links were reset: stop and forget policy and configuration.
  void stop();

  // Observers for tests and the host's status.
  [[nodiscard]] std::optional<Endpoint> advertised_address();
  [[nodiscard]] std::uint64_t generation();
  [[nodiscard]] std::size_t session_count();
  // Bytes charged to the open day's budget by this process.
  [[nodiscard]] std::uint64_t budget_used();
  // Datagrams the relay's socket has given its loop, over every socket it opened.
  [[nodiscard]] std::uint64_t datagrams_taken() const;

  // The host's runtime, data directory and network, for the process's relay
  // (made before the shell exists).
  void attach(core::Runtime* runtime, std::function<core::DirResult()> app_data_dir, RelayNetworkPtr network);

 private:
  explicit FriendRelay(FriendRelayDeps deps);

  struct Policy {
    std::string account;
    std::set<RelayDevice> devices;
  };
  struct Config {
    std::string account;
    std::set<RelayDevice> peers;
    std::uint64_t max_bytes_per_day = 0;
    bool operator==(const Config&) const = default;
  };
  struct Runtime {
    Endpoint advertised;
    std::optional<port_mapping::MappedPort> mapping;
    std::optional<core::Task<void>> loop;
  };

  // These expect mutex_ held.
  void stop_relay_runtime(TimePoint now);
  void expire_relay_sessions(TimePoint now, std::uint64_t now_ms);
  void retire_relay_request(const std::string& account, const std::string& request_id, TimePoint until,
                            TimePoint now);
  [[nodiscard]] bool mapping_usable(const Runtime& runtime) const;
  [[nodiscard]] bool power() const;

  [[nodiscard]] bool relay_task_current(std::uint64_t generation);
  [[nodiscard]] boost::asio::awaitable<RelayStatus> run_start(std::uint64_t generation);
  [[nodiscard]] boost::asio::awaitable<void> run_loop(boost::asio::ip::udp::socket socket, Endpoint local,
                                                      Endpoint advertised, std::uint64_t generation);
  [[nodiscard]] bool address_still_good(const Endpoint& local);

  FriendRelayDeps deps_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> datagrams_taken_{0};
  std::optional<Policy> policy_;
  std::optional<Config> config_;
  std::optional<FriendRelayBudget> budget_;
  std::optional<TimePoint> lockout_until_;
  std::optional<Runtime> runtime_;
  RelaySessions sessions_;
  std::map<std::pair<std::string, std::string>, TimePoint> retired_;
  std::uint64_t generation_ = 0;
  bool start_pending_ = false;
  RelayDayCharges day_charges_;
};

// The process's relay on the real clocks, network and power supply; made on
// first use. Its runtime is set by the command registration.
[[nodiscard]] std::shared_ptr<FriendRelay> process_friend_relay();

// The wall clock in milliseconds since 1970; 0 before it.
[[nodiscard]] std::uint64_t now_unix_ms();

} // namespace vorn::peerweave::friend_relay
