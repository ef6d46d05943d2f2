#include "peerweave/direct_lan/lan_service.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vorn/core/bounded_queue.h>
#include <vorn/core/race.h>
#include <vorn/core/socket_io.h>
#include <vorn/core/text.h>

#include "bridge/event_room.h"
#include "peerweave/direct/signals.h"

namespace vorn::peerweave {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;

std::string lan_unavailable() { return std::string(kLanUnavailable); }
std::string lan_direct_unavailable() { return std::string(kDirectUnavailable); }

std::string full_name_of(const LanTag& tag) { return lan_tag_hex(tag) + "." + std::string(kLanServiceType); }

void send_event(const std::shared_ptr<EventChannel>& events, const nlohmann::ordered_json& event) {
  if (events) (void)events->send(event.dump());
}

// The registration still owned by this device and admitted by the policy.
const RegistrationEntry* admitted_entry(const DirectPolicy& policy, const LanShared& shared, const LanTag& tag) {
  const auto it = shared.registrations.find(tag);
  if (it == shared.registrations.end()) return nullptr;
  if (it->second.owner_device != policy.local_device_id) return nullptr;
  if (!lan_peer_admitted(policy, it->second.peer_account, it->second.peer_device)) return nullptr;
  return &it->second;
}

// With the direct layer locked: configured for the service's account, in a LAN
// mode, with the service neither stopped nor stale.
LanResult<void> check_layer(const LanService& service, const DirectPolicy* policy, std::uint64_t epoch) {
  if (!policy_allows_lan(policy, service.account)) return core::unexpected(lan_direct_unavailable());
  if (service.stopped() || epoch != service.direct_epoch) return core::unexpected(lan_unavailable());
  return {};
}

// Applies an indexed table: withdraws and announces, keeps the discoveries
// whose registration is unchanged, replaces the channel.
LanResult<void> apply_lan_registrations(LanService& service, RegistrationMap entries,
                                        std::shared_ptr<EventChannel> events) {
  std::lock_guard lock(service.mutex);
  auto& shared = service.shared;
  std::set<LanTag> announced;
  for (const auto& [tag, entry] : entries) announced.insert(entry.local_tag);
  for (const auto& local : shared.announced) {
    if (announced.contains(local)) continue;
    if (!service.responder || !service.responder->unregister(full_name_of(local)))
      return core::unexpected(lan_unavailable());
  }
  for (const auto& local : announced) {
    if (shared.announced.contains(local)) continue;
    const auto hex = lan_tag_hex(local);
    MdnsServiceDescription description{std::string(kLanServiceType), hex, hex + ".local.", service.port};
    if (!service.responder || !service.responder->register_service(description))
      return core::unexpected(lan_unavailable());
  }
  for (auto it = shared.discovered.begin(); it != shared.discovered.end();) {
    const auto before = shared.registrations.find(it->first);
    const auto after = entries.find(it->first);
    const bool same = before != shared.registrations.end() && after != entries.end() && before->second == after->second;
    it = same ? std::next(it) : shared.discovered.erase(it);
  }
  shared.registrations = std::move(entries);
  shared.announced = std::move(announced);
  const bool new_channel = !shared.events || !events || shared.events->id() != events->id();
  shared.events = std::move(events);
  if (new_channel)
    for (const auto& [tag, addresses] : shared.discovered) send_event(shared.events, found_lan_event(tag));
  return {};
}

LanResult<void> start_lan_browse(const std::shared_ptr<LanService>& service) {
  std::weak_ptr<LanService> weak = service;
  const bool started = service->responder &&
                       service->responder->browse(std::string(kLanServiceType), [weak](MdnsBrowseEvent event) {
                         const auto alive = weak.lock();
                         if (!alive || alive->stopped()) return;
                         handle_lan_browse_event(*alive, event);
                       });
  if (!started) return core::unexpected(lan_unavailable());
  return {};
}


awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(use_awaitable);
}

// Resolves when the stop signal is raised (or its sender is gone); never
// otherwise. Checks the present value first: a receiver only sees changes.
awaitable<void> until_stopped(std::weak_ptr<LanService> weak) {
  core::WatchReceiver<bool> receiver = [&] {
    auto service = weak.lock();
    return service ? std::optional(service->stop_receiver()) : std::nullopt;
  }().value_or(core::make_watch<bool>(true).second);
  while (!receiver.get()) {
    if (!co_await receiver.changed()) co_return;
  }
}

awaitable<void> lan_connection_task(tcp::socket socket, LanConnectionPermits::Permit permit,
                                    std::weak_ptr<LanService> weak) {
  auto service = weak.lock();
  if (!service) co_return;
  try {
    // A revoked permit ends the connection: another has taken its place.
    auto pending = core::race(until_stopped(weak), permit.until_revoked(), sleep_for(kLanConnectionLimit),
                              lan_session_read(socket, service));
    co_await std::move(pending);
  } catch (const std::exception&) {
  }
  service.reset();
  boost::system::error_code ignored;
  socket.close(ignored);
  (void)permit;
}

// Returns once the page has room for another frame on the service's channel.
awaitable<void> page_room(std::weak_ptr<LanService> weak) {
  std::shared_ptr<EventChannel> events;
  if (auto service = weak.lock()) {
    std::lock_guard lock(service->mutex);
    events = service->shared.events;
  }
  if (events) co_await wait_for_room(*events);
}

