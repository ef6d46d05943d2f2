#pragma once

// The LAN service of one account: its registration table, the peers that
// discovery found, the listeners that receive LAN frames, the sends that
// deliver them, and the one slot that holds the running service.
//
// Lock order: the slot lock, then the direct layer's lock, then a service's
// shared-state lock, then its interface-list or listener-address lock. No lock
// is held across a wait: every check is a short critical section taken again
// at each step of a connection.
//
// Tasks (accept, connection, maintenance) hold only weak references, so the
// slot alone decides a service's lifetime; releasing it shuts the service down.
//
// Thread-safety: every operation may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>
#include <vorn/core/runtime.h>
#include <vorn/core/semaphore.h>
#include <vorn/core/watch.h>

#include "bridge/command_call.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct_lan/lan_addresses.h"
#include "peerweave/direct_lan/lan_frame.h"
#include "peerweave/direct_lan/mdns_responder.h"

namespace vorn::peerweave {

inline constexpr std::size_t kLanPermits = 12;
// Inbound connections are counted per remote address (kLanPermits each), per
// network (an IPv4 /24 or an IPv6 /64: kLanConnectionPermitsPerNetwork, every
// permit of it counted) and in all, so that one host holding stalled
// connections, from however many addresses, cannot take more than its
// network's share. When a limit is reached, a newcomer that holds fewer than
// another takes that one's oldest permit (see LanConnectionPermits), so a
// friend on any network, beside any number of holders, still gets one.
inline constexpr std::size_t kLanConnectionPermitsPerNetwork = 2 * kLanPermits;
inline constexpr std::size_t kLanConnectionPermitsInAll = 96;
inline constexpr std::size_t kMaxLanRegistrations = 96;
inline constexpr auto kLanConnectionLimit = std::chrono::seconds(2);
inline constexpr auto kLanSendLimit = std::chrono::seconds(2);
inline constexpr auto kLanAttemptLimit = std::chrono::milliseconds(450);
inline constexpr auto kLanMaintenancePeriod = std::chrono::seconds(3);
inline constexpr auto kLanFoundPeriod = std::chrono::seconds(24);

template <typename T>
using LanResult = core::Expected<T, std::string>;

struct Registration {
  std::string tag;
  std::string localTag;
  std::string peerAccount;
  std::string peerDevice;
};

constexpr auto json_describe(const Registration*) {
  using core::json_field;
  return core::json_record<Registration>("Registration", core::UnknownFields::deny,
                                         json_field("tag", &Registration::tag),
                                         json_field("localTag", &Registration::localTag),
                                         json_field("peerAccount", &Registration::peerAccount),
                                         json_field("peerDevice", &Registration::peerDevice));
}

struct RegistrationEntry {
  std::string owner_device;
  std::string peer_account;
  std::string peer_device;
  LanTag local_tag{};
  bool operator==(const RegistrationEntry&) const = default;
};

using RegistrationMap = std::map<LanTag, RegistrationEntry>;

// The policy (with the direct layer locked) turned into the tag table; any
// malformed, duplicate or non-admitted registration refuses the whole list.
[[nodiscard]] LanResult<RegistrationMap> index_registrations(const DirectPolicy& policy,
                                                             const std::vector<Registration>& registrations);
// A policy for `account` in a mode that permits LAN links.
[[nodiscard]] bool policy_allows_lan(const DirectPolicy* policy, std::string_view account);

// Where a service's neighbours come from; the process's own by default.
struct LanContext {
  DirectLayerState* layer = nullptr;
  core::Runtime* runtime = nullptr;
  MdnsResponderFactory make_responder;
  std::function<std::optional<std::vector<LanInterface>>()> list_interfaces = list_network_interfaces;
};

// What the shared-state lock guards.
struct LanShared {
  LanInboundBudget budget;
  RegistrationMap registrations;
  std::set<LanTag> announced;
  std::map<LanTag, std::vector<LanEndpoint>> discovered;
  std::shared_ptr<EventChannel> events;
};

// Inbound connection permits, taken without waiting: at most kLanPermits per
// remote address (compared without scope, an IPv4-mapped IPv6 address as its
// IPv4 one), kLanConnectionPermitsPerNetwork per network and
// kLanConnectionPermitsInAll in all. Where a network or the whole is full, a
// newcomer takes a permit from the address that holds the most, if it holds
// more than the newcomer: within its own network when that is full, else
// from the network that holds the most, if that holds more than the
// newcomer's. Of the addresses holding that most, the one with the oldest
// permit gives that permit up, which is revoked (its connection must end).
// So over any number of addresses on any prefixes an address that holds none
// always gets one, and a connection loses its permit only once every older
// one of its network held by an address with as many is gone. Revoked
// permits whose connections are still closing count against a bound of
// their own (the in-all limit again): while that many are, nothing more is
// revoked and a newcomer that would need it is turned away. A permit gives itself back when
// destroyed and may outlive the object that made it.
class LanConnectionPermits {
 public:
  class Permit;
  [[nodiscard]] std::optional<Permit> try_acquire(const boost::asio::ip::address& remote);
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] std::size_t held_by(const boost::asio::ip::address& remote) const;
  // Held by the addresses of `remote`'s network.
  [[nodiscard]] std::size_t held_in_network_of(const boost::asio::ip::address& remote) const;

