#include "peerweave/direct_lan/mdns_udp.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/log.h>
#include <vorn/core/text.h>

#include "peerweave/direct_lan/mdns_packet.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kLogTarget = "vorn_desktop";
constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint32_t kRecordTtl = 120;
constexpr std::uint16_t kUnicastResponse = 0x8000;
constexpr int kProbeRounds = 3;
constexpr auto kProbeGap = std::chrono::milliseconds(250);
// The first probe waits a random 0-250 ms, so that devices started together
// (after a power cut) do not probe in step.
constexpr auto kLongestProbeDelay = std::chrono::milliseconds(250);
// Announced twice, a second apart, so one lost packet does not hide us.
constexpr int kAnnouncements = 2;
constexpr auto kAnnouncementGap = std::chrono::seconds(1);
// Answers holding a shared record (the PTR every responder of the type
// answers) wait a random 20-120 ms, so the answers of many do not collide;
// answers of our unique records go at once.
constexpr auto kShortestSharedAnswerDelay = std::chrono::milliseconds(20);
constexpr auto kLongestSharedAnswerDelay = std::chrono::milliseconds(120);
constexpr auto kInterfaceCacheAge = std::chrono::seconds(2);
constexpr auto kSendPointsAge = std::chrono::milliseconds(100);
// What the network may make us remember: names and addresses per name.
constexpr std::size_t kMaxKnownNames = 1024;
constexpr std::size_t kMaxAddressesPerHost = 16;
// Browse queries back off from 1 s, doubling, to one an hour.
constexpr auto kFirstQueryGap = std::chrono::seconds(1);
constexpr auto kLongestQueryGap = std::chrono::seconds(3600);
// A host an instance names without known addresses is asked for at most this
// often on an interface and family, however many packets arrive: every packet
// on the link would otherwise send a query for each such instance. Only a
// question that left counts; one that could not leave is tried again by the
// next packet, at most this many times within the gap.
constexpr auto kMissingHostQueryGap = std::chrono::seconds(1);
constexpr int kMissingHostTries = 3;
// How often the cache is looked at for records to refresh or forget, and the
// machine's interfaces for a change of network.
constexpr auto kCacheTick = std::chrono::milliseconds(250);
constexpr auto kNetworkCheck = std::chrono::seconds(5);
// A query of ours that comes back within this long is our own, looped back.
constexpr auto kOwnQueryMemory = std::chrono::seconds(2);
// A browse query of a full cache spreads over a dozen packets, on every interface.
constexpr std::size_t kOwnQueriesKept = 128;
// A query with TC set is answered after a random 400-500 ms, with the known
// answers of the packets that follow it from the same querier. Queriers
// waited on at once, and known answers kept for each: past either bound a
// query is answered with what it has (a needless answer, never a lost one).
constexpr auto kShortestTruncatedWait = std::chrono::milliseconds(400);
constexpr auto kLongestTruncatedWait = std::chrono::milliseconds(500);
constexpr std::size_t kMaxWaitingQueriers = 64;
constexpr std::size_t kMaxWaitingKnownAnswers = 4 * kMaxMdnsRecords;
// An answer multicasts each record of ours (an instance's PTR, SRV or TXT, a
// host's address; as an answer or as an additional record) on an interface
// (over IPv4 and over IPv6, whose caches are apart) at most once a second, or
// every 250 ms to a probe (which must hear our defence in time): whatever
// queriers ask, in whatever case, mix or number of packets, what we send for
// them stays bounded by our own records. A record asked for within its limit
// goes when the limit ends, so every querier hears it within about a second.
constexpr auto kRecordMulticastGap = std::chrono::seconds(1);
constexpr auto kProbeAnswerGap = std::chrono::milliseconds(250);
// A legacy unicast querier (one asking from another port than 5353) keeps no
// mDNS cache: its answers say no more than ten seconds.
constexpr std::uint32_t kLegacyUnicastTtl = 10;
// Replies to legacy queriers, all of them together, per second: each goes to
// a source any host of the link may have forged, a packet of our records for
// a query of a few dozen bytes.
constexpr std::size_t kLegacyRepliesPerSecond = 16;
// Packets are cut to the interface's MTU, so a burst of them (a query's known
// answers) is no burst of fragments that a receiver's socket buffer drops;
// without a known MTU, Ethernet's.
constexpr std::size_t kDefaultMtu = 1500;
constexpr std::size_t kSmallestMtu = 1280;
// Refresh queries at 80, 85, 90 and 95% of a record's TTL, then it expires.
constexpr int kRefreshSteps = 4;
// What we send of our own accord (a probe, an announcement, a browse or
// refresh query) counts only once it left: one that could not leave (the
// network gone, a full send buffer) is tried again after its own gap,
// doubling with each failure in a row up to this, whatever else is due. A
// network that never comes back costs a try every five seconds; one that
// comes back is used within that.
constexpr auto kLongestRetryGap = std::chrono::seconds(5);
// Interfaces and families sent on (and so kept state for, per instance and
// for the browse): the LAN service allows at most this many addresses, each
// on one interface and family, so past it nothing is lost there.
constexpr std::size_t kMaxSendKeys = 16;
const asio::ip::address_v4 kMdnsGroup4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 kMdnsGroup6 = asio::ip::make_address_v6("ff02::fb");

// One address of an interface that is up, not loopback, with its network.
struct LocalAddress {
  asio::ip::address address;
  std::uint32_t index = 0;
  unsigned prefix = 0;
};

unsigned prefix_of(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const auto* bytes = mask->sa_family == AF_INET
                          ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  const std::size_t size = mask->sa_family == AF_INET ? 4 : 16;
  unsigned bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += static_cast<unsigned>(__builtin_popcount(bytes[i]));
  return bits;
}

std::vector<LocalAddress> interface_addresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::uint32_t index = ::if_nametoindex(it->ifa_name);
    if (it->ifa_addr->sa_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      out.push_back({asio::ip::address_v4(b), index, prefix_of(it->ifa_netmask)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      out.push_back({asio::ip::address_v6(b), index, prefix_of(it->ifa_netmask)});
    }
  }
  freeifaddrs(list);
  return out;
}