awaitable<void> lan_accept_connections(tcp::acceptor& acceptor, std::weak_ptr<LanService> weak) {
  for (;;) {
    // Each connection carries one frame: while the page is behind, the next
    // connection waits in the listen queue (and its sender with it) before
    // its time limit starts.
    auto pending_room = core::race(until_stopped(weak), page_room(weak));
    if ((co_await std::move(pending_room)).index() == 0) break;
    auto pending_outcome = core::race(
        until_stopped(weak), acceptor.async_accept(boost::asio::as_tuple(use_awaitable)));
    auto outcome = co_await std::move(pending_outcome);
    if (outcome.index() == 0) break;
    auto [error, socket] = std::move(std::get<1>(outcome));
    if (error) {
      // A shortage for a moment (no descriptor or memory left) or a connection
      // gone before it was taken passes: the service must not stay up but
      // deaf. Anything else (the acceptor closed) ends the loop.
      if (auto service = weak.lock()) service->accept_failures.fetch_add(1, std::memory_order_relaxed);
      switch (core::accept_error_step(error)) {
        case core::AcceptStep::next:
          continue;
        case core::AcceptStep::pause: {
          auto pause = core::race(until_stopped(weak), sleep_for(core::kAcceptRetryPause));
          if ((co_await std::move(pause)).index() == 0) co_return;
          continue;
        }
        case core::AcceptStep::end:
          co_return;
      }
    }
    auto service = weak.lock();
    if (!service) break;
    boost::system::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    if (peer_error || !lan_address_in_interfaces(*service, peer) || !lan_service_is_current(*service)) continue;
    auto permit = service->connection_permits.try_acquire(peer.address());
    if (!permit) continue;
    auto* runtime = service->context.runtime;
    if (runtime == nullptr) continue;
    (void)runtime->spawn(lan_connection_task(std::move(socket), std::move(*permit), weak));
  }
}

awaitable<void> lan_accept_task(std::shared_ptr<tcp::acceptor> acceptor, std::weak_ptr<LanService> weak) {
  co_await lan_accept_connections(*acceptor, std::move(weak));
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

awaitable<void> lan_maintenance_task(std::weak_ptr<LanService> weak, LanListenerMap listeners) {
  auto deadline = std::chrono::steady_clock::now() + kLanFoundPeriod;
  for (;;) {
    auto pending_outcome = core::race(until_stopped(weak), sleep_for(kLanMaintenancePeriod));
    auto outcome = co_await std::move(pending_outcome);
    if (outcome.index() == 0) break;
    auto service = weak.lock();
    if (!service || !lan_service_is_current(*service)) break;
    auto* runtime = service->context.runtime;
    std::optional<std::vector<LanInterface>> interfaces;
    if (runtime != nullptr && service->context.list_interfaces) {
      auto list = service->context.list_interfaces;
      service.reset();
      auto job = [list] { return list(); };
      auto listing = runtime->run_blocking(std::move(job));
      interfaces = co_await std::move(listing);
      service = weak.lock();
      if (!service) break;
    }
    if (!interfaces) break;
    const auto addresses = list_lan_addresses(*interfaces);
    for (auto it = listeners.begin(); it != listeners.end();) {
      if (std::find(addresses.begin(), addresses.end(), it->first) == addresses.end()) {
        it->second.cancel();
        it = listeners.erase(it);
      } else {
        ++it;
      }
    }
    if (!add_lan_listeners(service->account, service, addresses, listeners)) break;
    {
      std::lock_guard lock(service->interfaces_mutex);
      service->interfaces = std::move(*interfaces);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      deadline = std::chrono::steady_clock::now() + kLanFoundPeriod;
      (void)announce_lan_found(service->account, *service);
    }
  }
  for (auto& [address, task] : listeners) task.cancel();
}

} // namespace

bool policy_allows_lan(const DirectPolicy* policy, std::string_view account) {
  return policy != nullptr && policy->account == account &&
         (policy->mode == Mode::fallback || policy->mode == Mode::dark || policy->mode == Mode::local);
}

LanResult<RegistrationMap> index_registrations(const DirectPolicy& policy,
                                               const std::vector<Registration>& registrations) {
  RegistrationMap entries;
  std::set<LanTag> local_tags;
  for (const auto& registration : registrations) {
    const auto tag = parse_lan_tag(registration.tag);
    const auto local_tag = parse_lan_tag(registration.localTag);
    if (!tag || !local_tag) return core::unexpected(lan_unavailable());
    if (!lan_peer_admitted(policy, registration.peerAccount, registration.peerDevice))
      return core::unexpected(lan_unavailable());
    if (!local_tags.insert(*local_tag).second) return core::unexpected(lan_unavailable());
    RegistrationEntry entry{policy.local_device_id, registration.peerAccount, registration.peerDevice, *local_tag};
    if (!entries.emplace(*tag, std::move(entry)).second) return core::unexpected(lan_unavailable());
  }
  for (const auto& local : local_tags)
    if (entries.contains(local)) return core::unexpected(lan_unavailable());
  return entries;
}

// ---- service ----

