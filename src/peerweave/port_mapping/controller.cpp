#include "peerweave/port_mapping/controller.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <future>
#include <vector>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "peerweave/port_mapping/ssdp.h"

namespace vorn::peerweave::port_mapping {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::seconds;

namespace {

constexpr std::uint32_t kNoLifetime = 0;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void random_bytes(void* out, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::size_t filled = 0;
  while (filled < size) {
    auto got = ::getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::terminate();  // the kernel's generator does not fail once booted
    }
    filled += static_cast<std::size_t>(got);
  }
}

bool always() { return true; }

// Runs `job` on `pool` and resumes the caller on its own executor.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::thread_pool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  auto task = [job = std::move(job)]() mutable -> asio::awaitable<R> { co_return job(); };
  auto pending = asio::co_spawn(pool.get_executor(), std::move(task), asio::use_awaitable);
  co_return co_await std::move(pending);
}

std::string upnp_port_arguments(std::uint16_t port) {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(port) +
         "</NewExternalPort><NewProtocol>UDP</NewProtocol>";
}

std::string add_port_mapping_arguments(const PortLease& lease, std::uint16_t port) {
  return upnp_port_arguments(port) + "<NewInternalPort>" + std::to_string(lease.local.port) +
         "</NewInternalPort><NewInternalClient>" + lease.local.address.to_string() +
         "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
         upnp_mapping_description(lease.nonce) + "</NewPortMappingDescription><NewLeaseDuration>" +
         std::to_string(kUpnpLeaseDuration) + "</NewLeaseDuration>";
}

bool success_status(unsigned status) { return status >= 200 && status <= 299; }

// A SOAP request to the lease's controller, which must still be trusted for
// the lease's router: a lease file is outside input at start-up.
asio::awaitable<std::optional<HttpAnswer>> igd_soap_call(const Controller& controller, Ipv4 router, Ipv4 local,
                                                         std::string_view action, std::string arguments,
                                                         const StillWanted& still_wanted) {
  if (!still_wanted()) co_return std::nullopt;
  if (!is_wan_service_type(controller.service)) co_return std::nullopt;
  if (!is_trusted_gateway_url(controller.control, router)) co_return std::nullopt;
  HttpRequest request;
  request.method = "POST";
  request.url = controller.control;
  request.headers = {{"content-type", "text/xml; charset=utf-8"},
                     {"soapaction", soap_action_header(controller.service, action)}};
  request.body = soap_envelope(controller.service, action, arguments);
  auto pending = router_http(local, std::move(request));
  co_return co_await std::move(pending);
}

asio::awaitable<MappingEntryState> check_upnp_entry(const Controller& controller, const PortLease& lease,
                                                    std::uint16_t port, const StillWanted& still_wanted) {
  auto arguments = upnp_port_arguments(port);
  auto calling = igd_soap_call(controller, lease.router.address, lease.local.address, "GetSpecificPortMappingEntry",
                               std::move(arguments), still_wanted);
  auto answer = co_await std::move(calling);
  if (!answer) co_return MappingEntryState{EntryKind::unusable, 0};
  co_return parse_mapping_entry_answer(answer->status, answer->body, lease.local.address, lease.local.port,
                                       upnp_mapping_description(lease.nonce));
}

asio::awaitable<bool> probe_pcp(asio::ip::udp::socket& socket, Ipv4 local, const StillWanted& still_wanted) {
  const auto request = pcp_announce_request(local);
  Judge<bool> judge = [](std::span<const std::uint8_t> datagram) { return judge_pcp_announce(datagram); };
  auto answer = co_await udp_exchange<bool>(socket, request, kPcpReceiveBuffer, judge, still_wanted);
  co_return answer.value_or(false);
}

asio::awaitable<std::optional<NatPmpAddress>> probe_nat_pmp(asio::ip::udp::socket& socket,
                                                            const StillWanted& still_wanted) {
  const auto request = natpmp_address_request();
  Judge<NatPmpAddress> judge = [](std::span<const std::uint8_t> datagram) { return judge_natpmp_address(datagram); };
  co_return co_await udp_exchange<NatPmpAddress>(socket, request, kNatPmpReceiveBuffer, judge, still_wanted);
}

} // namespace

