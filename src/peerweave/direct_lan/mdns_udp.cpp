#include "peerweave/direct_lan/mdns_udp.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
constexpr auto kInterfaceCacheAge = std::chrono::seconds(2);
// What the network may make us remember: names and addresses per name.
constexpr std::size_t kMaxKnownNames = 1024;
constexpr std::size_t kMaxAddressesPerHost = 16;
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

class UdpMdnsResponder final : public MdnsResponder {
 public:
  UdpMdnsResponder() : socket4_(io_), socket6_(io_), query_timer_(io_) {}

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
    joined_ = interface_addresses();
    for (const auto& local : joined_) {
      boost::system::error_code ignored;
      if (local.address.is_v4()) {
        socket4_.set_option(asio::ip::multicast::join_group(kMdnsGroup4, local.address.to_v4()), ignored);
      } else if (socket6_.is_open()) {
        socket6_.set_option(asio::ip::multicast::join_group(kMdnsGroup6, local.index), ignored);
      }
    }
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
    thread_ = std::thread([this] { io_.run(); });
  }

  void restrict_interfaces(std::function<bool(const asio::ip::address&)> allowed) override {
    std::lock_guard lock(mutex_);
    allowed_ = std::move(allowed);
  }

  bool register_service(const MdnsServiceDescription& description) override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      services_[full_name(description)] = {description, false};
    }
    asio::post(io_, [this, description] { start_probe(description); });
    return true;
  }

  bool unregister(const std::string& full_name) override {
    MdnsServiceDescription gone;
    bool was_live = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      const auto it = services_.find(full_name);
      if (it == services_.end()) return true;
      gone = it->second.description;
      was_live = it->second.live;
      services_.erase(it);
    }
    asio::post(io_, [this, gone, was_live] {
      probes_.erase(UdpMdnsResponder::full_name(gone));
      if (was_live) announce({gone}, 0);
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
    asio::post(io_, [this] {
      query_round_ = 0;
      send_browse_query();
    });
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
      resolver.timer = std::make_unique<asio::steady_timer>(io_, limit);
      resolver.timer->async_wait([this, id](const boost::system::error_code& error) {
        if (error) return;
        end_resolver(id, MdnsHostEvent::Kind::search_timed_out);
      });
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
      for (const auto& [name, entry] : services_)
        if (entry.live) goodbyes.push_back(entry.description);
      services_.clear();
    }
    // The interface filter belongs to the service being stopped and may no
    // longer answer once the io thread runs: take the addresses now.
    auto addresses = goodbyes.empty() ? std::vector<LocalAddress>{} : allowed_addresses();
    asio::post(io_, [this, goodbyes, addresses = std::move(addresses)] {
      announce_on(addresses, goodbyes, 0);
      while (!resolvers_.empty()) end_resolver(resolvers_.begin()->first, MdnsHostEvent::Kind::search_stopped);
      probes_.clear();
      boost::system::error_code ignored;
      query_timer_.cancel();
      socket4_.close(ignored);
      socket6_.close(ignored);
      io_.stop();
    });
    return MdnsShutdown::done;
  }

 private:
  struct ServiceEntry {
    MdnsServiceDescription description;
    bool live = false;  // probed without conflict: announced and answered
  };

  struct Probe {
    MdnsServiceDescription description;
    int round = 0;
    std::unique_ptr<asio::steady_timer> timer;
  };

  struct Resolver {
    std::string name;
    std::function<void(MdnsHostEvent)> on_event;
    std::unique_ptr<asio::steady_timer> timer;
    AddressSet reported;
  };

  struct Instance {
    std::string host;
    std::uint16_t port = 0;
    AddressSet reported;
    std::uint16_t reported_port = 0;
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

  // Sends on every allowed interface: over IPv4 from each allowed IPv4
  // address with its A record, over IPv6 once per interface with the AAAA
  // records of that interface's allowed addresses.
  void announce(const std::vector<MdnsServiceDescription>& services, std::uint32_t ttl) {
    if (services.empty()) return;
    announce_on(allowed_addresses(), services, ttl);
  }

  void announce_on(const std::vector<LocalAddress>& addresses, const std::vector<MdnsServiceDescription>& services,
                   std::uint32_t ttl) {
    if (services.empty()) return;
    std::map<std::uint32_t, std::vector<asio::ip::address>> v6_by_interface;
    for (const auto& local : addresses) {
      if (local.address.is_v6()) {
        v6_by_interface[local.index].push_back(local.address);
        continue;
      }
      DnsMessage message;
      message.response = true;
      for (const auto& d : services) {
        add_service_records(message.records, d, ttl);
        add_address_record(message.records, d.host_name, ttl, local.address);
      }
      send_on4(local.address.to_v4(), message);
    }
    for (const auto& [index, list] : v6_by_interface) {
      DnsMessage message;
      message.response = true;
      for (const auto& d : services) {
        add_service_records(message.records, d, ttl);
        for (const auto& address : list) add_address_record(message.records, d.host_name, ttl, address);
      }
      send_on6(index, message);
    }
  }

  void send_on4(const asio::ip::address_v4& address, const DnsMessage& message) {
    boost::system::error_code error;
    socket4_.set_option(asio::ip::multicast::outbound_interface(address), error);
    if (error) return;
    const auto bytes = write_dns_message(message);
    socket4_.send_to(asio::buffer(bytes), udp::endpoint(kMdnsGroup4, kMdnsPort), 0, error);
  }

  void send_on6(std::uint32_t index, const DnsMessage& message) {
    if (!socket6_.is_open()) return;
    boost::system::error_code error;
    socket6_.set_option(asio::ip::multicast::outbound_interface(index), error);
    if (error) return;
    auto group = kMdnsGroup6;
    group.scope_id(index);
    const auto bytes = write_dns_message(message);
    socket6_.send_to(asio::buffer(bytes), udp::endpoint(group, kMdnsPort), 0, error);
  }

  // Once over IPv4 per allowed address and over IPv6 per allowed interface.
  void send_everywhere(const DnsMessage& message) {
    std::set<std::uint32_t> v6_interfaces;
    for (const auto& local : allowed_addresses()) {
      if (local.address.is_v4()) send_on4(local.address.to_v4(), message);
      else v6_interfaces.insert(local.index);
    }
    for (const auto index : v6_interfaces) send_on6(index, message);
  }

  void send_query(const std::string& name, std::uint16_t type) {
    DnsMessage message;
    message.questions.push_back({name, type, kDnsClassIn});
    send_everywhere(message);
  }

  void send_browse_query() {
    std::string type;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || !on_event_) return;
      type = browse_type_;
    }
    send_query(type, kDnsTypePtr);
    ++query_round_;
    query_timer_.expires_after(query_round_ < 3 ? std::chrono::seconds(1) : std::chrono::seconds(10));
    query_timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error) send_browse_query();
    });
  }

  // Probing (RFC 6762 section 8.1): three queries for the instance and host
  // names, 250 ms apart, carrying the records we mean to claim. An answer
  // from another device claiming them otherwise is a conflict: the instance
  // is then never announced and never answered for.
  void start_probe(const MdnsServiceDescription& description) {
    auto probe = std::make_shared<Probe>();
    probe->description = description;
    probe->timer = std::make_unique<asio::steady_timer>(io_);
    probes_[full_name(description)] = probe;
    probe_round(probe);
  }

  void probe_round(const std::shared_ptr<Probe>& probe) {
    const auto& d = probe->description;
    const auto it = probes_.find(full_name(d));
    if (it == probes_.end() || it->second != probe) return;  // withdrawn, replaced or in conflict
    if (probe->round == kProbeRounds) {
      probes_.erase(it);
      bool registered = false;
      {
        std::lock_guard lock(mutex_);
        const auto entry = services_.find(full_name(d));
        if (!stopped_ && entry != services_.end() && entry->second.description.host_name == d.host_name &&
            entry->second.description.port == d.port) {
          entry->second.live = true;
          registered = true;
        }
      }
      if (registered) announce({d}, kRecordTtl);
      return;
    }
    DnsMessage message;
    message.questions.push_back({full_name(d), kDnsTypeAny, static_cast<std::uint16_t>(kDnsClassIn | kUnicastResponse)});
    message.questions.push_back({d.host_name, kDnsTypeAny, static_cast<std::uint16_t>(kDnsClassIn | kUnicastResponse)});
    message.authority.push_back({full_name(d), kDnsTypeSrv, kDnsClassIn, kRecordTtl, d.host_name, d.port, {}});
    send_everywhere(message);
    ++probe->round;
    probe->timer->expires_after(kProbeGap);
    probe->timer->async_wait([this, probe](const boost::system::error_code& error) {
      if (!error) probe_round(probe);
    });
  }

  // Whether `record` claims a name being probed with other data than ours.
  bool conflicts(const DnsRecord& record) {
    if (record.ttl == 0) return false;
    for (const auto& [full, probe] : probes_) {
      const auto& d = probe->description;
      if (record.type == kDnsTypeSrv && core::ascii_iequals(record.name, full) &&
          (!core::ascii_iequals(record.target, d.host_name) || record.port != d.port))
        return true;
      if ((record.type == kDnsTypeA || record.type == kDnsTypeAaaa) && core::ascii_iequals(record.name, d.host_name)) {
        const auto address = record.type == kDnsTypeA ? asio::ip::address(v4_of(record)) : asio::ip::address(v6_of(record));
        const auto& locals = local_addresses();
        if (std::none_of(locals.begin(), locals.end(), [&](const LocalAddress& l) { return unscoped(l.address) == address; }))
          return true;
      }
    }
    return false;
  }

  void drop_conflicting(const DnsMessage& message) {
    if (probes_.empty()) return;
    for (const auto& record : message.records) {
      if (!conflicts(record)) continue;
      for (auto it = probes_.begin(); it != probes_.end();) {
        const auto& d = it->second->description;
        if (core::ascii_iequals(record.name, it->first) || core::ascii_iequals(record.name, d.host_name)) {
          VORN_WARN(kLogTarget, "mDNS name already in use on the network; not announced", {"name", it->first});
          it = probes_.erase(it);
        } else {
          ++it;
        }
      }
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
      if (!error) {
        if (auto message = parse_dns_message(std::span(buffer.data(), size))) handle(*message, sender.address());
      }
      receive(socket, buffer, sender);
    });
  }

  void end_resolver(std::uint64_t id, MdnsHostEvent::Kind kind) {
    const auto it = resolvers_.find(id);
    if (it == resolvers_.end()) return;
    auto resolver = std::move(it->second);
    resolvers_.erase(it);
    if (resolver.timer) resolver.timer->cancel();
    resolver.on_event({kind, resolver.name, {}});
  }

  void handle(const DnsMessage& message, const asio::ip::address& sender) {
    if (!message.response) return answer(message);
    drop_conflicting(message);
    const std::uint32_t index = interface_of(sender);
    std::set<std::string> changed_hosts;
    std::map<std::string, AddressSet> removed_hosts;
    std::vector<MdnsBrowseEvent> events;
    std::function<void(MdnsBrowseEvent)> on_event;
    std::string type;
    {
      std::lock_guard lock(mutex_);
      on_event = on_event_;
      type = browse_type_;
    }
    for (const auto& r : message.records) {
      if (r.type == kDnsTypePtr && !type.empty() && core::ascii_iequals(r.name, type)) {
        if (!on_event) continue;
        if (r.ttl == 0) {
          if (instances_.erase(r.target) > 0) {
            MdnsBrowseEvent removed;
            removed.kind = MdnsBrowseEvent::Kind::removed;
            removed.full_name = r.target;
            events.push_back(std::move(removed));
          }
        } else if (instances_.size() < kMaxKnownNames || instances_.contains(r.target)) {
          instances_.try_emplace(r.target);
        }
      } else if (r.type == kDnsTypeSrv && r.ttl != 0) {
        if (auto it = instances_.find(r.name); it != instances_.end()) {
          it->second.host = r.target;
          it->second.port = r.port;
        }
      } else if ((r.type == kDnsTypeA && r.data.size() == 4) || (r.type == kDnsTypeAaaa && r.data.size() == 16)) {
        const auto address = r.type == kDnsTypeA ? asio::ip::address(v4_of(r)) : asio::ip::address(v6_of(r));
        const std::string host = core::ascii_lowercase(r.name);
        if (r.ttl == 0) {
          auto it = hosts_.find(host);
          if (it != hosts_.end() && it->second.erase(address) > 0) removed_hosts[host].emplace(address, index);
        } else if (hosts_.size() < kMaxKnownNames || hosts_.contains(host)) {
          auto& known = hosts_[host];
          if (known.size() >= kMaxAddressesPerHost && !known.contains(address)) continue;
          const auto [it, inserted] = known.insert_or_assign(address, index);
          (void)it;
          if (inserted) changed_hosts.insert(host);
        }
      }
    }
    report_hosts(changed_hosts, removed_hosts);
    if (!on_event) return;
    for (auto& [name, instance] : instances_) {
      if (instance.host.empty()) continue;
      const auto host = hosts_.find(core::ascii_lowercase(instance.host));
      if (host == hosts_.end() || host->second.empty()) {
        send_query(instance.host, kDnsTypeA);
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
    for (auto& event : events) on_event(std::move(event));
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

  void answer(const DnsMessage& query) {
    std::vector<MdnsServiceDescription> matched;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [full, entry] : services_) {
        if (!entry.live) continue;
        const auto& d = entry.description;
        for (const auto& q : query.questions) {
          const bool any = q.type == kDnsTypeAny;
          if ((core::ascii_iequals(q.name, d.service_type) && (q.type == kDnsTypePtr || any)) ||
              (core::ascii_iequals(q.name, full) && (q.type == kDnsTypeSrv || q.type == kDnsTypeTxt || any)) ||
              (core::ascii_iequals(q.name, d.host_name) && (q.type == kDnsTypeA || q.type == kDnsTypeAaaa || any))) {
            matched.push_back(d);
            break;
          }
        }
      }
    }
    announce(matched, kRecordTtl);
  }

  asio::io_context io_;
  udp::socket socket4_;
  udp::socket socket6_;
  asio::steady_timer query_timer_;
  std::thread thread_;
  std::array<std::uint8_t, kMaxMdnsPacket> buffer4_{};
  std::array<std::uint8_t, kMaxMdnsPacket> buffer6_{};
  udp::endpoint sender4_;
  udp::endpoint sender6_;
  std::vector<LocalAddress> joined_;
  int query_round_ = 0;
  // Touched on the io thread only.
  std::map<std::string, Instance> instances_;
  std::map<std::string, AddressSet> hosts_;  // by lowercase host name
  std::map<std::string, std::shared_ptr<Probe>> probes_;
  std::map<std::uint64_t, Resolver> resolvers_;
  std::uint64_t next_resolver_ = 0;
  std::vector<LocalAddress> locals_;
  std::chrono::steady_clock::time_point locals_taken_{};

  std::mutex mutex_;  // guards what the callers change
  bool stopped_ = false;
  std::function<bool(const asio::ip::address&)> allowed_;
  std::map<std::string, ServiceEntry> services_;
  std::string browse_type_;
  std::function<void(MdnsBrowseEvent)> on_event_;
};

} // namespace

std::unique_ptr<MdnsResponder> make_udp_mdns_responder() {
  auto responder = std::make_unique<UdpMdnsResponder>();
  if (!responder->open()) return nullptr;
  responder->start();
  return responder;
}

} // namespace vorn::peerweave