namespace {

boost::asio::ip::address permit_key(boost::asio::ip::address remote) {
  if (remote.is_v6()) {
    auto v6 = remote.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    v6.scope_id(0);
    return v6;
  }
  return remote;
}

// The network of a permit key: its IPv4 /24 or IPv6 /64.
boost::asio::ip::address network_key(const boost::asio::ip::address& key) {
  if (key.is_v4()) return boost::asio::ip::make_address_v4(key.to_v4().to_uint() & 0xFFFFFF00u);
  auto bytes = key.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

} // namespace

std::optional<LanConnectionPermits::Permit> LanConnectionPermits::try_acquire(const boost::asio::ip::address& remote) {
  const auto key = permit_key(remote);
  const auto network = network_key(key);
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  const auto count = [](const std::map<boost::asio::ip::address, std::size_t>& map,
                        const boost::asio::ip::address& at) {
    const auto it = map.find(at);
    return it == map.end() ? std::size_t{0} : it->second;
  };
  const std::size_t held = count(state.by_address, key);
  const std::size_t in_network = count(state.by_network, network);
  if (held >= kLanPermits) return std::nullopt;
  const bool network_full = in_network >= kLanConnectionPermitsPerNetwork;
  const bool all_full = state.held.size() >= kLanConnectionPermitsInAll;
  if (network_full || all_full) {
    if (state.revoked_open >= kLanConnectionPermitsInAll) return std::nullopt;
    // The network to take from: this one when it is full, else the one
    // holding the most, if it holds more than this one.
    boost::asio::ip::address from = network;
    if (!network_full) {
      std::size_t most = in_network;
      bool found = false;
      for (const auto& [at, n] : state.by_network) {
        if (n > most) {
          most = n;
          from = at;
          found = true;
        }
      }
      if (!found) return std::nullopt;
    }
    // Of its addresses, the one holding the most, if more than this one;
    // of several such, the first met oldest first. Held is kept oldest
    // first, so where an address is first met is its oldest permit.
    auto oldest = state.held.end();
    std::size_t most = held;
    for (auto it = state.held.begin(); it != state.held.end(); ++it) {
      if ((*it)->network != from) continue;
      const auto n = count(state.by_address, (*it)->remote);
      if (n > most) {
        most = n;
        oldest = it;
      }
    }
    if (oldest == state.held.end()) return std::nullopt;
    auto record = *oldest;
    state.held.erase(oldest);
    record->revoked = true;
    ++state.revoked_open;
    for (auto [map, at] : {std::pair{&state.by_address, &record->remote}, std::pair{&state.by_network, &record->network}}) {
      const auto it = map->find(*at);
      if (it != map->end() && --it->second == 0) map->erase(it);
    }
    record->revoke.send(true);
  }
  ++state.by_address[key];
  ++state.by_network[network];
  auto record = std::make_shared<Record>();
  record->remote = key;
  record->network = network;
  state.held.push_back(record);
  return Permit(state_, std::move(record));
}

std::size_t LanConnectionPermits::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

std::size_t LanConnectionPermits::held_by(const boost::asio::ip::address& remote) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->by_address.find(permit_key(remote));
  return it == state_->by_address.end() ? 0 : it->second;
}

std::size_t LanConnectionPermits::held_in_network_of(const boost::asio::ip::address& remote) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->by_network.find(network_key(permit_key(remote)));
  return it == state_->by_network.end() ? 0 : it->second;
}

LanConnectionPermits::Permit::~Permit() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  if (record_->revoked) {
    --state.revoked_open;
    return;
  }
  std::erase(state.held, record_);
  for (auto [map, key] : {std::pair{&state.by_address, &record_->remote}, std::pair{&state.by_network, &record_->network}}) {
    const auto it = map->find(*key);
    if (it != map->end() && --it->second == 0) map->erase(it);
  }
}

bool LanConnectionPermits::Permit::revoked() const {
  std::lock_guard lock(state_->mutex);
  return record_->revoked;
}

awaitable<void> LanConnectionPermits::Permit::until_revoked() const {
  auto receiver = revoked_;
  // The record, and so its sender, lives as long as this permit.
  while (!receiver.get()) {
    if (!co_await receiver.changed()) co_return;
  }
}

LanService::LanService(LanContext context_in, std::string account_in, std::unique_ptr<MdnsResponder> responder_in,
                       std::vector<LanInterface> interfaces_in, std::uint64_t direct_epoch_in, std::uint16_t port_in,
                       std::shared_ptr<EventChannel> events)
    : context(std::move(context_in)),
      account(std::move(account_in)),
      direct_epoch(direct_epoch_in),
      port(port_in),
      responder(std::move(responder_in)),
      interfaces(std::move(interfaces_in)) {
  shared.events = std::move(events);
}

LanService::~LanService() {
  shutdown();
  // The last reference may be dropped on the responder's own thread (a browse
  // event that outlived the slot's reference); a thread of its own joins it.
  if (responder) std::thread([held = std::move(responder)] {}).detach();
}

void LanService::shutdown() {
  {
    std::lock_guard lock(stop_mutex_);
    if (stop_.get()) return;
    stop_.send(true);
  }
  if (!responder) return;
  if (responder->shutdown() != MdnsShutdown::queue_full) return;
  // The responder's queue is momentarily full: retry from a short task that
  // owns nothing of the service but the responder.
  auto* runtime = context.runtime;
  if (runtime == nullptr) return;
  std::shared_ptr<MdnsResponder> held(std::move(responder));
  (void)runtime->spawn([](std::shared_ptr<MdnsResponder> responder) -> awaitable<void> {
    for (int attempt = 0; attempt < 20; ++attempt) {
      co_await sleep_for(std::chrono::milliseconds(10));
      if (responder->shutdown() != MdnsShutdown::queue_full) co_return;
    }
  }(std::move(held)));
}