// The bytes of an address, kept in one named array so both ends of a copy come from the same object.
std::vector<std::uint8_t> address_bytes(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  const auto bytes = address.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

bool in_network(const LocalAddress& network, const asio::ip::address& address) {
  if (network.prefix == 0 || network.address.is_v4() != address.is_v4()) return false;
  const auto a = address_bytes(network.address);
  const auto b = address_bytes(address);
  for (unsigned bit = 0; bit < network.prefix && bit < a.size() * 8; ++bit) {
    const std::uint8_t m = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((a[bit / 8] & m) != (b[bit / 8] & m)) return false;
  }
  return true;
}

bool is_link_local(const asio::ip::address& address) {
  if (!address.is_v6()) return false;
  const auto b = address.to_v6().to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// Addresses compare without the scope: the interface index travels beside them.
asio::ip::address unscoped(asio::ip::address address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    v6.scope_id(0);
    return v6;
  }
  return address;
}


using AddressSet = std::map<asio::ip::address, std::uint32_t>;  // address (no scope) to interface index
using Clock = core::Clock;

// The wait before the next try of a send that failed `failures` times in a
// row (at least once), for one whose own gap is `first`.
Clock::duration retry_gap(Clock::duration first, int failures) {
  Clock::duration gap = first;
  for (int i = 1; i < failures && gap < kLongestRetryGap; ++i) gap *= 2;
  return std::min<Clock::duration>(gap, kLongestRetryGap);
}

// When a cached record was last heard of, on which interface, and for how
// long it holds.
struct CacheLife {
  Clock::time_point heard{};
  std::uint32_t ttl = 0;
  std::uint32_t heard_on = 0;  // the interface its last answer came in on
  int refreshes = 0;  // refresh queries that left there since it was heard
  // Refresh queries in a row that could not leave there, and when the next may try.
  int failures = 0;
  Clock::time_point retry_at{};

  void renew(std::uint32_t seconds, Clock::time_point now, std::uint32_t index) {
    heard = now;
    ttl = seconds;
    heard_on = index;
    refreshes = 0;
    failures = 0;
    retry_at = {};
  }
  [[nodiscard]] bool expired(Clock::time_point now) const { return now >= heard + std::chrono::seconds(ttl); }
  // Seconds left of the TTL, and whether more than half of it is.
  [[nodiscard]] std::uint32_t remaining(Clock::time_point now) const {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(heard + std::chrono::seconds(ttl) - now);
    return left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0;
  }
  // Doubled in 64 bits: a TTL past 2^31 s is a peer's to send.
  [[nodiscard]] bool more_than_half_left(Clock::time_point now) const {
    return std::uint64_t{remaining(now)} * 2 > ttl;
  }
  // Whether the next refresh query is due (80%, 85%, 90%, 95% of the TTL).
  [[nodiscard]] bool refresh_due(Clock::time_point now) const {
    if (refreshes >= kRefreshSteps || now < retry_at) return false;
    const auto due = std::chrono::duration<double>(ttl) * (0.80 + 0.05 * refreshes);
    return now - heard >= due;
  }
};

// Records of ours and of a query's known answers match by name, type, class and data.
bool same_record(const DnsRecord& a, const DnsRecord& b) {
  return a.type == b.type && a.klass == b.klass && core::ascii_iequals(a.name, b.name) &&
         core::ascii_iequals(a.target, b.target) && a.port == b.port && a.data == b.data;
}

// One record on one interface and family, for the multicast memory.
std::string multicast_key(std::uint32_t index, bool v4, const DnsRecord& r) {
  std::string key = std::to_string(index) + (v4 ? "/4/" : "/6/") + std::to_string(r.type) + "/" +
                    core::ascii_lowercase(r.name) + "/" + core::ascii_lowercase(r.target) + "/" +
                    std::to_string(r.port) + "/";
  key.append(r.data.begin(), r.data.end());
  return key;
}

class UdpMdnsResponder final : public MdnsResponder {
 public:
  explicit UdpMdnsResponder(core::ClockPtr clock, MdnsSent sent = {})
      : clock_(std::move(clock)), sent_(std::move(sent)), socket4_(io_), socket6_(io_), random_(std::random_device{}()) {}

  // Without sockets: the cache's tick and the look at the machine's
  // network run; the caller runs the io context.
  void start_offline() {
    network_ = network_signature(interface_addresses());
    cache_tick();
    network_tick();
  }
  using Refused = std::function<bool(const udp::endpoint&, std::uint32_t index)>;
  void refuse_sends(bool refused) {
    refused_ = refused ? Refused([](const udp::endpoint&, std::uint32_t) { return true; }) : nullptr;
  }
  void refuse_sends_on(Refused refused, OfflineMdnsResponder::Seen seen) {
    refused_ = std::move(refused);
    seen_ = std::move(seen);
  }
  std::size_t interface_states() const {
    std::size_t count = browse_links_.size();
    for (const auto& [full, claim] : claims_) count += claim.links.size();
    return count;
  }
  void run_ready() {
    io_.restart();
    io_.poll();
  }
  // One datagram as the sockets would hand it over. Only the link speaks
  // mDNS: a datagram from a sender on none of our networks (unicast to port
  // 5353 from anywhere) is dropped, so it neither fills nor empties the cache
  // and draws no reply to a source it may have forged; an answer counts only
  // from port 5353.
  void take_datagram(std::span<const std::uint8_t> bytes, const udp::endpoint& sender) {
    // Found once here: each step below works on this interface.
    const std::uint32_t index = interface_of(sender.address());
    if (index == 0) return;
    if (auto message = parse_dns_message(bytes)) {
      if (message->response) {
        if (sender.port() == kMdnsPort) handle(*message, sender, index);
      } else if (!own_query(bytes, sender.address())) {
        handle(*message, sender, index);
      }
    }
  }

  // UDP 5353 shared with other responders, in the groups on every interface.
  // IPv4 is required; IPv6 is used when the machine has it.
  bool open() {
    if (!open_shared(socket4_, udp::v4())) return false;
    boost::system::error_code error;
    socket4_.set_option(asio::ip::multicast::hops(255), error);
    if (error) return false;
    if (open_shared(socket6_, udp::v6())) {
      socket6_.set_option(asio::ip::multicast::hops(255), error);
      if (error) socket6_.close(error);
    }
    join_groups(interface_addresses());
    return true;
  }

  ~UdpMdnsResponder() override {
    (void)shutdown();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else if (thread_.joinable()) thread_.detach();
  }

  void start() {
    receive(socket4_, buffer4_, sender4_);
    if (socket6_.is_open()) receive(socket6_, buffer6_, sender6_);
    network_ = network_signature(interface_addresses());
    cache_tick();
    network_tick();
    thread_ = std::thread([this] { io_.run(); });
  }

  void restrict_interfaces(std::function<bool(const asio::ip::address&)> allowed) override {
    {
      std::lock_guard lock(mutex_);
      allowed_ = std::move(allowed);
    }
    asio::post(io_, [this] { follow_interfaces(); });
  }

  void want_instances(std::function<bool(std::string_view label)> wanted) override {
    std::lock_guard lock(mutex_);
    wanted_ = std::move(wanted);
  }

  bool register_service(const MdnsServiceDescription& description) override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      services_[full_name(description)] = {description};
    }
    asio::post(io_, [this, description] { start_probe(description); });
    return true;
  }

  bool unregister(const std::string& full_name) override {
    MdnsServiceDescription gone;
    bool host_in_use = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      const auto it = services_.find(full_name);
      if (it == services_.end()) return true;
      gone = it->second.description;
      services_.erase(it);
      // Another instance on the same host still answers with its addresses:
      // the goodbye must not take them from the network's caches.
      host_in_use = std::any_of(services_.begin(), services_.end(), [&](const auto& entry) {
        return core::ascii_iequals(entry.second.description.host_name, gone.host_name);
      });
    }
    // The goodbye goes where the instance was live, nowhere else.
    asio::post(io_, [this, gone, host_in_use] {
      const auto claim = claims_.find(UdpMdnsResponder::full_name(gone));
      if (claim == claims_.end()) return;
      const auto live = live_keys(claim->second);
      drop_waits(claim->second);
      claims_.erase(claim);
      if (live.empty()) return;
      announce_on(send_points(allowed_addresses()), {gone}, 0, host_in_use ? Addresses::kept : Addresses::withdrawn,
                  {}, [&live](const SendKey& key, const MdnsServiceDescription&) { return live.contains(key); });
    });
    return true;
  }

  bool browse(const std::string& service_type, std::function<void(MdnsBrowseEvent)> on_event) override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      browse_type_ = service_type;
      on_event_ = std::move(on_event);
    }
    asio::post(io_, [this] { restart_browse_queries(); });
    return true;
  }

  bool resolve_host(const std::string& host_name, std::chrono::milliseconds limit,
                    std::function<void(MdnsHostEvent)> on_event) override {
    if (host_name.empty() || !on_event) return false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
    }
    asio::post(io_, [this, host_name, limit, on_event = std::move(on_event)]() mutable {
      const std::uint64_t id = ++next_resolver_;
      auto& resolver = resolvers_[id];
      resolver.name = host_name;
      resolver.on_event = std::move(on_event);
      after(limit, [this, id] { end_resolver(id, MdnsHostEvent::Kind::search_timed_out); });
      resolver.on_event({MdnsHostEvent::Kind::search_started, host_name, {}});
      if (const auto known = hosts_.find(core::ascii_lowercase(host_name)); known != hosts_.end() && !known->second.empty()) {
        resolver.reported = known->second;
        resolver.on_event({MdnsHostEvent::Kind::addresses_found, host_name, listed(known->second)});
      }
      send_query(host_name, kDnsTypeA);
      send_query(host_name, kDnsTypeAaaa);
    });
    return true;
  }

  MdnsShutdown shutdown() override {
    std::vector<MdnsServiceDescription> goodbyes;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return MdnsShutdown::done;
      stopped_ = true;
      on_event_ = nullptr;
      for (const auto& [name, entry] : services_) goodbyes.push_back(entry.description);
      services_.clear();
    }
    // The interface filter belongs to the service being stopped and may no
    // longer answer once the io thread runs: take the addresses now.
    auto addresses = goodbyes.empty() ? std::vector<LocalAddress>{} : allowed_addresses();
    asio::post(io_, [this, goodbyes, addresses = std::move(addresses)] {
      // Each instance says goodbye where it was live.
      std::map<std::string, std::set<SendKey>> live;
      for (const auto& [full, claim] : claims_) live.emplace(full, live_keys(claim));
      announce_on(send_points(addresses), goodbyes, 0, Addresses::withdrawn, {},
                  [&live](const SendKey& key, const MdnsServiceDescription& d) {
                    const auto it = live.find(UdpMdnsResponder::full_name(d));
                    return it != live.end() && it->second.contains(key);
                  });
      while (!resolvers_.empty()) end_resolver(resolvers_.begin()->first, MdnsHostEvent::Kind::search_stopped);
      claims_.clear();
      browse_links_.clear();
      waiting_.clear();
      delayed_records_.clear();
      // A sleep left on the clock would wake into a loop that has ended.
      for (auto& [entry, sleep] : sleeps_) sleep.emit(asio::cancellation_type::terminal);
      boost::system::error_code ignored;
      socket4_.close(ignored);
      socket6_.close(ignored);
      io_.stop();
    });
    return MdnsShutdown::done;
  }

 private:
  struct ServiceEntry {
    MdnsServiceDescription description;
  };

  using SendKey = std::pair<std::uint32_t, bool>;  // interface index, IPv4

  // One instance of ours on one interface and family. `chain` tells its
  // waits from those of a link that went away and came back.
  struct Link {
    std::uint64_t chain = 0;
    int probes = 0;      // probes that left here
    int announced = 0;   // announcements that left here
    int failures = 0;    // sends in a row that could not leave here
    bool live = false;   // probed here: announced and answered here
    bool conflict = false;  // another device claims our names on this interface
    std::uint64_t wait = 0;  // the wait for its next round
  };

  // One instance of ours as probed: its links to the interfaces and
  // families sent on, once its first random wait is over.
  struct Claim {
    MdnsServiceDescription description;
    std::uint64_t chain = 0;
    bool started = false;
    std::map<SendKey, Link> links;
    std::uint64_t wait = 0;  // its first random wait
  };

  // One interface and family's browse queries: the back-off round of the
  // next query that leaves, and the failures in a row.
  struct BrowseLink {
    std::uint64_t chain = 0;
    int round = 0;
    int failures = 0;
    std::uint64_t wait = 0;  // the wait for its next query
  };

  struct Resolver {
    std::string name;
    std::function<void(MdnsHostEvent)> on_event;
    AddressSet reported;
  };

  // A goodbye withdraws the host's addresses too, or leaves them to the
  // instances still on that host.
  enum class Addresses { withdrawn, kept };

  // Where a packet for the whole link leaves from: over IPv4 from one allowed
  // address, over IPv6 once per interface; `own` are the host addresses it
  // carries in the answer section, `other` the other family's on the same
  // interface.
  struct SendPoint {
    std::optional<asio::ip::address_v4> via4;
    std::uint32_t index = 0;
    std::vector<asio::ip::address> own;
    std::vector<asio::ip::address> other;
  };

  // A query with TC set, gathering the known answers of the packets that follow.
  struct WaitingQuery {
    DnsMessage query;
  };

  // Runs `action` on the io thread once `delay` has passed on the clock.
  // Shutdown cancels what is still waiting, and so does cancel() with the
  // wait's number.
  std::uint64_t after(Clock::duration delay, std::function<void()> action) {
    const std::uint64_t entry = ++next_sleep_;
    auto& signal = sleeps_.try_emplace(entry).first->second;
    // The deadline is taken now, not when the coroutine first runs.
    asio::co_spawn(
        io_,
        [clock = clock_, deadline = clock_->now() + delay, action = std::move(action)]() -> asio::awaitable<void> {
          co_await clock->sleep_until(deadline);
          action();
        },
        // Its signal goes once the spawn is done with it, on a later turn.
        asio::bind_cancellation_slot(signal.slot(), [this, entry](const std::exception_ptr&) {
          asio::post(io_, [this, entry] { sleeps_.erase(entry); });
        }));
    return entry;
  }

  // A wait that is no longer wanted leaves the clock now, not when it ends
  // (a browse query's may be an hour away): waits of interfaces gone never
  // pile up. One already over is left alone.
  void cancel(std::uint64_t wait) {
    if (const auto it = sleeps_.find(wait); it != sleeps_.end()) it->second.emit(asio::cancellation_type::terminal);
  }

  Clock::duration random_delay(Clock::duration shortest, Clock::duration longest) {
    std::uniform_int_distribution<Clock::duration::rep> pick(shortest.count(), longest.count());
    return Clock::duration(pick(random_));
  }

  // The questions for an instance's missing host on one interface and family:
  // when one last left, and the tries of the current gap.
  struct HostAsk {
    std::optional<Clock::time_point> left;
    Clock::time_point tries_from{};
    int tries = 0;

    [[nodiscard]] bool may_try(Clock::time_point now) const {
      if (left && now - *left < kMissingHostQueryGap) return false;
      return tries < kMissingHostTries || now - tries_from >= kMissingHostQueryGap;
    }
    void tried(Clock::time_point now) {
      if (tries == 0 || now - tries_from >= kMissingHostQueryGap) {
        tries_from = now;
        tries = 0;
      }
      ++tries;
    }
  };
  struct Instance {
    std::string host;
    std::uint16_t port = 0;
    AddressSet reported;
    std::uint16_t reported_port = 0;
    CacheLife pointer;             // its PTR record
    std::optional<CacheLife> service;  // its SRV record, once heard
    std::map<SendKey, HostAsk> host_asks;  // questions for its host's missing addresses
  };

  static std::string full_name(const MdnsServiceDescription& d) { return d.instance + "." + d.service_type; }

  static std::vector<std::pair<asio::ip::address, std::uint32_t>> listed(const AddressSet& set) {
    std::vector<std::pair<asio::ip::address, std::uint32_t>> out;
    for (const auto& [address, index] : set) {
      if (is_link_local(address)) {
        auto v6 = address.to_v6();
        v6.scope_id(index);
        out.emplace_back(v6, index);
      } else {
        out.emplace_back(address, index);
      }
    }
    return out;
  }

  // Joins the mDNS groups on every address given; one already joined (or an
  // interface that refuses) is left as it is.
  void join_groups(const std::vector<LocalAddress>& addresses) {
    for (const auto& local : addresses) {
      boost::system::error_code ignored;
      if (local.address.is_v4()) {
        socket4_.set_option(asio::ip::multicast::join_group(kMdnsGroup4, local.address.to_v4()), ignored);
      } else if (socket6_.is_open()) {
        socket6_.set_option(asio::ip::multicast::join_group(kMdnsGroup6, local.index), ignored);
      }
    }
  }

  static bool open_shared(udp::socket& socket, const udp& protocol) {
    boost::system::error_code error;
    socket.open(protocol, error);
    if (error) return false;
    if (protocol == udp::v6()) socket.set_option(asio::ip::v6_only(true), error);
    if (!error) socket.set_option(udp::socket::reuse_address(true), error);
    int one = 1;
    if (!error && ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      socket.close(error);
      return false;
    }
    if (!error) {
      const auto any = protocol == udp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                             : asio::ip::address(asio::ip::address_v6::any());
      socket.bind(udp::endpoint(any, kMdnsPort), error);
    }
    if (error) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return false;
    }
    return true;
  }

  // The machine's interface addresses, taken again at most every two seconds.
  const std::vector<LocalAddress>& local_addresses() {
    const auto now = std::chrono::steady_clock::now();
    if (now - locals_taken_ > kInterfaceCacheAge) {
      locals_ = interface_addresses();
      locals_taken_ = now;
    }
    return locals_;
  }

  std::vector<LocalAddress> allowed_addresses() {
    std::function<bool(const asio::ip::address&)> allowed;
    {
      std::lock_guard lock(mutex_);
      allowed = allowed_;
    }
    std::vector<LocalAddress> out;
    for (const auto& local : interface_addresses())
      if (!allowed || allowed(local.address)) out.push_back(local);
    return out;
  }

  void add_service_records(std::vector<DnsRecord>& records, const MdnsServiceDescription& d, std::uint32_t ttl) {
    const std::string full = full_name(d);
    records.push_back({d.service_type, kDnsTypePtr, kDnsClassIn, ttl, full, 0, {}});
    records.push_back({full, kDnsTypeSrv, kDnsClassIn, ttl, d.host_name, d.port, {}});
    records.push_back({full, kDnsTypeTxt, kDnsClassIn, ttl, "", 0, {0}});
  }

  static void add_address_record(std::vector<DnsRecord>& records, const std::string& host, std::uint32_t ttl,
                                 const asio::ip::address& address) {
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      records.push_back({host, kDnsTypeA, kDnsClassIn, ttl, "", 0, {bytes.begin(), bytes.end()}});
    } else {
      const auto bytes = address.to_v6().to_bytes();
      records.push_back({host, kDnsTypeAaaa, kDnsClassIn, ttl, "", 0, {bytes.begin(), bytes.end()}});
    }
  }

  static std::vector<SendPoint> send_points(const std::vector<LocalAddress>& addresses) {
    std::map<std::uint32_t, std::vector<asio::ip::address>> v4_by_interface;
    std::map<std::uint32_t, std::vector<asio::ip::address>> v6_by_interface;
    for (const auto& local : addresses)
      (local.address.is_v4() ? v4_by_interface : v6_by_interface)[local.index].push_back(local.address);
    const auto on = [](const auto& by_interface, std::uint32_t index) {
      const auto it = by_interface.find(index);
      return it == by_interface.end() ? std::vector<asio::ip::address>{} : it->second;
    };
    std::vector<SendPoint> out;
    for (const auto& local : addresses)
      if (local.address.is_v4())
        out.push_back({local.address.to_v4(), local.index, {local.address}, on(v6_by_interface, local.index)});
    for (const auto& [index, list] : v6_by_interface)
      out.push_back({std::nullopt, index, list, on(v4_by_interface, index)});
    // The first interfaces and families in that order, up to the bound.
    std::set<SendKey> keys;
    std::erase_if(out, [&keys](const SendPoint& point) {
      const SendKey key = key_of(point);
      if (keys.contains(key)) return false;
      if (keys.size() >= kMaxSendKeys) return true;
      keys.insert(key);
      return false;
    });
    return out;
  }

  static SendKey key_of(const SendPoint& point) { return {point.index, point.via4.has_value()}; }

  // The points our own rounds send from, listed again at most every 100 ms
  // and at every look at the network: each instance's rounds on each
  // interface and family, due at about the same moment, would otherwise each
  // list the machine's interfaces.
  const std::vector<SendPoint>& points_now() {
    const auto now = std::chrono::steady_clock::now();
    if (!points_taken_ || now - *points_taken_ > kSendPointsAge) {
      points_ = send_points(allowed_addresses());
      points_taken_ = now;
    }
    return points_;
  }

  // The interfaces and families sent on now.
  std::set<SendKey> current_keys() {
    std::set<SendKey> keys;
    for (const auto& point : points_now()) keys.insert(key_of(point));
    return keys;
  }

  // The points sent from on `key` now; none once it is gone.
  std::vector<SendPoint> points_on(const SendKey& key) {
    std::vector<SendPoint> out;
    for (const auto& point : points_now())
      if (key_of(point) == key) out.push_back(point);
    return out;
  }

  // Called with each packet that left (not with one whose send failed).
  using PacketLeft = std::function<void(const DnsMessage& packet)>;

  // `parts`: one query, or the parts of a response (pack_dns_responses).
  void send_at(const SendPoint& point, const std::vector<DnsMessage>& parts, const PacketLeft& left = {}) {
    if (point.via4) {
      send_on4(*point.via4, point.index, parts, left);
    } else {
      send_on6(point.index, parts, left);
    }
  }

  // Which services go on which interface and family (all everywhere when empty).
  using Where = std::function<bool(const SendKey&, const MdnsServiceDescription&)>;

  // Sends from each of `points`: over IPv4 from each IPv4 address with its A
  // record, over IPv6 once per interface with the AAAA records of that
  // interface's addresses. Each service's records are one part of the
  // responses, so a packet never splits an instance while it can be helped;
  // a host's addresses go once.
  void announce_on(const std::vector<SendPoint>& points, const std::vector<MdnsServiceDescription>& services,
                   std::uint32_t ttl, Addresses host_addresses, const PacketLeft& left = {}, const Where& where = {}) {
    if (services.empty()) return;
    for (const auto& point : points) {
      std::vector<DnsMessage> parts;
      std::set<std::string> hosts_given;
      for (const auto& d : services) {
        if (where && !where(key_of(point), d)) continue;
        auto& part = parts.emplace_back();
        part.response = true;
        add_service_records(part.records, d, ttl);
        if (host_addresses == Addresses::kept || !hosts_given.insert(core::ascii_lowercase(d.host_name)).second)
          continue;
        // The other family's addresses of the same interface go along as
        // additional records, so a peer learns both at once.
        for (const auto& address : point.own) add_address_record(part.records, d.host_name, ttl, address);
        for (const auto& address : point.other) add_address_record(part.additional, d.host_name, ttl, address);
      }
      if (!parts.empty()) send_at(point, parts, left);
    }
  }

  // The largest message that leaves interface `index` unfragmented: its MTU
  // for the family less the IP and UDP headers, and never past what any
  // packet may hold.
  std::size_t message_limit(std::uint32_t index, bool v4) {
    const std::size_t headers = (v4 ? 20 : 40) + 8;
    return std::clamp<std::size_t>(interface_mtu(index, v4), kSmallestMtu, kMaxMdnsPacket) - headers;
  }

  // An interface's MTU for one family, read once until the next network
  // check (network_tick forgets them). IPv6 keeps an MTU of its
  // own, which a router's advertisement may set below the link's.
  std::size_t interface_mtu(std::uint32_t index, bool v4) {
    const auto key = std::make_pair(index, v4);
    if (const auto it = mtus_.find(key); it != mtus_.end()) return it->second;
    char name[IF_NAMESIZE] = {};
    if (index == 0 || ::if_indextoname(index, name) == nullptr) return kDefaultMtu;
    const std::size_t mtu = (v4 ? link_mtu(name) : ipv6_mtu(name)).value_or(kDefaultMtu);
    mtus_.emplace(key, mtu);
    return mtu;
  }

  std::optional<std::size_t> link_mtu(const char* name) {
    udp::socket& socket = socket4_.is_open() ? socket4_ : socket6_;
    if (!socket.is_open()) return std::nullopt;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(socket.native_handle(), SIOCGIFMTU, &request) != 0 || request.ifr_mtu <= 0) return std::nullopt;
    return static_cast<std::size_t>(request.ifr_mtu);
  }

  std::optional<std::size_t> ipv6_mtu(const char* name) {
    std::ifstream file(std::string("/proc/sys/net/ipv6/conf/") + name + "/mtu");
    std::size_t mtu = 0;
    if (file >> mtu && mtu > 0) return mtu;
    return link_mtu(name);
  }

  // One query, or the parts of a response, in packets of at most `limit` bytes.
  static std::vector<DnsMessage> packets_of(const std::vector<DnsMessage>& parts, std::size_t limit) {
    if (parts.size() == 1 && !parts.front().response) return split_dns_query(parts.front(), limit);
    return pack_dns_responses(parts, limit);
  }

  void send_on4(const asio::ip::address_v4& address, std::uint32_t index, const std::vector<DnsMessage>& parts,
                const PacketLeft& left = {}) {
    if (sent_)
      return send_packets(socket4_, udp::endpoint(kMdnsGroup4, kMdnsPort), index,
                          packets_of(parts, message_limit(index, true)), left);
    boost::system::error_code error;
    socket4_.set_option(asio::ip::multicast::outbound_interface(address), error);
    if (error) return;
    send_packets(socket4_, udp::endpoint(kMdnsGroup4, kMdnsPort), index, packets_of(parts, message_limit(index, true)),
                 left);
  }

  void send_on6(std::uint32_t index, const std::vector<DnsMessage>& parts, const PacketLeft& left = {}) {
    if (sent_) {
      auto group = kMdnsGroup6;
      group.scope_id(index);
      return send_packets(socket6_, udp::endpoint(group, kMdnsPort), index,
                          packets_of(parts, message_limit(index, false)), left);
    }
    if (!socket6_.is_open()) return;
    boost::system::error_code error;
    socket6_.set_option(asio::ip::multicast::outbound_interface(index), error);
    if (error) return;
    auto group = kMdnsGroup6;
    group.scope_id(index);
    send_packets(socket6_, udp::endpoint(group, kMdnsPort), index, packets_of(parts, message_limit(index, false)), left);
  }

  // A packet that cannot leave does not keep the others of its message back.
  // `index`: the interface it leaves on.
  void send_packets(udp::socket& socket, const udp::endpoint& to, std::uint32_t index,
                    const std::vector<DnsMessage>& packets, const PacketLeft& left = {}) {
    for (const auto& packet : packets) {
      const auto bytes = write_dns_message(packet);
      // Only a query that left can come back to us as our own.
      if (sent_) {
        const bool refused = refused_ && refused_(to, index);
        if (seen_) seen_(bytes, to, index, !refused);
        if (refused) continue;
        sent_(bytes, to);
        if (!packet.response) remember_query(bytes);
        if (left) left(packet);
        continue;
      }
      boost::system::error_code error;
      socket.send_to(asio::buffer(bytes), to, 0, error);
      if (error) {
        VORN_DEBUG(kLogTarget, "mDNS packet not sent", {"error", error.message()});
        continue;
      }
      if (!packet.response) remember_query(bytes);
      if (left) left(packet);
    }
  }

  void remember_query(const std::vector<std::uint8_t>& bytes) {
    const auto now = std::chrono::steady_clock::now();
    while (!own_queries_.empty() &&
           (own_queries_.size() >= kOwnQueriesKept || now - own_queries_.front().first > kOwnQueryMemory))
      own_queries_.pop_front();
    if (std::any_of(own_queries_.begin(), own_queries_.end(), [&](const auto& kept) { return kept.second == bytes; }))
      return;
    own_queries_.emplace_back(now, bytes);
  }

  // A query of ours that came back to us: same bytes, lately, from one of our addresses.
  bool own_query(std::span<const std::uint8_t> bytes, const asio::ip::address& sender) {
    const auto now = std::chrono::steady_clock::now();
    const bool ours = std::any_of(own_queries_.begin(), own_queries_.end(), [&](const auto& kept) {
      return now - kept.first <= kOwnQueryMemory && std::equal(kept.second.begin(), kept.second.end(), bytes.begin(),
                                                               bytes.end());
    });
    if (!ours) return false;
    const auto plain = unscoped(sender);
    const auto& locals = local_addresses();
    return std::any_of(locals.begin(), locals.end(), [&](const LocalAddress& l) { return unscoped(l.address) == plain; });
  }

  // Once over IPv4 per allowed address and over IPv6 per allowed interface.
  void send_everywhere(const DnsMessage& message) {
    for (const auto& point : send_points(allowed_addresses())) send_at(point, {message});
  }

  void send_query(const std::string& name, std::uint16_t type) {
    DnsMessage message;
    message.questions.push_back({name, type, kDnsClassIn});
    send_everywhere(message);
  }

  // The browse query on one interface and family. Only one that left there
  // spends its round of that interface's back-off; one that could not is
  // tried again after its own gap, doubling.
  void send_browse_query(const SendKey& key, std::uint64_t chain) {
    const auto link = browse_links_.find(key);
    if (link == browse_links_.end() || link->second.chain != chain) return;
    std::string type;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || !on_event_) return;
      type = browse_type_;
    }
    const auto points = points_on(key);
    if (points.empty()) {
      browse_links_.erase(link);  // the interface is gone, and its back-off with it
      return;
    }
    // The instances we know with more than half their TTL left travel as
    // known answers, so their responders need not answer again.
    DnsMessage message;
    message.questions.push_back({type, kDnsTypePtr, kDnsClassIn});
    const auto now = clock_->now();
    for (const auto& [full, instance] : instances_) {
      if (!instance.pointer.more_than_half_left(now)) continue;
      message.records.push_back({type, kDnsTypePtr, kDnsClassIn, instance.pointer.remaining(now), full, 0, {}});
    }
    // The next wait counts from this moment, whatever the sends take.
    const auto start = clock_->now();
    bool left = false;
    for (const auto& point : points)
      send_at(point, {message}, [&left](const DnsMessage& packet) { left |= !packet.questions.empty(); });
    auto& state = link->second;
    Clock::duration gap;
    if (left) {
      gap = mdns_browse_query_gap(state.round++);
      state.failures = 0;
    } else {
      gap = retry_gap(kFirstQueryGap, ++state.failures);
    }
    state.wait = after(start + gap - clock_->now(), [this, key, chain] { send_browse_query(key, chain); });
  }

  // Browsing starts again from the first query, on every interface and family.
  void restart_browse_queries() {
    browsing_ = true;
    drop_browse_links([](const SendKey&) { return true; });
    follow_browse(current_keys());
  }

  void drop_browse_links(const std::function<bool(const SendKey&)>& gone) {
    std::erase_if(browse_links_, [&](const auto& entry) {
      if (!gone(entry.first)) return false;
      cancel(entry.second.wait);
      return true;
    });
  }

  // Browses on each of `keys` not browsed on yet, from the first query, and
  // forgets the back-off of interfaces no longer there.
  void follow_browse(const std::set<SendKey>& keys) {
    if (!browsing_) return;  // a browse request still on its way starts them
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || !on_event_) {
        drop_browse_links([](const SendKey&) { return true; });
        return;
      }
    }
    drop_browse_links([&keys](const SendKey& key) { return !keys.contains(key); });
    for (const auto& key : keys) {
      if (browse_links_.contains(key)) continue;
      const std::uint64_t chain = ++next_chain_;
      browse_links_[key].chain = chain;
      send_browse_query(key, chain);
    }
  }

  // The interfaces and families we may send on as they are now: each
  // instance probes where it has no state yet and drops what it kept where
  // it can no longer go, and so does the browse.
  void follow_interfaces() {
    if (stopped()) return;
    points_taken_.reset();
    const auto keys = current_keys();
    for (auto& [full, claim] : claims_)
      if (claim.started) follow_keys(full, claim, keys, Clock::duration(kLongestProbeDelay));
    follow_browse(keys);
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  static std::set<std::pair<asio::ip::address, std::uint32_t>> network_signature(
      const std::vector<LocalAddress>& addresses) {
    std::set<std::pair<asio::ip::address, std::uint32_t>> out;
    for (const auto& local : addresses) out.emplace(unscoped(local.address), local.index);
    return out;
  }

  // A change of the machine's addresses: the groups are joined where they are
  // new and browsing starts over, as on a new network.
  void network_tick() {
    after(kNetworkCheck, [this] {
      network_tick();  // the next check counts from this one, whatever it sends
      // An interface's MTU may change with its addresses kept: read afresh.
      mtus_.clear();
      points_taken_.reset();
      const auto now = interface_addresses();
      auto signature = network_signature(now);
      if (signature != network_) {
        network_ = std::move(signature);
        locals_taken_ = {};
        join_groups(now);
        restart_browse_queries();
      }
      // The interface filter may change its mind without the machine's
      // addresses changing (a listener added later).
      follow_interfaces();
    });
  }

  // Refreshes what is about to expire and forgets what has.
  void cache_tick() {
    after(kCacheTick, [this] {
      cache_tick();
      expire_and_refresh();
    });
  }

  void expire_and_refresh() {
    const auto now = clock_->now();
    std::function<void(MdnsBrowseEvent)> on_event;
    std::string type;
    bool filtered = false;
    {
      std::lock_guard lock(mutex_);
      on_event = on_event_;
      type = browse_type_;
      filtered = static_cast<bool>(wanted_);
    }
    std::set<std::string> unnamed;  // hosts of the instances forgotten
    // Each question with the records whose refresh it is; a step of theirs
    // is spent only when the question left.
    std::map<std::tuple<std::string, std::uint16_t>, std::vector<CacheLife*>> questions;
    std::vector<MdnsBrowseEvent> events;
    for (auto it = instances_.begin(); it != instances_.end();) {
      auto& instance = it->second;
      const bool gone = instance.pointer.expired(now) || (instance.service && instance.service->expired(now));
      if (gone) {
        MdnsBrowseEvent removed;
        removed.kind = MdnsBrowseEvent::Kind::removed;
        removed.full_name = it->first;
        events.push_back(std::move(removed));
        if (!it->second.host.empty()) unnamed.insert(core::ascii_lowercase(it->second.host));
        it = instances_.erase(it);
        continue;
      }
      if (instance.pointer.refresh_due(now) && !type.empty())
        questions[{type, kDnsTypePtr}].push_back(&instance.pointer);
      if (instance.service && instance.service->refresh_due(now))
        questions[{it->first, kDnsTypeSrv}].push_back(&*instance.service);
      ++it;
    }
    if (filtered) forget_unnamed_hosts(unnamed);
    std::map<std::string, AddressSet> removed_hosts;
    for (auto it = address_lives_.begin(); it != address_lives_.end();) {
      const auto& [host, address] = it->first;
      if (it->second.expired(now)) {
        auto known = hosts_.find(host);
        if (known != hosts_.end()) {
          const auto index = known->second.find(address);
          if (index != known->second.end()) {
            removed_hosts[host].emplace(address, index->second);
            known->second.erase(index);
          }
          if (known->second.empty()) hosts_.erase(known);
        }
        it = address_lives_.erase(it);
        continue;
      }
      if (it->second.refresh_due(now)) questions[{host, address.is_v4() ? kDnsTypeA : kDnsTypeAaaa}].push_back(&it->second);
      ++it;
    }
    // A record's refresh step counts once its question left on the
    // interface its answer came in on (anywhere, once that one is gone): the
    // one device that can renew it hears nothing of a query on another link.
    // One that did not is tried again after its own gap, doubling.
    if (!questions.empty()) {
      DnsMessage query;
      for (const auto& [question, lives] : questions)
        query.questions.push_back({std::get<0>(question), std::get<1>(question), kDnsClassIn});
      const auto points = send_points(allowed_addresses());
      std::set<std::uint32_t> interfaces;
      for (const auto& point : points) interfaces.insert(point.index);
      std::set<CacheLife*> asked_there;
      for (const auto& point : points) {
        send_at(point, {query}, [&](const DnsMessage& packet) {
          for (const auto& q : packet.questions) {
            const auto asked = questions.find({q.name, q.type});
            if (asked == questions.end()) continue;
            for (CacheLife* life : asked->second)
              if (life->heard_on == point.index || !interfaces.contains(life->heard_on)) asked_there.insert(life);
          }
        });
      }
      for (const auto& [question, lives] : questions) {
        for (CacheLife* life : lives) {
          if (asked_there.contains(life)) {
            ++life->refreshes;
            life->failures = 0;
          } else {
            life->retry_at = now + retry_gap(kCacheTick, ++life->failures);
          }
        }
      }
    }
    if (!removed_hosts.empty()) report_hosts({}, removed_hosts);
    if (!on_event) return;
    if (!removed_hosts.empty()) report_instances(events, false);
    for (auto& event : events) on_event(std::move(event));
  }

  // Probing, on each interface and family apart: after a random wait, three
  // queries for the instance and host names, 250 ms apart, carrying the
  // records we mean to claim there. An answer from another device claiming
  // them otherwise, on that interface, is a conflict: the instance is then
  // never announced there and never answered for. Once probed on an
  // interface and family, it is live there and announced twice, a second
  // apart. Whether anything left elsewhere does not count.
  void start_probe(const MdnsServiceDescription& description) {
    const std::string full = full_name(description);
    const std::uint64_t chain = ++next_chain_;
    auto& claim = claims_[full];
    drop_waits(claim);
    claim = Claim{description, chain, false, {}};
    claim.wait = after(random_delay(Clock::duration::zero(), kLongestProbeDelay), [this, full, chain] {
      const auto it = claims_.find(full);
      if (it == claims_.end() || it->second.chain != chain) return;  // withdrawn or replaced
      it->second.started = true;
      follow_keys(full, it->second, current_keys(), Clock::duration::zero());
    });
  }

  // Gives `claim` a link on each of `keys` it has none on, probing after a
  // random wait of at most `longest_wait` (at once for none), and drops its
  // links on the keys no longer there: it keeps at most one per key sent on.
  void follow_keys(const std::string& full, Claim& claim, const std::set<SendKey>& keys,
                   Clock::duration longest_wait) {
    std::erase_if(claim.links, [&](const auto& entry) {
      if (keys.contains(entry.first)) return false;
      cancel(entry.second.wait);
      return true;
    });
    std::vector<std::pair<SendKey, std::uint64_t>> fresh;
    for (const auto& key : keys) {
      if (claim.links.contains(key)) continue;
      const std::uint64_t chain = ++next_chain_;
      claim.links[key].chain = chain;
      fresh.emplace_back(key, chain);
    }
    for (const auto& started : fresh) {
      const SendKey key = started.first;
      const std::uint64_t chain = started.second;
      if (longest_wait == Clock::duration::zero()) {
        probe_round(full, key, chain);
      } else {
        claim.links[key].wait = after(random_delay(Clock::duration::zero(), longest_wait),
                                      [this, full, key, chain] { probe_round(full, key, chain); });
      }
    }
  }

  // The link of `full` on `key` whose waits are `chain`'s; none once it is
  // withdrawn, replaced or gone.
  Link* link_of(const std::string& full, const SendKey& key, std::uint64_t chain) {
    const auto claim = claims_.find(full);
    if (claim == claims_.end()) return nullptr;
    const auto link = claim->second.links.find(key);
    if (link == claim->second.links.end() || link->second.chain != chain) return nullptr;
    return &link->second;
  }

  void drop_waits(const Claim& claim) {
    cancel(claim.wait);
    for (const auto& [key, link] : claim.links) cancel(link.wait);
  }

  static std::set<SendKey> live_keys(const Claim& claim) {
    std::set<SendKey> out;
    for (const auto& [key, link] : claim.links)
      if (link.live) out.insert(key);
    return out;
  }

  // Whether `d` is still registered as it was probed.
  bool registered_as(const MdnsServiceDescription& d) {
    std::lock_guard lock(mutex_);
    const auto entry = services_.find(full_name(d));
    return !stopped_ && entry != services_.end() && entry->second.description.host_name == d.host_name &&
           entry->second.description.port == d.port;
  }

  // An announcement of `full` on `key`: one that left there counts.
  void announce_round(const std::string& full, const SendKey& key, std::uint64_t chain) {
    Link* link = link_of(full, key, chain);
    if (link == nullptr || !link->live) return;
    const MdnsServiceDescription d = claims_.at(full).description;
    if (!registered_as(d)) return;
    const auto points = points_on(key);
    if (points.empty()) {
      claims_.at(full).links.erase(key);  // the interface is gone: it is probed afresh if it comes back
      return;
    }
    // The next wait counts from this moment whatever happens to the clock
    // while the packets leave.
    const auto start = clock_->now();
    bool left = false;
    announce_on(points, {d}, kRecordTtl, Addresses::withdrawn, [&left](const DnsMessage&) { left = true; });
    if (left) {
      ++link->announced;
      link->failures = 0;
    } else {
      ++link->failures;
    }
    if (link->announced >= kAnnouncements) return;
    const auto gap = left ? Clock::duration(kAnnouncementGap) : retry_gap(kAnnouncementGap, link->failures);
    link->wait = after(start + gap - clock_->now(), [this, full, key, chain] { announce_round(full, key, chain); });
  }

  void probe_round(const std::string& full, const SendKey& key, std::uint64_t chain) {
    Link* link = link_of(full, key, chain);
    if (link == nullptr || link->conflict || stopped()) return;
    const MdnsServiceDescription d = claims_.at(full).description;
    const auto points = points_on(key);
    if (points.empty()) {
      claims_.at(full).links.erase(key);
      return;
    }
    if (link->probes == kProbeRounds) {
      if (!registered_as(d)) return;
      link->live = true;
      link->failures = 0;
      announce_round(full, key, chain);
      return;
    }
    // A round counts once its probe left here; without one that left, no
    // device on this link could have objected to our names. The next wait
    // counts from now.
    const auto start = clock_->now();
    bool left = false;
    // The authority section proposes every record we mean to claim for both
    // names: the instance's SRV and TXT and the host's addresses as this
    // interface will announce them.
    for (const auto& point : points) {
      DnsMessage message;
      const auto asks = static_cast<std::uint16_t>(kDnsClassIn | kUnicastResponse);
      message.questions.push_back({full, kDnsTypeAny, asks});
      message.questions.push_back({d.host_name, kDnsTypeAny, asks});
      std::vector<DnsRecord> proposed;
      add_service_records(proposed, d, kRecordTtl);
      message.authority.assign(proposed.begin() + 1, proposed.end());  // not the shared PTR
      for (const auto& address : point.own) add_address_record(message.authority, d.host_name, kRecordTtl, address);
      for (const auto& address : point.other) add_address_record(message.authority, d.host_name, kRecordTtl, address);
      send_at(point, {message}, [&left](const DnsMessage&) { left = true; });
    }
    if (left) {
      ++link->probes;
      link->failures = 0;
    } else {
      ++link->failures;
    }
    const auto gap = left ? Clock::duration(kProbeGap) : retry_gap(kProbeGap, link->failures);
    link->wait = after(start + gap - clock_->now(), [this, full, key, chain] { probe_round(full, key, chain); });
  }

  // Whether `record` claims one of `d`'s names with other data than ours.
  bool claims_otherwise(const DnsRecord& record, const MdnsServiceDescription& d) {
    if (record.ttl == 0) return false;
    if (record.type == kDnsTypeSrv && core::ascii_iequals(record.name, full_name(d)))
      return !core::ascii_iequals(record.target, d.host_name) || record.port != d.port;
    if ((record.type == kDnsTypeA && record.data.size() == 4) ||
        (record.type == kDnsTypeAaaa && record.data.size() == 16)) {
      if (!core::ascii_iequals(record.name, d.host_name)) return false;
      const auto address = record.type == kDnsTypeA ? asio::ip::address(v4_of(record)) : asio::ip::address(v6_of(record));
      const auto& locals = local_addresses();
      return std::none_of(locals.begin(), locals.end(),
                          [&](const LocalAddress& l) { return unscoped(l.address) == address; });
    }
    return false;
  }

  // An answer that came in on interface `index` claiming the names of an
  // instance still probing there ends its probing on that interface (both
  // families: one link); where it is probed or live elsewhere, it stays.
  void drop_conflicting(const DnsMessage& message, std::uint32_t index) {
    for (auto& [full, claim] : claims_) {
      const bool probing = std::any_of(claim.links.begin(), claim.links.end(), [index](const auto& entry) {
        return entry.first.first == index && !entry.second.live && !entry.second.conflict;
      });
      if (!probing) continue;
      const auto& d = claim.description;
      if (std::none_of(message.records.begin(), message.records.end(),
                       [&](const DnsRecord& r) { return claims_otherwise(r, d); }))
        continue;
      VORN_WARN(kLogTarget, "mDNS name already in use on the network; not announced", {"name", full});
      for (auto& [key, link] : claim.links)
        if (key.first == index && !link.live) link.conflict = true;
    }
  }

  static asio::ip::address_v4 v4_of(const DnsRecord& r) {
    asio::ip::address_v4::bytes_type b;
    std::copy(r.data.begin(), r.data.end(), b.begin());
    return asio::ip::address_v4(b);
  }
  static asio::ip::address_v6 v6_of(const DnsRecord& r) {
    asio::ip::address_v6::bytes_type b;
    std::copy(r.data.begin(), r.data.end(), b.begin());
    return asio::ip::address_v6(b);
  }

  // The interface a packet from `sender` arrived on: the scope of a
  // link-local sender, else the interface whose network holds the sender.
  std::uint32_t interface_of(const asio::ip::address& sender) {
    if (is_link_local(sender) && sender.to_v6().scope_id() != 0) return sender.to_v6().scope_id();
    const auto plain = unscoped(sender);
    for (const auto& local : local_addresses())
      if (in_network(local, plain)) return local.index;
    return 0;
  }

  void receive(udp::socket& socket, std::array<std::uint8_t, kMaxMdnsPacket>& buffer, udp::endpoint& sender) {
    socket.async_receive_from(asio::buffer(buffer), sender, [this, &socket, &buffer, &sender](
                                                                const boost::system::error_code& error, std::size_t size) {
      if (error == asio::error::operation_aborted || !socket.is_open()) return;
      if (!error) take_datagram(std::span<const std::uint8_t>(buffer.data(), size), sender);
      receive(socket, buffer, sender);
    });
  }

  void end_resolver(std::uint64_t id, MdnsHostEvent::Kind kind) {
    const auto it = resolvers_.find(id);
    if (it == resolvers_.end()) return;
    auto resolver = std::move(it->second);
    resolvers_.erase(it);
    bool filtered = false;
    {
      std::lock_guard lock(mutex_);
      filtered = static_cast<bool>(wanted_);
    }
    if (filtered) forget_unnamed_hosts({core::ascii_lowercase(resolver.name)});
    resolver.on_event({kind, resolver.name, {}});
  }

  // `index`: the interface the message came in on (see interface_of).
  void handle(const DnsMessage& message, const udp::endpoint& from, std::uint32_t index) {
    if (!message.response) return take_query(message, from, index);
    drop_conflicting(message, index);
    const auto now = clock_->now();
    std::set<std::string> changed_hosts;
    std::map<std::string, AddressSet> removed_hosts;
    std::vector<MdnsBrowseEvent> events;
    std::function<void(MdnsBrowseEvent)> on_event;
    std::function<bool(std::string_view)> wanted;
    std::string type;
    {
      std::lock_guard lock(mutex_);
      on_event = on_event_;
      wanted = wanted_;
      type = browse_type_;
    }
    const auto wanted_instance = [&](const std::string& full) {
      if (!wanted) return true;
      if (full.size() <= type.size() + 1 || full[full.size() - type.size() - 1] != '.' ||
          !core::ascii_iequals(std::string_view(full).substr(full.size() - type.size()), type))
        return false;
      return wanted(std::string_view(full).substr(0, full.size() - type.size() - 1));
    };
    // A host's addresses are kept when a known instance names it or a lookup
    // asks for it; the instances go first, so an address record ahead of its
    // SRV in the packet still counts.
    const auto wanted_host = [&](const std::string& host) {
      if (!wanted) return true;
      for (const auto& [name, instance] : instances_)
        if (core::ascii_iequals(instance.host, host)) return true;
      for (const auto& [id, resolver] : resolvers_)
        if (core::ascii_iequals(resolver.name, host)) return true;
      return false;
    };
    const auto is_address = [](const DnsRecord& r) { return r.type == kDnsTypeA || r.type == kDnsTypeAaaa; };
    std::set<std::string> unnamed;  // hosts an instance named before this packet
    std::vector<const DnsRecord*> ordered;
    ordered.reserve(message.records.size());
    for (const auto& r : message.records)
      if (!is_address(r)) ordered.push_back(&r);
    for (const auto& r : message.records)
      if (is_address(r)) ordered.push_back(&r);
    for (const DnsRecord* record : ordered) {
      const DnsRecord& r = *record;
      if (r.type == kDnsTypePtr && !type.empty() && core::ascii_iequals(r.name, type)) {
        if (!on_event) continue;
        if (r.ttl == 0) {
          if (const auto gone = instances_.find(r.target); gone != instances_.end()) {
            if (!gone->second.host.empty()) unnamed.insert(core::ascii_lowercase(gone->second.host));
            instances_.erase(gone);
            MdnsBrowseEvent removed;
            removed.kind = MdnsBrowseEvent::Kind::removed;
            removed.full_name = r.target;
            events.push_back(std::move(removed));
          }
        } else if (wanted_instance(r.target) &&
                   (instances_.size() < kMaxKnownNames || instances_.contains(r.target))) {
          instances_.try_emplace(r.target).first->second.pointer.renew(r.ttl, now, index);
        }
      } else if (r.type == kDnsTypeSrv && r.ttl != 0) {
        if (auto it = instances_.find(r.name); it != instances_.end()) {
          if (!it->second.host.empty() && !core::ascii_iequals(it->second.host, r.target))
            unnamed.insert(core::ascii_lowercase(it->second.host));
          it->second.host = r.target;
          it->second.port = r.port;
          if (!it->second.service) it->second.service.emplace();
          it->second.service->renew(r.ttl, now, index);
        }
      } else if ((r.type == kDnsTypeA && r.data.size() == 4) || (r.type == kDnsTypeAaaa && r.data.size() == 16)) {
        const auto address = r.type == kDnsTypeA ? asio::ip::address(v4_of(r)) : asio::ip::address(v6_of(r));
        const std::string host = core::ascii_lowercase(r.name);
        if (r.ttl == 0) {
          auto it = hosts_.find(host);
          if (it != hosts_.end() && it->second.erase(address) > 0) removed_hosts[host].emplace(address, index);
          // A host left without addresses keeps no place in the table.
          if (it != hosts_.end() && it->second.empty()) hosts_.erase(it);
          address_lives_.erase({host, address});
        } else if ((hosts_.size() < kMaxKnownNames || hosts_.contains(host)) && wanted_host(host)) {
          auto& known = hosts_[host];
          if (known.size() >= kMaxAddressesPerHost && !known.contains(address)) continue;
          const auto [it, inserted] = known.insert_or_assign(address, index);
          (void)it;
          if (inserted) changed_hosts.insert(host);
          address_lives_[{host, address}].renew(r.ttl, now, index);
        }
      }
    }
    if (wanted) forget_unnamed_hosts(unnamed);
    report_hosts(changed_hosts, removed_hosts);
    if (!on_event) return;
    report_instances(events, true);
    for (auto& event : events) on_event(std::move(event));
  }

  // Instances whose host's addresses changed: resolved with the new set, or
  // removed when none is left (resolved again once one comes back). With
  // `query_missing`, a host of no known address is asked for (ask_missing).
  void report_instances(std::vector<MdnsBrowseEvent>& events, bool query_missing) {
    std::vector<Instance*> missing;
    for (auto& [name, instance] : instances_) {
      if (instance.host.empty()) continue;
      const auto host = hosts_.find(core::ascii_lowercase(instance.host));
      if (host == hosts_.end() || host->second.empty()) {
        if (!instance.reported.empty()) {
          instance.reported.clear();
          instance.reported_port = 0;
          MdnsBrowseEvent removed;
          removed.kind = MdnsBrowseEvent::Kind::removed;
          removed.full_name = name;
          events.push_back(std::move(removed));
        }
        if (query_missing) missing.push_back(&instance);
        continue;
      }
      if (instance.reported == host->second && instance.reported_port == instance.port) continue;
      instance.reported = host->second;
      instance.reported_port = instance.port;
      MdnsBrowseEvent resolved;
      resolved.kind = MdnsBrowseEvent::Kind::resolved;
      resolved.full_name = name;
      resolved.host_name = instance.host;
      resolved.port = instance.port;
      resolved.addresses = listed(host->second);
      events.push_back(std::move(resolved));
    }
    ask_missing(missing);
  }

  // Asks for the hosts of `missing` (instances whose host has no known
  // address) on every allowed interface and family where each may be asked,
  // all such hosts in one query there; a question counts as asked there only
  // once its packet left.
  void ask_missing(const std::vector<Instance*>& missing) {
    const auto now = clock_->now();
    // The interfaces are looked up only when some question may go: a packet
    // flood meanwhile costs no lookup per packet.
    const bool any = std::any_of(missing.begin(), missing.end(), [now](const Instance* instance) {
      return instance->host_asks.empty() ||
             std::any_of(instance->host_asks.begin(), instance->host_asks.end(),
                         [now](const auto& entry) { return entry.second.may_try(now); });
    });
    if (!any) return;
    const auto points = send_points(allowed_addresses());
    std::set<SendKey> keys;
    for (const auto& point : points) keys.emplace(point.index, point.via4.has_value());
    for (const auto& point : points) {
      const SendKey key{point.index, point.via4.has_value()};
      // Lowercase host to the name asked and the notes of the instances naming it.
      std::map<std::string, std::pair<std::string, std::vector<HostAsk*>>> hosts;
      for (Instance* instance : missing) {
        auto& ask = instance->host_asks[key];
        if (!ask.may_try(now)) continue;
        ask.tried(now);
        auto& host = hosts[core::ascii_lowercase(instance->host)];
        if (host.first.empty()) host.first = instance->host;
        host.second.push_back(&ask);
      }
      if (hosts.empty()) continue;
      DnsMessage query;
      for (const auto& [lower, host] : hosts) query.questions.push_back({host.first, kDnsTypeA, kDnsClassIn});
      send_at(point, {query}, [&hosts, now](const DnsMessage& packet) {
        for (const auto& q : packet.questions)
          if (const auto it = hosts.find(core::ascii_lowercase(q.name)); it != hosts.end())
            for (HostAsk* ask : it->second.second) ask->left = now;
      });
    }
    // Notes of interfaces gone would otherwise keep asking for a lookup.
    for (Instance* instance : missing)
      std::erase_if(instance->host_asks, [&keys](const auto& entry) { return !keys.contains(entry.first); });
  }

  // Forgets the addresses of each host of `hosts` (lowercase) that no known
  // instance names and no lookup asks for any more: while instances are
  // chosen, a host one of them named once (its SRV target since changed, or
  // the instance gone) must not hold a place in the table that another peer's
  // host needs, for as long as its TTL says.
  void forget_unnamed_hosts(const std::set<std::string>& hosts) {
    for (const auto& host : hosts) {
      const auto known = hosts_.find(host);
      if (known == hosts_.end()) continue;
      const bool named = std::any_of(instances_.begin(), instances_.end(), [&](const auto& entry) {
        return core::ascii_iequals(entry.second.host, host);
      }) || std::any_of(resolvers_.begin(), resolvers_.end(), [&](const auto& entry) {
        return core::ascii_iequals(entry.second.name, host);
      });
      if (named) continue;
      hosts_.erase(known);
      for (auto it = address_lives_.lower_bound({host, asio::ip::address()});
           it != address_lives_.end() && it->first.first == host;)
        it = address_lives_.erase(it);
    }
  }

  // Tells the resolvers of the hosts this packet changed.
  void report_hosts(const std::set<std::string>& changed, const std::map<std::string, AddressSet>& removed) {
    if (resolvers_.empty()) return;
    std::vector<std::pair<std::function<void(MdnsHostEvent)>, MdnsHostEvent>> out;
    for (auto& [id, resolver] : resolvers_) {
      const std::string name = core::ascii_lowercase(resolver.name);
      if (const auto gone = removed.find(name); gone != removed.end()) {
        for (const auto& [address, index] : gone->second) resolver.reported.erase(address);
        out.push_back({resolver.on_event, {MdnsHostEvent::Kind::addresses_removed, resolver.name, listed(gone->second)}});
      }
      if (changed.contains(name)) {
        const auto& now = hosts_[name];
        AddressSet fresh;
        for (const auto& entry : now)
          if (!resolver.reported.contains(entry.first)) fresh.insert(entry);
        if (fresh.empty()) continue;
        resolver.reported.insert(fresh.begin(), fresh.end());
        out.push_back({resolver.on_event, {MdnsHostEvent::Kind::addresses_found, resolver.name, listed(fresh)}});
      }
    }
    for (auto& [callback, event] : out) callback(std::move(event));
  }

  // A query with TC set waits for the known answers that follow it from the
  // same querier (packets with TC until the last); one that arrives while its
  // querier is waited on adds to that query. A legacy querier is answered at once.
  void take_query(const DnsMessage& query, const udp::endpoint& from, std::uint32_t index) {
    if (from.port() != kMdnsPort) return answer(query, from, index, Wait::none);
    const auto waiting = waiting_.find(from);
    if (waiting != waiting_.end()) {
      auto& gathered = waiting->second.query;
      for (const auto& q : query.questions)
        if (gathered.questions.size() < kMaxMdnsRecords) gathered.questions.push_back(q);
      const std::size_t known = std::min(query.answer_count, query.records.size());
      for (std::size_t i = 0; i < known && gathered.records.size() < kMaxWaitingKnownAnswers; ++i)
        gathered.records.push_back(query.records[i]);
      gathered.answer_count = gathered.records.size();
      return;
    }
    if (!query.truncated || waiting_.size() >= kMaxWaitingQueriers) return answer(query, from, index, Wait::shared);
    auto& gathered = waiting_[from].query;
    gathered.questions = query.questions;
    gathered.answer_count = std::min(query.answer_count, query.records.size());
    gathered.records.assign(query.records.begin(), query.records.begin() + static_cast<std::ptrdiff_t>(gathered.answer_count));
    after(random_delay(kShortestTruncatedWait, kLongestTruncatedWait), [this, from, index] {
      const auto it = waiting_.find(from);
      if (it == waiting_.end()) return;
      const DnsMessage gathered = std::move(it->second.query);
      waiting_.erase(it);
      answer(gathered, from, index, Wait::none);
    });
  }

  // How long an answer holding a shared record waits: its own short random
  // delay, or none when the query already waited for its known answers (or a
  // legacy querier asks, whose answer goes to it alone).
  enum class Wait { shared, none };

  // One answer to a query, on the interface and with the family it came in
  // on, carrying that interface's addresses. Records the query already lists
  // as known answers with at least half their TTL are left out; with no
  // answer left, nothing is sent. What an answer implies travels along as
  // additional records: for a PTR its SRV, TXT and addresses, for an SRV the
  // addresses, for an address the host's addresses of the other family; a
  // record left out as known implies nothing. An answer holding a PTR waits
  // a random 20-120 ms; one of unique records only goes at once. A query from
  // another port than 5353 (a legacy unicast querier) is answered to that
  // port alone, at once, with its id and questions and short TTLs; a
  // multicast answer sends no record multicast there within the last second
  // (250 ms for a probe's): that record goes when its limit ends, in an answer
  // held until then, at most one per record.
  void answer(const DnsMessage& query, const udp::endpoint& from, std::uint32_t index, Wait wait) {
    const bool legacy = from.port() != kMdnsPort;
    // Legacy replies go out at a bounded rate; past it, nothing is built.
    const auto now = clock_->now();
    if (legacy) {
      while (!legacy_replies_.empty() && now - legacy_replies_.front() >= std::chrono::seconds(1))
        legacy_replies_.pop_front();
      if (legacy_replies_.size() >= kLegacyRepliesPerSecond) return;
    }
    // Nothing live anywhere: no interface is looked at.
    const auto live_somewhere = [](const auto& entry) {
      const auto& links = entry.second.links;
      return std::any_of(links.begin(), links.end(), [](const auto& link) { return link.second.live; });
    };
    if (query.questions.empty() || std::none_of(claims_.begin(), claims_.end(), live_somewhere)) return;
    const auto sender = from.address();
    const auto plain = unscoped(sender);
    std::vector<LocalAddress> here;  // our allowed addresses on the query's interface
    std::optional<asio::ip::address_v4> via4;
    std::uint32_t via4_index = 0;
    for (const auto& local : allowed_addresses()) {
      if (local.index != index && !(local.address.is_v4() && in_network(local, plain))) continue;
      if (local.address.is_v4() && plain.is_v4() && !via4 && in_network(local, plain)) {
        via4 = local.address.to_v4();
        via4_index = local.index;
      }
      here.push_back(local);
    }
    if (plain.is_v4() ? !via4 : (index == 0 || (!socket6_.is_open() && !sent_))) return;
    // Only the instances probed where the answer leaves, as registered now.
    const SendKey leaves_on = plain.is_v4() ? SendKey{via4_index, true} : SendKey{index, false};
    std::vector<MdnsServiceDescription> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [full, entry] : services_) {
        const auto claim = claims_.find(full);
        if (claim == claims_.end() || claim->second.description.host_name != entry.description.host_name ||
            claim->second.description.port != entry.description.port)
          continue;
        const auto link = claim->second.links.find(leaves_on);
        if (link != claim->second.links.end() && link->second.live) live.push_back(entry.description);
      }
    }
    if (live.empty()) return;

    const std::uint32_t ttl = legacy ? kLegacyUnicastTtl : kRecordTtl;
    std::vector<DnsMessage> parts;  // one per instance answered
    bool shared = false;
    for (const auto& d : live) {
      std::vector<DnsRecord> records;
      add_service_records(records, d, ttl);  // PTR, SRV, TXT
      const std::size_t first_address = records.size();
      for (const auto& local : here) add_address_record(records, d.host_name, ttl, local.address);
      std::vector<bool> answered(records.size(), false);
      for (const auto& q : query.questions) {
        const bool any = q.type == kDnsTypeAny;
        for (std::size_t i = 0; i < records.size(); ++i) {
          if (core::ascii_iequals(q.name, records[i].name) && (any || q.type == records[i].type)) answered[i] = true;
        }
      }
      // What is answered and not already known goes; only that brings more.
      std::vector<bool> known(records.size(), false);
      std::vector<bool> sent(records.size(), false);
      for (std::size_t i = 0; i < records.size(); ++i) {
        known[i] = known_answer(query, records[i]);
        sent[i] = answered[i] && !known[i];
      }
      if (std::none_of(sent.begin(), sent.end(), [](bool b) { return b; })) continue;
      std::vector<bool> brought(records.size(), false);
      const auto addresses_from = brought.begin() + static_cast<std::ptrdiff_t>(first_address);
      if (sent[0]) std::fill(brought.begin() + 1, brought.end(), true);
      if (sent[1] || std::any_of(sent.begin() + static_cast<std::ptrdiff_t>(first_address), sent.end(),
                                 [](bool b) { return b; }))
        std::fill(addresses_from, brought.end(), true);
      shared |= sent[0];
      auto& part = parts.emplace_back();
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (sent[i]) {
          part.records.push_back(records[i]);
        } else if (brought[i] && !answered[i] && !known[i]) {
          part.additional.push_back(records[i]);
        }
      }
    }
    if (parts.empty()) return;
    parts.front().response = true;
    if (legacy) {
      parts.front().id = query.id;
      parts.front().questions = query.questions;
      parts.front().cache_flush = false;
      for (auto& q : parts.front().questions) q.klass &= static_cast<std::uint16_t>(~kUnicastResponse);
      auto packets = pack_dns_responses(parts, message_limit(index, plain.is_v4()));
      // A legacy querier takes one reply: what does not fit is cut, and TC says so.
      packets.front().truncated = packets.size() > 1;
      packets.resize(1);
      // Only a reply that left counts against the rate.
      send_packets(plain.is_v4() ? socket4_ : socket6_, from, index, {packets.front()},
                   [this, now](const DnsMessage&) { legacy_replies_.push_back(now); });
      return;
    }
    // A probe proposes records in its authority section.
    const Clock::duration gap = query.authority_count > 0 ? Clock::duration(kProbeAnswerGap)
                                                          : Clock::duration(kRecordMulticastGap);
    const bool v4 = via4.has_value();
    auto send = [this, via4, index, gap](std::vector<DnsMessage>& out) {
      const bool v4 = via4.has_value();
      if (!keep_unrepeated(index, v4, gap, out)) return;
      // Only what left starts its limit, from the moment it was let go: a
      // failed send leaves the next query its answer.
      const auto left = [this, index, v4, at = clock_->now()](const DnsMessage& packet) {
        mark_multicast(index, v4, packet, at);
      };
      if (via4) {
        send_on4(*via4, index, out, left);
      } else {
        send_on6(index, out, left);
      }
    };
    // Each answer record goes at the later of the answer's own delay (an
    // answer holding the shared PTR waits 20-120 ms) and the end of that
    // record's limit: one answer per such moment, at once or held until then.
    const Clock::time_point soonest =
        now + (shared && wait == Wait::shared ? random_delay(kShortestSharedAnswerDelay, kLongestSharedAnswerDelay)
                                              : Clock::duration::zero());
    const auto due_of = [&](const DnsRecord& r) {
      const auto it = multicast_at_.find(multicast_key(index, v4, r));
      return it == multicast_at_.end() ? soonest : std::max(soonest, it->second + gap);
    };
    std::set<Clock::time_point> dues;
    for (const auto& part : parts)
      for (const auto& r : part.records) dues.insert(due_of(r));
    for (const auto due : dues) {
      // That moment's answers, with what they bring that may go by then (read
      // after the sends before it, whose records now wait for their limit).
      auto out = parts;
      if (!drop_records(out, [&](const DnsRecord& r, bool answer) { return answer ? due_of(r) != due : due_of(r) > due; }))
        continue;
      if (due <= now) {
        send(out);
      } else {
        hold(index, v4, due, query.authority_count > 0, std::move(out), send);
      }
    }
  }

  // Drops from `parts` the records `gone` picks, answers and additional alike,
  // and every part left without answers (what it would have brought along
  // with them). The first part's head (id, flags, questions) passes to
  // whichever part is first then. False when nothing is left.
  // `gone` learns whether the record is an answer (or an additional record).
  static bool drop_records(std::vector<DnsMessage>& parts,
                           const std::function<bool(const DnsRecord&, bool answer)>& gone) {
    // The first part carries the message's head; it may be the one dropped.
    const std::uint16_t id = parts.front().id;
    const bool response = parts.front().response;
    const bool cache_flush = parts.front().cache_flush;
    std::vector<DnsQuestion> questions = std::move(parts.front().questions);
    std::erase_if(parts, [&](DnsMessage& part) {
      std::erase_if(part.records, [&](const DnsRecord& r) { return gone(r, true); });
      std::erase_if(part.additional, [&](const DnsRecord& r) { return gone(r, false); });
      return part.records.empty();
    });
    if (parts.empty()) return false;
    parts.front().id = id;
    parts.front().response = response;
    parts.front().cache_flush = cache_flush;
    parts.front().questions = std::move(questions);
    return true;
  }

  // Drops every record multicast on this interface and family within `gap`,
  // whatever question drew it and in whichever section it went. False when
  // nothing is left to send.
  bool keep_unrepeated(std::uint32_t index, bool v4, Clock::duration gap, std::vector<DnsMessage>& parts) {
    const auto now = clock_->now();
    std::erase_if(multicast_at_, [now](const auto& entry) { return now - entry.second >= kRecordMulticastGap; });
    return drop_records(parts, [&](const DnsRecord& r, bool) {
      const auto it = multicast_at_.find(multicast_key(index, v4, r));
      return it != multicast_at_.end() && now - it->second < gap;
    });
  }

  // Remembers each record of a packet that left as multicast at `at`; an
  // answer held for later no longer sends it.
  void mark_multicast(std::uint32_t index, bool v4, const DnsMessage& packet, Clock::time_point at) {
    for (const auto* section : {&packet.records, &packet.additional}) {
      for (const auto& r : *section) {
        auto key = multicast_key(index, v4, r);
        delayed_records_.erase(key);
        multicast_at_.insert_or_assign(std::move(key), at);
      }
    }
  }

  // An answer held until `due` takes along only records no other held
  // answer sends, and marks them its own: queries faster than the wait add
  // no second answer for the same records, so a flood leaves at most one
  // held answer per record, not one per query. A probe's answer takes over
  // records another holds for later (the prober must hear our defence within
  // its 250 ms). When it goes, it sends only what is still its own.
  void hold(std::uint32_t index, bool v4, Clock::time_point due, bool probe, std::vector<DnsMessage> parts,
            std::function<void(std::vector<DnsMessage>&)> send) {
    const bool left = drop_records(parts, [&](const DnsRecord& r, bool) {
      const auto it = delayed_records_.find(multicast_key(index, v4, r));
      return it != delayed_records_.end() && !(probe && due < it->second.due);
    });
    if (!left) return;
    const std::uint64_t ticket = ++next_delayed_;
    for (const auto& part : parts) {
      for (const auto* section : {&part.records, &part.additional})
        for (const auto& r : *section) delayed_records_.insert_or_assign(multicast_key(index, v4, r), Held{ticket, due});
    }
    after(due - clock_->now(), [this, index, v4, ticket, send = std::move(send), parts = std::move(parts)]() mutable {
      const bool mine = drop_records(parts, [&](const DnsRecord& r, bool) {
        const auto it = delayed_records_.find(multicast_key(index, v4, r));
        return it == delayed_records_.end() || it->second.ticket != ticket;
      });
      std::erase_if(delayed_records_, [ticket](const auto& entry) { return entry.second.ticket == ticket; });
      if (mine) send(parts);
    });
  }

  // Whether the query's known answers hold `record` with at least half its TTL.
  static bool known_answer(const DnsMessage& query, const DnsRecord& record) {
    const std::size_t count = std::min(query.answer_count, query.records.size());
    for (std::size_t i = 0; i < count; ++i) {
      const auto& known = query.records[i];
      if (known.ttl >= record.ttl / 2 && same_record(known, record)) return true;
    }
    return false;
  }

  // Every wait of the responder runs on this clock; one cancellation signal
  // per wait still pending (io thread only), kept past the loop's end.
  const core::ClockPtr clock_;
  // Set: no socket is used; every packet goes here instead, unless refused.
  const MdnsSent sent_;
  Refused refused_;                 // destinations refused (io thread)
  OfflineMdnsResponder::Seen seen_;  // hears of every packet tried
  std::map<std::uint64_t, asio::cancellation_signal> sleeps_;  // by number
  std::uint64_t next_sleep_ = 0;
  asio::io_context io_;
  udp::socket socket4_;
  udp::socket socket6_;
  std::thread thread_;
  std::array<std::uint8_t, kMaxMdnsPacket> buffer4_{};
  std::array<std::uint8_t, kMaxMdnsPacket> buffer6_{};
  udp::endpoint sender4_;
  udp::endpoint sender6_;
  std::mt19937_64 random_;
  // Touched on the io thread only.
  std::map<std::string, Instance> instances_;
  std::map<std::string, AddressSet> hosts_;  // by lowercase host name
  std::map<std::pair<std::string, asio::ip::address>, CacheLife> address_lives_;  // by lowercase host, address
  std::map<std::string, Claim> claims_;          // our instances, by full name
  std::map<SendKey, BrowseLink> browse_links_;   // the browse, per interface and family
  std::uint64_t next_chain_ = 0;
  bool browsing_ = false;  // a browse request has reached the io thread
  std::map<std::uint64_t, Resolver> resolvers_;
  std::map<udp::endpoint, WaitingQuery> waiting_;  // by querier
  std::uint64_t next_resolver_ = 0;
  std::vector<LocalAddress> locals_;
  std::map<std::pair<std::uint32_t, bool>, std::size_t> mtus_;  // by interface and IPv4 (io thread)
  std::chrono::steady_clock::time_point locals_taken_{};
  std::vector<SendPoint> points_;  // points_now() (io thread)
  std::optional<std::chrono::steady_clock::time_point> points_taken_;
  // Our recent queries as sent, to know them when they loop back.
  std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> own_queries_;
  std::map<std::string, Clock::time_point> multicast_at_;  // by multicast_key (io thread)
  // Records of answers held for later, by multicast_key, with the answer's
  // ticket and when it goes (io thread).
  struct Held {
    std::uint64_t ticket = 0;
    Clock::time_point due;
  };
  std::map<std::string, Held> delayed_records_;
  std::uint64_t next_delayed_ = 0;
  std::deque<Clock::time_point> legacy_replies_;  // of the last second (io thread)
  // The machine's interface addresses when last looked at.
  std::set<std::pair<asio::ip::address, std::uint32_t>> network_;

  std::mutex mutex_;  // guards what the callers change
  bool stopped_ = false;
  std::function<bool(const asio::ip::address&)> allowed_;
  std::function<bool(std::string_view)> wanted_;
  std::map<std::string, ServiceEntry> services_;
  std::string browse_type_;
  std::function<void(MdnsBrowseEvent)> on_event_;
};

} // namespace

