#include "peerweave/friend_relay/friend_relay.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vorn/core/race.h>

#include "peerweave/account/account_scope.h"

namespace vorn::peerweave::friend_relay {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

core::Unexpected<std::string> unavailable() { return core::unexpected(std::string(kRelayUnavailable)); }
core::Unexpected<std::string> direct_unavailable() { return core::unexpected(std::string(kDirectUnavailable)); }

bool text_ok(const std::string& text) {
  if (text.empty() || text.size() > 256) return false;
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool lower_hex(std::string_view text, std::size_t size) {
  return text.size() == size &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hex_of(const EndpointKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// A spawned task may start inline on the spawning thread, which may hold the
// runtime's or the relay's lock: each task first yields to its executor.
asio::awaitable<void> yield_first() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> keep_alive(std::shared_ptr<FriendRelay> /*owner*/, asio::awaitable<void> body) {
  co_await yield_first();
  co_await std::move(body);
}

} // namespace

std::string_view status_text(RelayStatus status) {
  switch (status) {
    case RelayStatus::waiting: return "waiting";
    case RelayStatus::active: return "active";
    case RelayStatus::unavailable: return "unavailable";
  }
  return "unavailable";
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::shared_ptr<FriendRelay> FriendRelay::create(FriendRelayDeps deps) {
  return std::shared_ptr<FriendRelay>(new FriendRelay(std::move(deps)));
}

FriendRelay::FriendRelay(FriendRelayDeps deps) : deps_(std::move(deps)) {}

FriendRelay::~FriendRelay() = default;

void FriendRelay::attach(core::Runtime* runtime, std::function<core::DirResult()> app_data_dir,
                         RelayNetworkPtr network) {
  std::lock_guard lock(mutex_);
  deps_.runtime = runtime;
  deps_.app_data_dir = std::move(app_data_dir);
  deps_.network = std::move(network);
}

bool FriendRelay::power() const { return power_supply_status(deps_.power_supply_root); }

bool FriendRelay::mapping_usable(const Runtime& runtime) const {
  return !runtime.mapping || port_mapping::deadline_not_reached(*runtime.mapping->expiry(), *deps_.clock);
}

void FriendRelay::stop_relay_runtime(TimePoint now) {
  ++generation_;
  start_pending_ = false;
  if (runtime_) {
    if (runtime_->loop) runtime_->loop->cancel();
    runtime_.reset();
  }
  auto sessions = std::exchange(sessions_, {});
  if (config_) {
    for (auto& [id, session] : sessions) {
      if (session.expiry > now) retire_relay_request(config_->account, id, session.expiry, now);
    }
  }
}

void FriendRelay::expire_relay_sessions(TimePoint now, std::uint64_t now_ms) {
  std::erase_if(retired_, [&](const auto& entry) { return entry.second <= now; });
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.expiry > now && it->second.wall_expiry_ms > now_ms) {
      ++it;
      continue;
    }
    const std::string id = it->first;
    it = sessions_.erase(it);
    if (config_) retire_relay_request(config_->account, id, now + kRetirement, now);
  }
}

void FriendRelay::retire_relay_request(const std::string& account, const std::string& request_id, TimePoint until,
                                       TimePoint now) {
  std::erase_if(retired_, [&](const auto& entry) { return entry.second <= now; });
  const auto key = std::pair(account, request_id);
  const auto found = retired_.find(key);
  if (found == retired_.end() && retired_.size() >= kMaxRetired) {
    lockout_until_ = now + kLockout;
    return;
  }
  if (found == retired_.end()) {
    retired_.emplace(key, until);
  } else {
    found->second = std::max(found->second, until);
  }
}

boost::asio::awaitable<core::Expected<RelayStatus, std::string>> FriendRelay::configure(ConfigureRequest request) {
  using Result = core::Expected<RelayStatus, std::string>;
  if (request.window != "main") co_return direct_unavailable();
  if (auto scope = parse_account_scope("central", request.account_id); !scope) {
    co_return core::unexpected(std::move(scope).error());
  }
  if (request.max_bytes_per_day == 0 || request.max_bytes_per_day > kMaxBytesPerDay) co_return unavailable();
  if (request.peers.size() > kMaxPeers) co_return unavailable();
  for (const auto& peer : request.peers) {
    if (!text_ok(peer.account) || peer.account == request.account_id) co_return unavailable();
    if (!text_ok(peer.device) || !lower_hex(peer.endpoint, 64)) co_return unavailable();
  }
  const bool power_ok = request.enabled && power();
  auto data_dir = deps_.app_data_dir ? deps_.app_data_dir() : core::DirResult(core::unexpected(std::string()));
  if (!data_dir) co_return unavailable();
  const auto budget_dir = data_dir.value() / "peerweave" / "friend-relay";

  std::uint64_t start_generation = 0;
  core::Runtime* runtime = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto now = deps_.clock->now();
    if (!policy_ || policy_->account != request.account_id) co_return Result(RelayStatus::waiting);
    std::set<RelayDevice> admitted;
    for (const auto& peer : request.peers) {
      if (policy_->devices.contains(peer)) admitted.insert(peer);
    }
    if (!request.enabled || admitted.empty()) {
      stop_relay_runtime(now);
      config_.reset();
      co_return Result(RelayStatus::waiting);
    }
    Config wanted{request.account_id, std::move(admitted), request.max_bytes_per_day};
    if (!config_ || !(*config_ == wanted)) {
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto& peers = it->second.peers;
        if (wanted.peers.contains(peers[0]) && wanted.peers.contains(peers[1])) {
          ++it;
          continue;
        }
        const auto id = it->first;
        const auto until = it->second.expiry;
        it = sessions_.erase(it);
        retire_relay_request(request.account_id, id, until, now);
      }
      config_ = std::move(wanted);
    }
    if (!power_ok) {
      stop_relay_runtime(now);
      co_return Result(RelayStatus::waiting);
    }
    if (!budget_) budget_.emplace(budget_dir);
    if (!day_charges_.has_room(*budget_, deps_.unix_ms() / kDayMs, config_->max_bytes_per_day)) {
      stop_relay_runtime(now);
      co_return Result(RelayStatus::unavailable);
    }
    if (runtime_ && mapping_usable(*runtime_)) co_return Result(RelayStatus::active);
    if (start_pending_) co_return Result(RelayStatus::waiting);
    stop_relay_runtime(now);
    start_pending_ = true;
    start_generation = generation_;
    runtime = deps_.runtime;
  }
  if (runtime == nullptr) {
    std::lock_guard lock(mutex_);
    if (generation_ == start_generation) start_pending_ = false;
    co_return Result(RelayStatus::unavailable);
  }
  auto task = runtime->spawn(run_start(start_generation));
  auto status = co_await task.join();
  if (!status) co_return Result(RelayStatus::unavailable);
  co_return Result(*status);
}