bool lan_service_is_current(const LanService& service) {
  if (service.stopped()) return false;
  return service.context.layer->with_policy_epoch([&](const DirectPolicy* policy, std::uint64_t epoch) {
    return policy_allows_lan(policy, service.account) && epoch == service.direct_epoch;
  });
}

bool lan_address_in_interfaces(const LanService& service, const LanEndpoint& endpoint) {
  const auto address = endpoint.address();
  const std::uint32_t scope = address.is_v6() ? address.to_v6().scope_id() : 0;
  if (!is_lan_address(address)) return false;
  std::lock_guard lock(service.interfaces_mutex);
  return address_in_interfaces(service.interfaces, address, scope);
}

void handle_lan_browse_event(LanService& service, const MdnsBrowseEvent& event) {
  if (event.kind == MdnsBrowseEvent::Kind::other) return;
  const std::string_view name = event.full_name;
  const std::string_view type = kLanServiceType;
  if (name.size() <= type.size() || !name.ends_with(type)) return;
  if (name[name.size() - type.size() - 1] != '.') return;
  const auto instance = name.substr(0, name.size() - type.size() - 1);
  const auto tag = parse_lan_tag(instance);
  if (!tag) return;
  if (event.kind == MdnsBrowseEvent::Kind::removed) {
    std::lock_guard lock(service.mutex);
    service.shared.discovered.erase(*tag);
    return;
  }
  const std::string expected = std::string(instance) + ".local.";
  if (event.host_name.size() != expected.size() ||
      !std::equal(expected.begin(), expected.end(), event.host_name.begin(), [](char a, char b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
      }))
    return;
  (void)record_lan_discovery(service, *tag, event);
}

LanResult<void> record_lan_discovery(LanService& service, const LanTag& tag, const MdnsBrowseEvent& event) {
  return service.context.layer->with_policy_epoch([&](const DirectPolicy* policy,
                                                      std::uint64_t epoch) -> LanResult<void> {
    if (auto ok = check_layer(service, policy, epoch); !ok) return ok;
    std::lock_guard lock(service.mutex);
    auto& shared = service.shared;
    if (admitted_entry(*policy, shared, tag) == nullptr) return {};
    std::vector<LanEndpoint> kept;
    if (event.port != 0) {
      for (const auto& [address, index] : event.addresses) {
        if (!is_lan_address(address)) continue;
        LanEndpoint endpoint(address, event.port);
        if (address.is_v6()) {
          auto v6 = address.to_v6();
          const auto b = v6.to_bytes();
          const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
          if (link_local && index == 0) continue;
          v6.scope_id(link_local ? index : 0);
          endpoint = LanEndpoint(v6, event.port);
        }
        if (!lan_address_in_interfaces(service, endpoint)) continue;
        kept.push_back(endpoint);
      }
    }
    sort_lan_endpoints(kept);
    if (kept.size() > kMaxPeerAddresses) kept.resize(kMaxPeerAddresses);
    if (kept.empty()) {
      shared.discovered.erase(tag);
      return {};
    }
    const bool fresh = !shared.discovered.contains(tag);
    shared.discovered[tag] = std::move(kept);
    if (fresh) send_event(shared.events, found_lan_event(tag));
    return {};
  });
}

LanResult<void> announce_lan_found(std::string_view account, LanService& service) {
  return service.context.layer->with_policy_epoch([&](const DirectPolicy* policy,
                                                      std::uint64_t epoch) -> LanResult<void> {
    if (!policy_allows_lan(policy, account)) return core::unexpected(lan_direct_unavailable());
    if (service.stopped() || epoch != service.direct_epoch) return {};
    std::lock_guard lock(service.mutex);
    for (const auto& [tag, addresses] : service.shared.discovered) {
      if (admitted_entry(*policy, service.shared, tag) == nullptr) continue;
      const bool inside = std::any_of(addresses.begin(), addresses.end(),
                                      [&](const LanEndpoint& e) { return lan_address_in_interfaces(service, e); });
      if (inside) send_event(service.shared.events, found_lan_event(tag));
    }
    return {};
  });
}

// ---- listeners ----

LanResult<std::shared_ptr<tcp::acceptor>> bind_lan_listener(boost::asio::any_io_executor executor,
                                                            LanEndpoint address, std::uint16_t port) {
  address.port(port);
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code error;
  acceptor->open(address.protocol(), error);
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error && address.address().is_v6()) acceptor->set_option(boost::asio::ip::v6_only(true), error);
  if (!error) acceptor->bind(address, error);
  if (!error) acceptor->listen(128, error);
  if (!error) acceptor->non_blocking(true, error);
  if (error) return core::unexpected(error.message());
  return acceptor;
}

LanResult<LanListenerSet> bind_lan_listeners(boost::asio::any_io_executor executor,
                                             const std::vector<LanInterface>& interfaces) {
  LanListenerSet set;
  for (const auto& address : list_lan_addresses(interfaces)) {
    auto acceptor = bind_lan_listener(executor, address, set.port);
    if (!acceptor) continue;
    boost::system::error_code error;
    const auto local = (*acceptor)->local_endpoint(error);
    if (error) continue;
    set.port = local.port();
    set.listeners.push_back({address, std::move(acceptor).value()});
  }
  if (set.listeners.empty()) return core::unexpected(lan_unavailable());
  return set;
}