std::chrono::seconds mdns_browse_query_gap(int round) {
  auto gap = kFirstQueryGap;
  for (int i = 0; i < round && gap < kLongestQueryGap; ++i) gap *= 2;
  return std::min(gap, std::chrono::duration_cast<std::chrono::seconds>(kLongestQueryGap));
}

namespace {

class Offline final : public OfflineMdnsResponder {
 public:
  Offline(core::ClockPtr clock, MdnsSent sent) : responder_(std::move(clock), std::move(sent)) {
    responder_.start_offline();
  }
  // Its shutdown runs here, and what it cancels.
  ~Offline() override {
    (void)responder_.shutdown();
    responder_.run_ready();
  }
  MdnsResponder& responder() override { return responder_; }
  void take(std::span<const std::uint8_t> datagram, const udp::endpoint& from) override {
    responder_.take_datagram(datagram, from);
    responder_.run_ready();
  }
  void run_ready() override { responder_.run_ready(); }
  void refuse_sends(bool refused) override { responder_.refuse_sends(refused); }
  void refuse_sends_to(std::function<bool(const udp::endpoint&)> refused, MdnsSent tried) override {
    if (!refused) return responder_.refuse_sends_on(nullptr, nullptr);
    responder_.refuse_sends_on([refused = std::move(refused)](const udp::endpoint& to, std::uint32_t) { return refused(to); },
                               [tried = std::move(tried)](std::span<const std::uint8_t> packet, const udp::endpoint& to,
                                                          std::uint32_t, bool left) {
                                 if (!left && tried) tried(packet, to);
                               });
  }
  void refuse_sends_on(std::function<bool(const udp::endpoint&, std::uint32_t)> refused, Seen seen) override {
    responder_.refuse_sends_on(std::move(refused), std::move(seen));
  }
  std::size_t interface_states() override { return responder_.interface_states(); }

 private:
  UdpMdnsResponder responder_;
};

} // namespace

std::unique_ptr<OfflineMdnsResponder> make_offline_mdns_responder(core::ClockPtr clock, MdnsSent sent) {
  return std::make_unique<Offline>(clock ? std::move(clock) : std::make_shared<core::SteadyClock>(), std::move(sent));
}

std::unique_ptr<MdnsResponder> make_udp_mdns_responder(core::ClockPtr clock) {
  auto responder = std::make_unique<UdpMdnsResponder>(clock ? std::move(clock) : std::make_shared<core::SteadyClock>());
  if (!responder->open()) return nullptr;
  responder->start();
  return responder;
}

} // namespace vorn::peerweave