namespace {

// One start-up clean-up: a cursor over the loaded leases, shared by the
// workers, and the cut-off after which no further lease file is removed.
struct CleanupRun {
  std::vector<PortLease> leases;
  std::filesystem::path dir;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> running{0};
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  core::WatchSender<bool> finished{false};
};

// Deletes leases from the shared cursor until none is left or the run is
// abandoned; the last worker to end reports the run finished.
asio::awaitable<void> cleanup_worker(std::shared_ptr<PortMapper> self, std::shared_ptr<CleanupRun> run) {
  while (!*run->abandoned) {
    const auto index = run->next++;
    if (index >= run->leases.size()) break;
    std::shared_ptr<const std::atomic<bool>> abandoned = run->abandoned;
    auto lease = run->leases[index];
    auto dir = run->dir;
    auto pending = self->delete_mapping(std::move(lease), std::move(dir), std::move(abandoned));
    (void)co_await std::move(pending);
  }
  if (--run->running == 0) run->finished.send(true);
}

} // namespace

bool deadline_not_reached(const ExpiryCell& cell, const core::Clock& clock) {
  std::lock_guard lock(cell.mutex);
  return cell.until && *cell.until > clock.now();
}

MappedPort::MappedPort(SocketV4 external, std::shared_ptr<ExpiryCell> expiry, core::WatchSender<bool> stop)
    : external_(external), expiry_(std::move(expiry)), stop_(std::move(stop)) {}

MappedPort::MappedPort(MappedPort&& other) noexcept
    : external_(other.external_), expiry_(std::move(other.expiry_)), stop_(std::move(other.stop_)) {
  other.stop_.reset();
}

MappedPort& MappedPort::operator=(MappedPort&& other) noexcept {
  if (this != &other) {
    if (stop_) stop_->send(true);
    external_ = other.external_;
    expiry_ = std::move(other.expiry_);
    stop_ = std::move(other.stop_);
    other.stop_.reset();
  }
  return *this;
}

MappedPort::~MappedPort() {
  if (stop_) stop_->send(true);
}

std::shared_ptr<PortMapper> PortMapper::create(PortMapperDeps deps) {
  return std::shared_ptr<PortMapper>(new PortMapper(std::move(deps)));
}

PortMapper::PortMapper(PortMapperDeps deps) : deps_(std::move(deps)) {}

PortMapper::~PortMapper() { blocking_.join(); }

asio::awaitable<bool> PortMapper::save(std::filesystem::path dir, PortLease lease) {
  // Named locals: g++ 12 mishandles lambda temporaries in co_await.
  auto job = [dir = std::move(dir), lease = std::move(lease)] { return save_lease(dir, lease); };
  auto pending_saved = on_pool(blocking_, std::move(job));
  auto saved = co_await std::move(pending_saved);
  co_return saved;
}

asio::awaitable<void> PortMapper::remove_file(std::filesystem::path file) {
  auto job = [file = std::move(file)] { remove_lease_file(file); };
  auto pending = on_pool(blocking_, std::move(job));
  co_await std::move(pending);
}

asio::awaitable<std::optional<Router>> PortMapper::find_router(Ipv4 local) {
  auto net = deps_.net;
  auto job = [net, local] { return lan_address_probe(*net, local); };
  auto pending_lan = on_pool(blocking_, std::move(job));
  auto lan = co_await std::move(pending_lan);
  if (!lan) co_return std::nullopt;
  co_return Router{lan->router, lan->router_mac};
}

PortLease PortMapper::new_lease_record(const Router& router, SocketV4 local, Protocol protocol) const {
  PortLease lease;
  lease.router = router;
  lease.local = local;
  random_bytes(lease.nonce.data(), lease.nonce.size());
  lease.protocol = std::move(protocol);
  lease.expires_at = saturating_add(unix_now(), kLeaseCreationLifetime);
  return lease;
}