core::Task<void> spawn_lan_accept(std::shared_ptr<tcp::acceptor> acceptor, const std::shared_ptr<LanService>& service) {
  return service->context.runtime->spawn(lan_accept_task(std::move(acceptor), service));
}

LanResult<void> add_lan_listeners(std::string_view account, const std::shared_ptr<LanService>& service,
                                  const std::vector<LanEndpoint>& addresses, LanListenerMap& map) {
  return service->context.layer->with_policy_epoch([&](const DirectPolicy* policy,
                                                       std::uint64_t epoch) -> LanResult<void> {
    if (!policy_allows_lan(policy, account)) return core::unexpected(lan_direct_unavailable());
    if (service->stopped() || epoch != service->direct_epoch) return {};
    for (const auto& address : addresses) {
      if (map.contains(address)) continue;
      auto acceptor = bind_lan_listener(service->context.runtime->executor(), address, service->port);
      if (!acceptor) continue;
      map.emplace(address, spawn_lan_accept(std::move(acceptor).value(), service));
    }
    std::lock_guard lock(service->listener_mutex);
    service->listener_addresses.clear();
    for (const auto& address : addresses) service->listener_addresses.insert(address.address());
    return {};
  });
}

// ---- frames over TCP ----

awaitable<LanResult<void>> lan_session_read(tcp::socket& socket, std::shared_ptr<LanService> service) {
  std::array<std::uint8_t, kLanHeaderBytes> header_bytes{};
  auto [header_error, header_read] =
      co_await boost::asio::async_read(socket, boost::asio::buffer(header_bytes), boost::asio::as_tuple(use_awaitable));
  if (header_error || header_read != header_bytes.size()) co_return core::unexpected(lan_unavailable());
  const auto header = parse_lan_header(header_bytes);
  if (!header) co_return core::unexpected(lan_unavailable());

  auto check = [&](bool count_budget) {
    return service->context.layer->with_policy_epoch(
        [&](const DirectPolicy* policy, std::uint64_t epoch) -> LanResult<RegistrationEntry> {
          if (auto ok = check_layer(*service, policy, epoch); !ok) return core::unexpected(ok.error());
          std::lock_guard lock(service->mutex);
          const auto* entry = admitted_entry(*policy, service->shared, header->tag);
          if (entry == nullptr) return core::unexpected(lan_unavailable());
          if (count_budget && !service->shared.budget.admit(header->length, std::chrono::steady_clock::now()))
            return core::unexpected(lan_unavailable());
          return *entry;
        });
  };
  auto kept = check(true);
  if (!kept) co_return core::unexpected(kept.error());

  std::vector<std::uint8_t> payload(header->length, 0);
  auto [payload_error, payload_read] =
      co_await boost::asio::async_read(socket, boost::asio::buffer(payload), boost::asio::as_tuple(use_awaitable));
  if (payload_error || payload_read != payload.size()) co_return core::unexpected(lan_unavailable());

  co_return service->context.layer->with_policy_epoch(
      [&](const DirectPolicy* policy, std::uint64_t epoch) -> LanResult<void> {
        if (auto ok = check_layer(*service, policy, epoch); !ok) return ok;
        std::lock_guard lock(service->mutex);
        const auto* entry = admitted_entry(*policy, service->shared, header->tag);
        if (entry == nullptr || !(*entry == *kept)) return core::unexpected(lan_unavailable());
        const auto& events = service->shared.events;
        if (!events || !events->send(packet_lan_event(header->tag, payload)))
          return core::unexpected(lan_unavailable());
        return {};
      });
}