 private:
  struct Record {
    boost::asio::ip::address remote;
    boost::asio::ip::address network;
    bool revoked = false;
    core::WatchSender<bool> revoke{false};
  };
  struct State {
    mutable std::mutex mutex;
    std::map<boost::asio::ip::address, std::size_t> by_address;
    std::map<boost::asio::ip::address, std::size_t> by_network;
    std::vector<std::shared_ptr<Record>> held;  // unrevoked, oldest first
    std::size_t revoked_open = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class [[nodiscard]] LanConnectionPermits::Permit {
 public:
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  // Whether another connection has taken this one's permit.
  [[nodiscard]] bool revoked() const;
  // Completes once the permit is revoked (never otherwise).
  [[nodiscard]] boost::asio::awaitable<void> until_revoked() const;

 private:
  friend class LanConnectionPermits;
  Permit(std::shared_ptr<State> state, std::shared_ptr<Record> record)
      : state_(std::move(state)), record_(std::move(record)), revoked_(record_->revoke.subscribe()) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<Record> record_;
  core::WatchReceiver<bool> revoked_;
};

class LanService {
 public:
  LanService(LanContext context, std::string account, std::unique_ptr<MdnsResponder> responder,
             std::vector<LanInterface> interfaces, std::uint64_t direct_epoch, std::uint16_t port,
             std::shared_ptr<EventChannel> events);
  ~LanService();
  LanService(const LanService&) = delete;
  LanService& operator=(const LanService&) = delete;

  const LanContext context;
  const std::string account;
  const std::uint64_t direct_epoch;
  const std::uint16_t port;
  std::unique_ptr<MdnsResponder> responder;

  core::Semaphore send_permits{kLanPermits};
  LanConnectionPermits connection_permits;
  // Accepts that failed, whatever the cause (for tests).
  std::atomic<std::uint64_t> accept_failures{0};

  std::mutex mutex;  // guards shared
  LanShared shared;

  mutable std::mutex interfaces_mutex;
  std::vector<LanInterface> interfaces;

  mutable std::mutex listener_mutex;
  std::set<boost::asio::ip::address> listener_addresses;

  [[nodiscard]] bool stopped() const { return stop_.get(); }
  [[nodiscard]] core::WatchReceiver<bool> stop_receiver() const { return stop_.subscribe(); }
  // Raises the stop signal once and asks the responder to shut down.
  void shutdown();

 private:
  std::mutex stop_mutex_;
  core::WatchSender<bool> stop_{false};
};

[[nodiscard]] bool lan_service_is_current(const LanService& service);
[[nodiscard]] bool lan_address_in_interfaces(const LanService& service, const LanEndpoint& endpoint);

// mDNS browse results for the service.
void handle_lan_browse_event(LanService& service, const MdnsBrowseEvent& event);
[[nodiscard]] LanResult<void> record_lan_discovery(LanService& service, const LanTag& tag,
                                                   const MdnsBrowseEvent& event);
// "found" again for every discovered, still admitted peer with an address inside the interfaces.
[[nodiscard]] LanResult<void> announce_lan_found(std::string_view account, LanService& service);

// ---- listeners ----

struct LanListener {
  LanEndpoint address;  // port 0, as listed
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
};

struct LanListenerSet {
  std::uint16_t port = 0;
  std::vector<LanListener> listeners;
};

using LanListenerMap = std::map<LanEndpoint, core::Task<void>>;

[[nodiscard]] LanResult<std::shared_ptr<boost::asio::ip::tcp::acceptor>> bind_lan_listener(
    boost::asio::any_io_executor executor, LanEndpoint address, std::uint16_t port);
[[nodiscard]] LanResult<LanListenerSet> bind_lan_listeners(boost::asio::any_io_executor executor,
                                                          const std::vector<LanInterface>& interfaces);
[[nodiscard]] core::Task<void> spawn_lan_accept(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                                const std::shared_ptr<LanService>& service);
[[nodiscard]] LanResult<void> add_lan_listeners(std::string_view account, const std::shared_ptr<LanService>& service,
                                                const std::vector<LanEndpoint>& addresses, LanListenerMap& map);

// ---- frames over TCP ----

// Reads and delivers one frame of an accepted connection.
[[nodiscard]] boost::asio::awaitable<LanResult<void>> lan_session_read(boost::asio::ip::tcp::socket& socket,
                                                                      std::shared_ptr<LanService> service);

// ---- the slot ----

class LanServiceSlot {
 public:
  explicit LanServiceSlot(LanContext context) : context_(std::move(context)) {}
  ~LanServiceSlot();