asio::awaitable<std::optional<MappedPort>> PortMapper::map_port(std::optional<std::filesystem::path> lease_dir,
                                                                 StillWanted still_wanted, SocketV4 local) {
  if (!still_wanted() || local.port == 0) co_return std::nullopt;
  if (!is_private_or_link_local(local.address)) co_return std::nullopt;
  auto permit = permits_.try_acquire();
  if (!permit) co_return std::nullopt;
  if (!lease_dir) co_return std::nullopt;
  co_await clean_stale_leases(*lease_dir);
  if (!still_wanted()) co_return std::nullopt;
  auto router = co_await find_router(local.address);
  if (!router) co_return std::nullopt;
  auto socket = co_await open_router_socket(router->address, local.address, deps_.router_port);
  if (!socket) co_return std::nullopt;
  std::uint16_t suggested = 0;
  random_bytes(&suggested, sizeof suggested);
  suggested |= 0xc000;

  if (co_await probe_pcp(*socket, local.address, still_wanted)) {
    // Named locals throughout: g++ 12 destroys some temporaries of a co_await
    // expression twice.
    auto record = new_lease_record(*router, local, PcpProtocol{});
    auto pending_done = establish_mapping(std::move(record), *lease_dir, still_wanted);
    auto done = co_await std::move(pending_done);
    if (done.outcome == Outcome::mapped) co_return std::move(done.port);
    if (done.outcome == Outcome::stop) co_return std::nullopt;
  }
  if (co_await probe_nat_pmp(*socket, still_wanted)) {
    auto record = new_lease_record(*router, local, NatPmpProtocol{suggested});
    auto pending_done = establish_mapping(std::move(record), *lease_dir, still_wanted);
    auto done = co_await std::move(pending_done);
    if (done.outcome == Outcome::mapped) co_return std::move(done.port);
    if (done.outcome == Outcome::stop) co_return std::nullopt;
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  auto controller = co_await discover_gateway(router->address, local.address, still_wanted);
  if (!controller) co_return std::nullopt;
  auto record = new_lease_record(*router, local, UpnpProtocol{*controller, suggested});
  auto pending_done = establish_mapping(std::move(record), *lease_dir, still_wanted);
  auto done = co_await std::move(pending_done);
  if (done.outcome == Outcome::mapped) co_return std::move(done.port);
  co_return std::nullopt;
}

asio::awaitable<PortMapper::Established> PortMapper::establish_mapping(PortLease record, std::filesystem::path dir,
                                                                       StillWanted still_wanted) {
  if (!still_wanted()) co_return Established{Outcome::stop, std::nullopt};
  if (!co_await save(dir, record)) co_return Established{Outcome::stop, std::nullopt};
  const auto start = deps_.clock->now();
  auto result = co_await request_mapping(record, still_wanted);
  if (auto* granted = std::get_if<Granted>(&result)) {
    record.external = SocketV4{granted->external, granted->port};
    record.expires_at = saturating_add(unix_now(), std::uint64_t{granted->lifetime} + 5);
    const bool kept = is_public_ipv4(granted->external) && still_wanted() && co_await save(dir, record);
    if (kept) {
      auto expiry = std::make_shared<ExpiryCell>();
      expiry->until = start + seconds(granted->lifetime);
      core::WatchSender<bool> stop(false);
      auto stop_receiver = stop.subscribe();
      const SocketV4 external = *record.external;
      asio::co_spawn(deps_.executor,
                     renew_mapping(shared_from_this(), std::move(record), dir, still_wanted, expiry,
                                   std::move(stop_receiver), granted->lifetime),
                     asio::detached);
      co_return Established{Outcome::mapped, MappedPort(external, std::move(expiry), std::move(stop))};
    }
  } else if (std::holds_alternative<Refused>(result)) {
    (void)co_await delete_mapping(record, dir);
    auto file = lease_file_path(dir, record);
    auto pending = remove_file(std::move(file));
    co_await std::move(pending);
    co_return Established{Outcome::try_next, std::nullopt};
  }
  // No answer, or a grant we cannot keep: only a confirmed deletion lets the
  // next protocol try; an unconfirmed one ends the attempt.
  const bool gone = co_await delete_mapping(record, dir);
  co_return Established{gone ? Outcome::try_next : Outcome::stop, std::nullopt};
}

asio::awaitable<void> PortMapper::renew_mapping(std::shared_ptr<PortMapper> self, PortLease record,
                                                std::filesystem::path dir, StillWanted still_wanted,
                                                std::shared_ptr<ExpiryCell> expiry, core::WatchReceiver<bool> stop,
                                                std::uint32_t lifetime) {
  const auto first_external = record.external;
  auto& clock = *deps_.clock;
  for (;;) {
    const seconds wait(std::max<std::uint32_t>(lifetime / 2, 1));
    auto stopped = stop.changed();
    auto slept = clock.sleep_for(wait);
    auto pending_woke = std::move(stopped) || std::move(slept);
    auto woke = co_await std::move(pending_woke);
    if (woke.index() == 0) break;
    if (!still_wanted()) break;
    auto router = co_await find_router(record.local.address);
    if (!router || !router_matches(record.router, *router)) break;
    if (stop.get()) break;
    if (!still_wanted()) break;
    record.expires_at = saturating_add(unix_now(), kLeaseCreationLifetime);
    if (!co_await save(dir, record)) break;
    const auto start = clock.now();
    auto result = co_await request_mapping(record, still_wanted);
    auto* granted = std::get_if<Granted>(&result);
    if (!granted) break;
    record.external = SocketV4{granted->external, granted->port};
    record.expires_at = saturating_add(unix_now(), std::uint64_t{granted->lifetime} + 5);
    (void)co_await save(dir, record);
    if (record.external != first_external) break;
    {
      std::lock_guard lock(expiry->mutex);
      expiry->until = start + seconds(granted->lifetime);
    }
    lifetime = granted->lifetime;
  }
  {
    std::lock_guard lock(expiry->mutex);
    expiry->until.reset();
  }
  (void)co_await delete_mapping(record, dir);
}

asio::awaitable<std::optional<PcpMapAnswer>> PortMapper::pcp_map(const PortLease& lease,
                                                                  const StillWanted& still_wanted,
                                                                  std::uint32_t lifetime) {
  auto socket = co_await open_router_socket(lease.router.address, lease.local.address, deps_.router_port);
  if (!socket) co_return std::nullopt;
  std::optional<Granted> suggest;
  if (lease.external) suggest = Granted{lease.external->address, lease.external->port, 0};
  const auto request = pcp_map_request(lease.local.address, lease.local.port, lease.nonce, lifetime, suggest);
  Judge<PcpMapAnswer> judge = [request, lifetime](std::span<const std::uint8_t> datagram) {
    return judge_pcp_map(datagram, request, lifetime);
  };
  co_return co_await udp_exchange<PcpMapAnswer>(*socket, request, kPcpReceiveBuffer, judge, still_wanted);
}

asio::awaitable<MappingResult> PortMapper::request_mapping(const PortLease& lease, const StillWanted& still_wanted) {
  if (std::holds_alternative<PcpProtocol>(lease.protocol)) {
    auto answer = co_await pcp_map(lease, still_wanted, kPcpLifetime);
    if (!answer) co_return NoAnswer{};
    if (auto* granted = std::get_if<Granted>(&*answer)) co_return *granted;
    if (auto* refused = std::get_if<Refused>(&*answer)) co_return *refused;
    co_return NoAnswer{};
  }
  if (const auto* natpmp = std::get_if<NatPmpProtocol>(&lease.protocol)) {
    auto socket = co_await open_router_socket(lease.router.address, lease.local.address, deps_.router_port);
    if (!socket) co_return NoAnswer{};
    auto address = co_await probe_nat_pmp(*socket, still_wanted);
    if (!address) co_return NoAnswer{};
    const auto suggested = lease.external ? lease.external->port : natpmp->suggested;
    const auto request = natpmp_map_request(lease.local.port, suggested, kNatPmpLifetime);
    const auto internal = lease.local.port;
    const auto known = *address;
    Judge<NatPmpMapAnswer> judge = [internal, known](std::span<const std::uint8_t> datagram) {
      return judge_natpmp_map(datagram, internal, known);
    };
    auto answer = co_await udp_exchange<NatPmpMapAnswer>(*socket, request, kNatPmpReceiveBuffer, judge, still_wanted);
    if (!answer) co_return NoAnswer{};
    if (auto* granted = std::get_if<Granted>(&*answer)) co_return *granted;
    co_return std::get<Refused>(*answer);
  }
  co_return co_await request_upnp(lease, still_wanted);
}

asio::awaitable<MappingResult> PortMapper::request_upnp(const PortLease& lease, const StillWanted& still_wanted) {
  const auto& upnp = std::get<UpnpProtocol>(lease.protocol);
  if (upnp.port == 0) co_return NoAnswer{};
  const auto router = lease.router.address;
  const auto local = lease.local.address;
  std::string no_arguments;
  auto asking_external =
      igd_soap_call(upnp.controller, router, local, "GetExternalIPAddress", std::move(no_arguments), still_wanted);
  auto external = co_await std::move(asking_external);
  if (!external) co_return NoAnswer{};
  auto address = parse_external_address_answer(external->status, external->body);
  if (!address) co_return NoAnswer{};
  auto before = co_await check_upnp_entry(upnp.controller, lease, upnp.port, still_wanted);
  if (before.kind == EntryKind::unusable || before.kind == EntryKind::foreign) co_return NoAnswer{};
  auto add_arguments = add_port_mapping_arguments(lease, upnp.port);
  auto adding =
      igd_soap_call(upnp.controller, router, local, "AddPortMapping", std::move(add_arguments), still_wanted);
  auto added = co_await std::move(adding);
  if (!added || !success_status(added->status)) co_return NoAnswer{};
  auto after = co_await check_upnp_entry(upnp.controller, lease, upnp.port, still_wanted);
  if (after.kind != EntryKind::ours || after.lease_seconds == 0) co_return NoAnswer{};
  co_return Granted{*address, upnp.port, after.lease_seconds};
}

asio::awaitable<bool> PortMapper::delete_upnp(const PortLease& lease) {
  const auto& upnp = std::get<UpnpProtocol>(lease.protocol);
  if (upnp.port == 0) co_return false;
  const StillWanted wanted = always;
  auto entry = co_await check_upnp_entry(upnp.controller, lease, upnp.port, wanted);
  if (entry.kind == EntryKind::unusable) co_return false;
  if (entry.kind != EntryKind::ours) co_return true;  // nothing of ours holds the port
  auto arguments = upnp_port_arguments(upnp.port);
  auto deleting = igd_soap_call(upnp.controller, lease.router.address, lease.local.address, "DeletePortMapping",
                                std::move(arguments), wanted);
  auto deleted = co_await std::move(deleting);
  co_return deleted && success_status(deleted->status);
}

asio::awaitable<bool> PortMapper::delete_mapping(const PortLease& lease, std::filesystem::path dir) {
  std::shared_ptr<const std::atomic<bool>> never;
  auto copy = lease;
  auto pending_result = delete_mapping(std::move(copy), std::move(dir), std::move(never));
  auto result = co_await std::move(pending_result);
  co_return result;
}

asio::awaitable<bool> PortMapper::delete_mapping(PortLease lease, std::filesystem::path dir,
                                                 std::shared_ptr<const std::atomic<bool>> abandoned) {
  const StillWanted wanted = always;
  const bool natpmp = std::holds_alternative<NatPmpProtocol>(lease.protocol);
  // Nothing is sent unless the lease's router is the current gateway.
  auto router = co_await find_router(lease.local.address);
  bool gone = false;
  if (router && router_matches(lease.router, *router)) {
    if (std::holds_alternative<PcpProtocol>(lease.protocol)) {
      auto answer = co_await pcp_map(lease, wanted, kNoLifetime);
      gone = answer && std::holds_alternative<Deleted>(*answer);
    } else if (natpmp) {
      // The mapping request with lifetime 0 deletes a NAT-PMP mapping.
      auto socket = co_await open_router_socket(lease.router.address, lease.local.address, deps_.router_port);
      if (socket) {
        const auto request = natpmp_map_request(lease.local.port, 0, kNoLifetime);
        const auto internal = lease.local.port;
        Judge<std::variant<Deleted, Refused>> judge = [internal](std::span<const std::uint8_t> datagram) {
          return judge_natpmp_delete(datagram, internal);
        };
        auto answer = co_await udp_exchange<std::variant<Deleted, Refused>>(*socket, request, kNatPmpReceiveBuffer,
                                                                            judge, wanted);
        gone = answer && std::holds_alternative<Deleted>(*answer);
      }
    } else {
      gone = co_await delete_upnp(lease);
    }
  }
  if (!gone) {
    // An unconfirmed NAT-PMP mapping runs out by itself; its file goes then.
    if (natpmp) expire_nat_pmp_lease(lease, dir);
    co_return false;
  }
  if (abandoned && *abandoned) co_return false;
  auto file = lease_file_path(dir, lease);
  auto pending = remove_file(std::move(file));
  co_await std::move(pending);
  co_return true;
}

void PortMapper::expire_nat_pmp_lease(const PortLease& lease, const std::filesystem::path& dir) {
  const auto now = unix_now();
  const auto remaining = lease.expires_at > now ? lease.expires_at - now : 0;
  if (remaining > kLeaseCreationLifetime) return;
  auto file = lease_file_path(dir, lease);
  auto task = [](std::shared_ptr<PortMapper> self, std::filesystem::path file, std::uint64_t remaining)
      -> asio::awaitable<void> {
    co_await self->deps_.clock->sleep_for(seconds(remaining));
    auto pending = self->remove_file(std::move(file));
    co_await std::move(pending);
  };
  asio::co_spawn(deps_.executor, task(shared_from_this(), std::move(file), remaining), asio::detached);
}

asio::awaitable<void> PortMapper::clean_stale_leases(std::filesystem::path lease_dir) {
  auto self = shared_from_this();
  std::optional<core::WatchReceiver<bool>> waiter;
  {
    std::lock_guard lock(cleanup_mutex_);
    if (cleanup_started_) waiter = cleanup_done_.subscribe();
    cleanup_started_ = true;
  }
  if (waiter) {
    while (!waiter->get()) {
      if (!co_await waiter->changed()) break;
    }
    co_return;
  }
  const auto now = unix_now();
  auto job = [lease_dir, now] { return load_leases(lease_dir, now); };
  auto pending_leases = on_pool(blocking_, std::move(job));
  auto leases = co_await std::move(pending_leases);
  if (leases.empty()) {
    cleanup_done_.send(true);
    co_return;
  }
  if (leases.empty()) {
    cleanup_done_.send(true);
    co_return;
  }
  // The deletions run as tasks of their own and are never cancelled half way:
  // past the budget they are abandoned, and an abandoned deletion leaves its
  // lease file for the next start.
  auto run = std::make_shared<CleanupRun>();
  run->leases = std::move(leases);
  run->dir = lease_dir;
  const auto workers = std::min(kCleanupParallelism, run->leases.size());
  run->running = workers;
  auto finished = run->finished.subscribe();
  for (std::size_t i = 0; i < workers; ++i) {
    auto worker = cleanup_worker(self, run);
    asio::co_spawn(deps_.executor, std::move(worker), asio::detached);
  }
  auto all_done = finished.changed();
  auto budget = deps_.clock->sleep_for(kCleanupBudget);
  auto pending = std::move(all_done) || std::move(budget);
  co_await std::move(pending);
  *run->abandoned = true;
  cleanup_done_.send(true);
}

std::uint64_t system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(since).count());
}

namespace {

struct ProcessMapper {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::shared_ptr<PortMapper> mapper;
  std::thread thread;
  ProcessMapper() {
    mapper = PortMapper::create(PortMapperDeps{io.get_executor(), std::make_shared<core::SteadyClock>(),
                                               std::make_shared<KernelNetSnapshot>(), system_unix_seconds});
    thread = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "vorn-port-map");
      io.run();
    });
    thread.detach();
  }
};

} // namespace

std::shared_ptr<PortMapper> process_port_mapper() {
  // Lives for the whole process: renewals and expiries outlast any caller.
  static auto* process = new ProcessMapper();
  return process->mapper;
}

void run_stale_lease_cleanup(const std::filesystem::path& lease_dir) {
  auto mapper = process_port_mapper();
  auto done = asio::co_spawn(mapper->executor(), mapper->clean_stale_leases(lease_dir), asio::use_future);
  done.wait();
}

} // namespace vorn::peerweave::port_mapping