core::Expected<std::array<SideToken, 2>, std::string> FriendRelay::open(const OpenRequest& request) {
  if (request.window != "main") return direct_unavailable();
  if (auto scope = parse_account_scope("central", request.account_id); !scope) {
    return core::unexpected(std::move(scope).error());
  }
  const auto now = deps_.clock->now();
  const auto now_ms = deps_.unix_ms();
  const std::uint64_t lead = request.expires_at > now_ms ? request.expires_at - now_ms : 0;
  if (!lower_hex(request.request_id, 64)) return unavailable();
  if (lead == 0 || lead > kMaxOpenLeadMs) return unavailable();
  if (request.devices.size() != 2) return unavailable();
  const auto& a = request.devices[0];
  const auto& b = request.devices[1];
  if (!(a.account < b.account) || a.endpoint == b.endpoint) return unavailable();
  if (!power()) return unavailable();

  std::lock_guard lock(mutex_);
  expire_relay_sessions(now, now_ms);
  if (!runtime_ || !mapping_usable(*runtime_)) return unavailable();
  if (!config_ || config_->account != request.account_id) return unavailable();
  if (!config_->peers.contains(a) || !config_->peers.contains(b)) return unavailable();
  if (!policy_ || policy_->account != request.account_id) return unavailable();
  if (!policy_->devices.contains(a) || !policy_->devices.contains(b)) return unavailable();
  if (lockout_until_ && *lockout_until_ > now) return unavailable();
  if (retired_.contains(std::pair(request.account_id, request.request_id))) return unavailable();
  if (!budget_ || !day_charges_.has_room(*budget_, now_ms / kDayMs, config_->max_bytes_per_day)) return unavailable();
  if (const auto found = sessions_.find(request.request_id); found != sessions_.end()) {
    const auto& s = found->second;
    if (s.peers[0] != a || s.peers[1] != b || s.wall_expiry_ms != request.expires_at) return unavailable();
    return session_side_tokens(s);
  }
  if (sessions_.size() >= kMaxSessions) return unavailable();
  try {
    auto session = new_relay_session({a, b}, request.expires_at, now + std::chrono::milliseconds(lead),
                                      runtime_->advertised, now);
    const auto tokens = session_side_tokens(session);
    sessions_.emplace(request.request_id, std::move(session));
    return tokens;
  } catch (const std::exception&) {
    return unavailable();
  }
}