  [[nodiscard]] std::uint64_t stop_counter();
  [[nodiscard]] LanResult<void> start(const std::string& account, const std::vector<Registration>& registrations,
                                      std::vector<LanInterface> interfaces, std::shared_ptr<EventChannel> events,
                                      std::uint64_t expected_counter);
  [[nodiscard]] LanResult<void> update(const std::shared_ptr<LanService>& service, std::string_view account,
                                       const std::vector<Registration>& registrations,
                                       std::shared_ptr<EventChannel> events);
  void stop(std::string_view account);
  void recheck();

  // The running service when it serves `account` (none otherwise).
  [[nodiscard]] std::shared_ptr<LanService> service_of(std::string_view account);
  // The same under the slot lock, only while current (the send's lookup).
  [[nodiscard]] std::shared_ptr<LanService> current_service_of(std::string_view account);
  [[nodiscard]] LanContext context();
  // The process's slot learns its runtime when its commands are registered.
  void set_runtime(core::Runtime* runtime);

 private:
  LanContext context_;  // guarded by mutex_
  std::mutex mutex_;
  std::shared_ptr<LanService> service_;
  std::uint64_t stop_counter_ = 0;
};

// The body of `peerweave_direct_lan_send` after its arguments were bound.
[[nodiscard]] boost::asio::awaitable<LanResult<void>> lan_frame_send(LanServiceSlot& slot, std::string window,
                                                                    std::string account, std::string tag,
                                                                    std::vector<std::uint8_t> bytes);

// ---- the route "lan" of a direct link ----

struct LanRouteContext {
  LinkIdentity identity;
  std::map<std::string, LanEndpoint> resolved;  // `.local` name to address
  std::shared_ptr<LanService> service;
};

[[nodiscard]] LanResult<bool> lan_route_admitted(std::string_view account, const LanRouteContext& route);
[[nodiscard]] LanResult<LanRouteContext> prepare_lan_route(LanServiceSlot& slot, std::string_view account,
                                                           const LinkIdentity& identity);

// What one event gives `resolve_lan_peer`: an address, keep waiting (none),
// or the end of the wait (`finished`).
struct LanPeerStep {
  std::optional<LanEndpoint> address;
  bool finished = false;
};
[[nodiscard]] LanPeerStep lan_peer_step(std::string_view expected_host, std::uint16_t port, const LanService& service,
                                        const MdnsHostEvent& event);
// Waits on `next` (none: the stream ended) until an event gives an address.
[[nodiscard]] boost::asio::awaitable<std::optional<LanEndpoint>> resolve_lan_peer(
    std::string expected_host, std::uint16_t port, std::shared_ptr<LanService> service,
    std::function<boost::asio::awaitable<std::optional<MdnsHostEvent>>()> next);

// How long a peer's ".local" host name may take to resolve.
inline constexpr auto kLanResolveLimit = std::chrono::milliseconds(400);
// The route's peer host name resolved through its service's mDNS responder:
// the first acceptable address with `port`, or none when the route is no
// longer admitted, the name does not resolve within 400 ms, or the service
// stops meanwhile.
[[nodiscard]] boost::asio::awaitable<std::optional<LanEndpoint>> resolve_lan_host(LanRouteContext route,
                                                                                std::string host_name,
                                                                                std::uint16_t port);
// The same look-up for a caller on a blocking thread (a link's description
// rewrite): blocks for at most the 400 ms.
[[nodiscard]] std::optional<LanEndpoint> wait_lan_host(const LanRouteContext& route, std::string host_name,
                                                       std::uint16_t port);

// The process's slot, on the process's direct layer and mDNS responder.
[[nodiscard]] LanServiceSlot& lan_service_slot();

} // namespace vorn::peerweave