namespace {

struct SendLookup {
  RegistrationEntry entry;
  std::vector<LanEndpoint> addresses;
};

// The checks of a send, taken again at every step; with `endpoint` also that
// the address is still inside the interfaces and still discovered.
LanResult<SendLookup> send_checks(const LanService& service, const LanTag& tag, const RegistrationEntry* expected,
                                  const LanEndpoint* endpoint) {
  return service.context.layer->with_policy_epoch(
      [&](const DirectPolicy* policy, std::uint64_t epoch) -> LanResult<SendLookup> {
        if (auto ok = check_layer(service, policy, epoch); !ok) return core::unexpected(ok.error());
        auto& mutable_service = const_cast<LanService&>(service);
        std::lock_guard lock(mutable_service.mutex);
        const auto& shared = mutable_service.shared;
        const auto* entry = admitted_entry(*policy, shared, tag);
        if (entry == nullptr || (expected != nullptr && !(*entry == *expected)))
          return core::unexpected(lan_unavailable());
        const auto found = shared.discovered.find(tag);
        if (found == shared.discovered.end() || found->second.empty()) return core::unexpected(lan_unavailable());
        if (endpoint != nullptr) {
          if (!lan_address_in_interfaces(service, *endpoint)) return core::unexpected(lan_unavailable());
          if (std::find(found->second.begin(), found->second.end(), *endpoint) == found->second.end())
            return core::unexpected(lan_unavailable());
        }
        return SendLookup{*entry, found->second};
      });
}

// Whether every byte written to `socket` has reached the other side's kernel.
bool all_acknowledged(tcp::socket& socket) {
  int unacknowledged = 0;
  return ::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

// What the receiver did with a frame written whole. No byte ever comes back,
// so its socket tells: a receiver reads a frame whole and then closes (its
// end of stream, after it acknowledged every byte), and one that turns a
// connection away closes it with the frame unread, which resets it. One that
// has done neither by the deadline holds the frame queued when it has
// acknowledged every byte.
awaitable<LanResult<void>> receiver_verdict(tcp::socket& socket, std::chrono::steady_clock::time_point deadline) {
  std::array<std::uint8_t, 64> sink{};
  for (;;) {
    auto pending = core::race(sleep_until(deadline),
                              socket.async_wait(tcp::socket::wait_read, boost::asio::as_tuple(use_awaitable)));
    auto waited = co_await std::move(pending);
    if (waited.index() == 0) {
      if (all_acknowledged(socket)) co_return LanResult<void>{};
      co_return core::unexpected(lan_unavailable());
    }
    boost::system::error_code error;
    (void)socket.read_some(boost::asio::buffer(sink), error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) continue;
    if (error == boost::asio::error::eof && all_acknowledged(socket)) co_return LanResult<void>{};
    if (error) co_return core::unexpected(lan_unavailable());
    // Bytes a receiver should not send are dropped; its close still decides.
  }
}

// Every wait ends by `deadline`, the end of the send's time.
awaitable<LanResult<void>> connect_and_write(std::shared_ptr<LanService> service, LanTag tag, SendLookup lookup,
                                             std::vector<std::uint8_t> frame,
                                             std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& address : lookup.addresses) {
    if (!send_checks(*service, tag, &lookup.entry, &address)) continue;
    tcp::socket socket(executor);
    const auto attempt_end = std::min(std::chrono::steady_clock::now() + kLanAttemptLimit, deadline);
    auto pending_attempt = core::race(sleep_until(attempt_end),
                                      socket.async_connect(address, boost::asio::as_tuple(use_awaitable)));
    auto attempt = co_await std::move(pending_attempt);
    if (attempt.index() == 0 || std::get<0>(std::get<1>(attempt))) continue;
    if (!send_checks(*service, tag, &lookup.entry, &address)) continue;
    std::size_t written = 0;
    LanResult<void> outcome;
    while (written < frame.size()) {
      if (auto ok = send_checks(*service, tag, &lookup.entry, &address); !ok) {
        outcome = core::unexpected(ok.error());
        break;
      }
      auto pending_write = core::race(
          sleep_until(deadline),
          socket.async_write_some(boost::asio::buffer(frame.data() + written, frame.size() - written),
                                  boost::asio::as_tuple(use_awaitable)));
      auto step = co_await std::move(pending_write);
      if (step.index() == 0) {
        outcome = core::unexpected(lan_unavailable());
        break;
      }
      auto [error, count] = std::get<1>(step);
      if (error || count == 0) {
        outcome = core::unexpected(lan_unavailable());
        break;
      }
      written += count;
    }
    // Written is not delivered: the receiver may still turn the frame away.
    if (outcome) outcome = co_await receiver_verdict(socket, deadline);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_return outcome;
  }
  co_return core::unexpected(lan_unavailable());
}

} // namespace

awaitable<LanResult<void>> lan_frame_send(LanServiceSlot& slot, std::string window, std::string account,
                                          std::string tag_text, std::vector<std::uint8_t> bytes) {
  if (window != "main") co_return core::unexpected(lan_direct_unavailable());
  const auto tag = parse_lan_tag(tag_text);
  if (!tag || bytes.empty() || bytes.size() > kLanMaxPayload) co_return core::unexpected(lan_unavailable());
  auto service = slot.current_service_of(account);
  if (!service) co_return core::unexpected(lan_unavailable());
  auto permit = service->send_permits.try_acquire();
  if (!permit) co_return core::unexpected(lan_unavailable());
  auto lookup = send_checks(*service, *tag, nullptr, nullptr);
  if (!lookup) co_return core::unexpected(lookup.error());
  auto frame = encode_lan_frame(lookup->entry.local_tag, bytes);
  std::weak_ptr<LanService> weak = service;
  const auto deadline = std::chrono::steady_clock::now() + kLanSendLimit;
  try {
    auto pending_outcome = core::race(
        until_stopped(weak), connect_and_write(service, *tag, std::move(lookup).value(), std::move(frame), deadline));
    auto outcome = co_await std::move(pending_outcome);
    if (outcome.index() != 1) co_return core::unexpected(lan_unavailable());
    co_return std::get<1>(std::move(outcome));
  } catch (const std::exception&) {
    co_return core::unexpected(lan_unavailable());
  }
}

// ---- the slot ----

LanServiceSlot::~LanServiceSlot() {
  std::shared_ptr<LanService> service;
  {
    std::lock_guard lock(mutex_);
    service = std::move(service_);
  }
  if (service) service->shutdown();
}

LanContext LanServiceSlot::context() {
  std::lock_guard lock(mutex_);
  return context_;
}

void LanServiceSlot::set_runtime(core::Runtime* runtime) {
  std::lock_guard lock(mutex_);
  context_.runtime = runtime;
}

std::uint64_t LanServiceSlot::stop_counter() {
  std::lock_guard lock(mutex_);
  return stop_counter_;
}