core::Expected<void, std::string> FriendRelay::close(std::string_view window, std::string_view account_id,
                                                     std::string_view request_id) {
  if (window != "main") return direct_unavailable();
  if (auto scope = parse_account_scope("central", account_id); !scope) {
    return core::unexpected(std::move(scope).error());
  }
  if (!lower_hex(request_id, 64)) return unavailable();
  std::lock_guard lock(mutex_);
  const auto now = deps_.clock->now();
  if (config_ && config_->account == account_id) sessions_.erase(std::string(request_id));
  retire_relay_request(std::string(account_id), std::string(request_id), now + kRetirement, now);
  return {};
}

void FriendRelay::apply_policy(const std::optional<std::string>& account, const AdmittedDevices& devices) {
  std::lock_guard lock(mutex_);
  const auto now = deps_.clock->now();
  const std::optional<std::string> current = policy_ ? std::optional(policy_->account) : std::nullopt;
  if (current != account) {
    stop_relay_runtime(now);
    config_.reset();
  }
  if (!account) {
    policy_.reset();
    return;
  }
  std::set<RelayDevice> relay_devices;
  for (const auto& [pair, key] : devices) {
    if (pair.first != *account) relay_devices.insert({pair.first, pair.second, hex_of(key)});
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto& peers = it->second.peers;
    if (relay_devices.contains(peers[0]) && relay_devices.contains(peers[1])) {
      ++it;
      continue;
    }
    const auto id = it->first;
    it = sessions_.erase(it);
    retire_relay_request(*account, id, now + kRetirement, now);
  }
  if (config_ && std::none_of(config_->peers.begin(), config_->peers.end(),
                              [&](const RelayDevice& d) { return relay_devices.contains(d); })) {
    stop_relay_runtime(now);
    config_.reset();
  }
  policy_ = Policy{*account, std::move(relay_devices)};
}

void FriendRelay::stop() {
  std::lock_guard lock(mutex_);
  stop_relay_runtime(deps_.clock->now());
  policy_.reset();
  config_.reset();
}

std::optional<Endpoint> FriendRelay::advertised_address() {
  std::lock_guard lock(mutex_);
  if (!runtime_) return std::nullopt;
  return runtime_->advertised;
}

std::uint64_t FriendRelay::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::size_t FriendRelay::session_count() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::uint64_t FriendRelay::datagrams_taken() const { return datagrams_taken_.load(std::memory_order_relaxed); }

std::uint64_t FriendRelay::budget_used() {
  std::lock_guard lock(mutex_);
  return budget_ ? budget_->used() : 0;
}

bool FriendRelay::relay_task_current(std::uint64_t generation) {
  if (!power()) return false;
  std::lock_guard lock(mutex_);
  return generation_ == generation && config_.has_value();
}

namespace {

bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
}

// A UDP socket bound on `local` (port 0: the system chooses).
std::optional<udp::socket> bind_socket(asio::any_io_executor executor, const udp::endpoint& local) {
  boost::system::error_code ec;
  udp::socket socket(executor);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return std::nullopt;
  return socket;
}

} // namespace

boost::asio::awaitable<RelayStatus> FriendRelay::run_start(std::uint64_t generation) {
  co_await yield_first();
  auto self = shared_from_this();
  auto executor = deps_.runtime->executor();
  std::optional<udp::socket> socket;
  std::optional<port_mapping::MappedPort> mapping;
  Endpoint advertised;
  bool give_up = !relay_task_current(generation);
  bool bound = false;
  if (!give_up) {
    if (const auto a = deps_.network->public_address_probe()) {
      socket = bind_socket(executor, udp::endpoint(*a, 0));
      if (socket) {
        boost::system::error_code ec;
        const auto local = socket->local_endpoint(ec);
        if (ec) {
          socket.reset();
          give_up = true;
        } else if (port_mapping::is_public_ipv4(*a)) {
          advertised = local;
          bound = true;
        } else {
          auto still_wanted = [weak = std::weak_ptr(self), generation] {
            auto relay = weak.lock();
            return relay && relay->relay_task_current(generation);
          };
          auto mapping_task = deps_.network->map_port(still_wanted, port_mapping::SocketV4{*a, local.port()});
          mapping = co_await std::move(mapping_task);
          if (mapping && port_mapping::is_public_ipv4(mapping->external().address) &&
              port_mapping::deadline_not_reached(*mapping->expiry(), *deps_.clock)) {
            advertised = Endpoint(mapping->external().address, mapping->external().port);
            bound = true;
          } else {
            mapping.reset();
            socket.reset();
          }
        }
      }
    }
  }
  if (!give_up && !bound) {
    if (relay_task_current(generation) && power()) {
      for (const auto& v6 : deps_.network->global_ipv6_addresses()) {
        socket = bind_socket(executor, udp::endpoint(asio::ip::address_v6(v6.to_bytes(), 0), 0));
        if (!socket) continue;
        boost::system::error_code ec;
        const auto local = socket->local_endpoint(ec);
        if (ec) {
          socket.reset();
        } else {
          advertised = local;
          bound = true;
        }
        break;
      }
    }
  }

  std::lock_guard lock(mutex_);
  if (generation_ != generation) co_return RelayStatus::waiting;
  start_pending_ = false;
  if (!socket || !bound) co_return RelayStatus::unavailable;
  boost::system::error_code ec;
  const auto local = socket->local_endpoint(ec);
  if (ec) co_return RelayStatus::unavailable;
  if (!power()) co_return RelayStatus::waiting;
  if (runtime_ && runtime_->loop) runtime_->loop->cancel();
  auto loop = deps_.runtime->spawn(keep_alive(self, run_loop(std::move(*socket), local, advertised, generation)));
  runtime_ = Runtime{advertised, std::move(mapping), std::move(loop)};
  co_return RelayStatus::active;
}