std::shared_ptr<LanService> LanServiceSlot::service_of(std::string_view account) {
  std::lock_guard lock(mutex_);
  return service_ && service_->account == account ? service_ : nullptr;
}

std::shared_ptr<LanService> LanServiceSlot::current_service_of(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (!service_ || service_->account != account || !lan_service_is_current(*service_)) return nullptr;
  return service_;
}

LanResult<void> LanServiceSlot::start(const std::string& account, const std::vector<Registration>& registrations,
                                      std::vector<LanInterface> interfaces, std::shared_ptr<EventChannel> events,
                                      std::uint64_t expected_counter) {
  std::unique_lock lock(mutex_);
  if (stop_counter_ != expected_counter) return core::unexpected(lan_unavailable());
  if (context_.runtime == nullptr || context_.layer == nullptr) return core::unexpected(lan_unavailable());
  std::shared_ptr<LanService> service;
  LanListenerSet listeners;
  auto built = context_.layer->with_policy_epoch([&](const DirectPolicy* policy,
                                                     std::uint64_t epoch) -> LanResult<void> {
    if (!policy_allows_lan(policy, account)) return core::unexpected(lan_direct_unavailable());
    auto entries = index_registrations(*policy, registrations);
    if (!entries) return core::unexpected(entries.error());
    auto bound = bind_lan_listeners(context_.runtime->executor(), interfaces);
    if (!bound) return core::unexpected(bound.error());
    listeners = std::move(bound).value();
    auto responder = context_.make_responder ? context_.make_responder() : nullptr;
    if (!responder) return core::unexpected(lan_unavailable());
    service = std::make_shared<LanService>(context_, account, std::move(responder), std::move(interfaces), epoch,
                                           listeners.port, nullptr);
    {
      std::lock_guard addresses(service->listener_mutex);
      for (const auto& listener : listeners.listeners) service->listener_addresses.insert(listener.address.address());
    }
    std::weak_ptr<LanService> weak = service;
    service->responder->restrict_interfaces([weak](const boost::asio::ip::address& address) {
      const auto alive = weak.lock();
      if (!alive) return false;
      std::lock_guard addresses(alive->listener_mutex);
      return alive->listener_addresses.contains(address);
    });
    // Only the registered peers' instances are worth remembering: names
    // anyone on the link announces must not fill the responder's tables.
    service->responder->want_instances([weak](std::string_view label) {
      const auto alive = weak.lock();
      const auto tag = parse_lan_tag(label);
      if (!alive || !tag) return false;
      std::lock_guard lock(alive->mutex);
      return alive->shared.registrations.contains(*tag);
    });
    if (auto applied = apply_lan_registrations(*service, std::move(entries).value(), std::move(events)); !applied)
      return applied;
    return start_lan_browse(service);
  });
  if (!built) {
    if (service) service->shutdown();
    return built;
  }
  LanListenerMap map;
  for (auto& listener : listeners.listeners)
    map.emplace(listener.address, spawn_lan_accept(std::move(listener.acceptor), service));
  (void)context_.runtime->spawn(lan_maintenance_task(service, std::move(map)));
  auto old = std::exchange(service_, service);
  if (old) old->shutdown();
  return {};
}

LanResult<void> LanServiceSlot::update(const std::shared_ptr<LanService>& service, std::string_view account,
                                       const std::vector<Registration>& registrations,
                                       std::shared_ptr<EventChannel> events) {
  return service->context.layer->with_policy_epoch([&](const DirectPolicy* policy,
                                                       std::uint64_t epoch) -> LanResult<void> {
    if (!policy_allows_lan(policy, account)) return core::unexpected(lan_direct_unavailable());
    if (service->stopped() || epoch != service->direct_epoch) return core::unexpected(lan_unavailable());
    auto entries = index_registrations(*policy, registrations);
    if (!entries) return core::unexpected(entries.error());
    if (auto applied = apply_lan_registrations(*service, std::move(entries).value(), std::move(events)); !applied)
      return applied;
    return start_lan_browse(service);
  });
}

void LanServiceSlot::stop(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (service_ && service_->account != account) return;
  ++stop_counter_;
  if (auto old = std::move(service_)) old->shutdown();
}

void LanServiceSlot::recheck() {
  std::lock_guard lock(mutex_);
  if (!service_) return;
  const bool keep = context_.layer->with_policy_epoch([&](const DirectPolicy* policy, std::uint64_t epoch) {
    if (!policy_allows_lan(policy, service_->account) || epoch != service_->direct_epoch) return false;
    RegistrationMap reduced;
    std::shared_ptr<EventChannel> events;
    bool dropped = false;
    {
      std::lock_guard shared_lock(service_->mutex);
      events = service_->shared.events;
      for (const auto& [tag, entry] : service_->shared.registrations) {
        if (entry.owner_device == policy->local_device_id &&
            lan_peer_admitted(*policy, entry.peer_account, entry.peer_device))
          reduced.emplace(tag, entry);
        else
          dropped = true;
      }
    }
    if (!dropped) return true;
    if (reduced.empty()) return false;
    return static_cast<bool>(apply_lan_registrations(*service_, std::move(reduced), std::move(events)));
  });
  if (keep) return;
  ++stop_counter_;
  if (auto old = std::move(service_)) old->shutdown();
}

// ---- the route "lan" ----

LanResult<bool> lan_route_admitted(std::string_view account, const LanRouteContext& route) {
  (void)account;
  const auto& service = *route.service;
  return service.context.layer->with_policy_epoch([&](const DirectPolicy* policy,
                                                      std::uint64_t epoch) -> LanResult<bool> {
    if (!policy_allows_lan(policy, service.account)) return core::unexpected(lan_direct_unavailable());
    if (service.stopped() || epoch != service.direct_epoch) return false;
    return lan_peer_admitted(*policy, route.identity.peer_account, route.identity.peer_device);
  });
}

LanResult<LanRouteContext> prepare_lan_route(LanServiceSlot& slot, std::string_view account,
                                             const LinkIdentity& identity) {
  auto service = slot.service_of(account);
  if (!service) return core::unexpected(lan_unavailable());
  LanRouteContext route{identity, {}, std::move(service)};
  auto admitted = lan_route_admitted(account, route);
  if (!admitted || !*admitted) return core::unexpected(lan_unavailable());
  return route;
}

LanPeerStep lan_peer_step(std::string_view expected_host, std::uint16_t port, const LanService& service,
                          const MdnsHostEvent& event) {
  using Kind = MdnsHostEvent::Kind;
  if (event.kind == Kind::search_timed_out || event.kind == Kind::search_stopped) return {std::nullopt, true};
  if (event.kind != Kind::addresses_found || port == 0) return {};
  if (!core::ascii_iequals(event.host_name, expected_host)) return {};
  std::vector<LanEndpoint> acceptable;
  for (const auto& [address, index] : event.addresses) {
    if (!is_lan_address(address)) continue;
    LanEndpoint candidate(address, port);
    if (address.is_v6()) {
      auto v6 = address.to_v6();
      const auto b = v6.to_bytes();
      const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
      if (link_local && index == 0) continue;
      v6.scope_id(link_local ? index : 0);
      candidate = LanEndpoint(v6, port);
    }
    if (lan_address_in_interfaces(service, candidate)) acceptable.push_back(candidate);
  }
  if (acceptable.empty()) return {};
  sort_lan_endpoints(acceptable);
  return {acceptable.front(), true};
}

awaitable<std::optional<LanEndpoint>> resolve_lan_peer(std::string expected_host, std::uint16_t port,
                                                       std::shared_ptr<LanService> service,
                                                       std::function<awaitable<std::optional<MdnsHostEvent>>()> next) {
  for (;;) {
    auto event = co_await next();
    if (!event) co_return std::nullopt;
    auto step = lan_peer_step(expected_host, port, *service, *event);
    if (step.finished) co_return step.address;
  }
}

awaitable<std::optional<LanEndpoint>> resolve_lan_host(LanRouteContext route, std::string host_name,
                                                       std::uint16_t port) {
  auto service = route.service;
  if (!service || !service->responder) co_return std::nullopt;
  auto admitted = lan_route_admitted(service->account, route);
  if (!admitted || !*admitted) co_return std::nullopt;
  auto [sender, receiver] = core::make_bounded_queue<MdnsHostEvent>(64);
  auto events = std::make_shared<core::QueueReceiver<MdnsHostEvent>>(std::move(receiver));
  // The responder drops the callback, and with it the sender, when its search
  // ends: the stream then ends too.
  auto forward = [sender = std::move(sender)](MdnsHostEvent event) mutable { (void)sender.try_send(std::move(event)); };
  if (!service->responder->resolve_host(host_name, kLanResolveLimit, std::move(forward))) co_return std::nullopt;
  auto next = [events]() -> awaitable<std::optional<MdnsHostEvent>> {
    auto receiving = events->receive();
    auto event = co_await std::move(receiving);
    co_return event;
  };
  // Named first: temporaries inside a co_await expression are not safe with GCC 12.
  auto stopped = until_stopped(service);
  auto limit = sleep_for(kLanResolveLimit);
  auto waiting = resolve_lan_peer(host_name, port, service, std::move(next));
  auto racing = core::race(std::move(stopped), std::move(limit), std::move(waiting));
  auto outcome = co_await std::move(racing);
  if (outcome.index() != 2) co_return std::nullopt;
  co_return std::get<2>(std::move(outcome));
}

std::optional<LanEndpoint> wait_lan_host(const LanRouteContext& route, std::string host_name, std::uint16_t port) {
  auto service = route.service;
  if (!service || !service->responder) return std::nullopt;
  auto admitted = lan_route_admitted(service->account, route);
  if (!admitted || !*admitted) return std::nullopt;
  struct Search {
    std::mutex mutex;
    std::condition_variable changed;
    LanPeerStep step;
  };
  auto search = std::make_shared<Search>();
  // The responder calls on its own thread, and may keep the callback until
  // its search times out: the callback holds what it touches.
  auto forward = [search, service, host_name, port](MdnsHostEvent event) {
    std::lock_guard lock(search->mutex);
    if (search->step.finished) return;
    auto step = lan_peer_step(host_name, port, *service, event);
    if (!step.finished) return;
    search->step = std::move(step);
    search->changed.notify_all();
  };
  if (!service->responder->resolve_host(host_name, kLanResolveLimit, std::move(forward))) return std::nullopt;
  std::unique_lock lock(search->mutex);
  search->changed.wait_for(lock, kLanResolveLimit, [&] { return search->step.finished; });
  return search->step.address;
}

} // namespace vorn::peerweave