bool FriendRelay::address_still_good(const Endpoint& local) {
  const auto ip = local.address();
  if (ip.is_v4()) return deps_.network->public_address_probe() == std::optional(ip.to_v4());
  const auto all = deps_.network->global_ipv6_addresses();
  const auto v6 = ip.to_v6();
  return std::any_of(all.begin(), all.end(), [&](const auto& a) { return a.to_bytes() == v6.to_bytes(); });
}

boost::asio::awaitable<void> FriendRelay::run_loop(udp::socket socket, Endpoint local, Endpoint advertised,
                                                   std::uint64_t generation) {
  auto& clock = *deps_.clock;
  auto transport = RelayTransportState::create(advertised, local.address(), clock.now());
  std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
  auto last_tick = clock.now();
  auto last_check = clock.now();
  auto next_tick = clock.now();
  const auto stop_if_own = [&] {
    std::lock_guard lock(mutex_);
    if (generation_ == generation) stop_relay_runtime(clock.now());
  };
  for (;;) {
    if (clock.now() >= next_tick) {
      const bool power_ok = power();
      const auto now = clock.now();
      last_tick = now;
      next_tick = std::max(next_tick + kTickPeriod, now);
      bool good = true;
      if (now - last_check >= kAddressRecheck) {
        good = address_still_good(local);
        last_check = now;
      }
      std::lock_guard lock(mutex_);
      if (generation_ != generation) co_return;
      if (!power_ok || !good || !runtime_ || !mapping_usable(*runtime_)) {
        stop_relay_runtime(now);
        co_return;
      }
      expire_relay_sessions(now, deps_.unix_ms());
      continue;
    }
    // A waiting datagram is taken at once; only an idle socket costs a wait.
    boost::system::error_code ec;
    udp::endpoint source;
    const auto n = socket.receive_from(asio::buffer(buffer), source, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto pending =
          core::race(clock.sleep_until(next_tick), socket.async_wait(udp::socket::wait_read, asio::use_awaitable));
      co_await std::move(pending);
      continue;
    }
    if (ec) {
      stop_if_own();
      co_return;
    }
    datagrams_taken_.fetch_add(1, std::memory_order_relaxed);
    if (!writable_now(socket.native_handle())) {
      co_await socket.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        stop_if_own();
        co_return;
      }
    }
    std::lock_guard lock(mutex_);
    const auto now = clock.now();
    const auto now_ms = deps_.unix_ms();
    if (generation_ != generation) co_return;
    if (!runtime_ || !mapping_usable(*runtime_)) {
      stop_relay_runtime(now);
      co_return;
    }
    if (!config_) co_return;
    auto answer = handle_relay_datagram(transport, sessions_, source, std::span(buffer.data(), n), now, now_ms);
    if (!answer) continue;
    const auto day = now_ms / kDayMs;
    const std::uint64_t cost = n + answer->bytes.size();
    if (!budget_ || !day_charges_.charge(*budget_, day, config_->max_bytes_per_day, cost, answer->unauthenticated))
      continue;
    const auto later = clock.now();
    const auto later_ms = deps_.unix_ms();
    const bool send = later_ms / kDayMs == day && (later < last_tick || later - last_tick < kTickPeriod) &&
                      runtime_ && mapping_usable(*runtime_) && (!answer->deadline || *answer->deadline > later) &&
                      (!answer->wall_expiry_ms || *answer->wall_expiry_ms > later_ms);
    if (send) socket.send_to(asio::buffer(answer->bytes), answer->destination, 0, ec);
  }
}

std::shared_ptr<FriendRelay> process_friend_relay() {
  static auto relay = [] {
    FriendRelayDeps deps;
    deps.clock = std::make_shared<core::SteadyClock>();
    deps.unix_ms = now_unix_ms;
    return FriendRelay::create(std::move(deps));
  }();
  return relay;
}

} // namespace vorn::peerweave::friend_relay
