#include "peerweave/direct_lan/mdns_udp.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "peerweave/direct_lan/mdns_packet.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint32_t kRecordTtl = 120;
const asio::ip::address_v4 kMdnsGroup = asio::ip::make_address_v4("224.0.0.251");

std::vector<asio::ip::address_v4> interface_addresses() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    out.emplace_back(b);
  }
  freeifaddrs(list);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class UdpMdnsResponder final : public MdnsResponder {
 public:
  UdpMdnsResponder() : socket_(io_), query_timer_(io_) {}

  // UDP 5353 shared with other responders, in the group on every interface.
  bool open() {
    boost::system::error_code error;
    socket_.open(udp::v4(), error);
    if (!error) socket_.set_option(udp::socket::reuse_address(true), error);
    if (!error) {
      int one = 1;
      if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return false;
      socket_.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), error);
    }
    if (!error) socket_.set_option(asio::ip::multicast::hops(255), error);
    if (error) return false;
    for (const auto& address : interface_addresses()) {
      boost::system::error_code ignored;
      socket_.set_option(asio::ip::multicast::join_group(kMdnsGroup, address), ignored);
    }
    return true;
  }

  ~UdpMdnsResponder() override {
    (void)shutdown();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else if (thread_.joinable()) thread_.detach();
  }

  void start() {
    receive();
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
      services_[description.instance + "." + description.service_type] = description;
    }
    asio::post(io_, [this, description] { announce({description}, kRecordTtl); });
    return true;
  }

  bool unregister(const std::string& full_name) override {
    MdnsServiceDescription gone;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      const auto it = services_.find(full_name);
      if (it == services_.end()) return true;
      gone = it->second;
      services_.erase(it);
    }
    asio::post(io_, [this, gone] { announce({gone}, 0); });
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

  MdnsShutdown shutdown() override {
    std::vector<MdnsServiceDescription> goodbyes;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return MdnsShutdown::done;
      stopped_ = true;
      on_event_ = nullptr;
      for (const auto& [name, description] : services_) goodbyes.push_back(description);
      services_.clear();
    }
    // The interface filter belongs to the service being stopped and may no
    // longer answer once the io thread runs: take the addresses now.
    auto addresses = goodbyes.empty() ? std::vector<asio::ip::address_v4>{} : allowed_addresses();
    asio::post(io_, [this, goodbyes, addresses = std::move(addresses)] {
      announce_on(addresses, goodbyes, 0);
      boost::system::error_code ignored;
      query_timer_.cancel();
      socket_.close(ignored);
      io_.stop();
    });
    return MdnsShutdown::done;
  }

 private:
  std::vector<asio::ip::address_v4> allowed_addresses() {
    std::function<bool(const asio::ip::address&)> allowed;
    {
      std::lock_guard lock(mutex_);
      allowed = allowed_;
    }
    std::vector<asio::ip::address_v4> out;
    for (const auto& address : interface_addresses())
      if (!allowed || allowed(address)) out.push_back(address);
    return out;
  }

  void add_service_records(DnsMessage& message, const MdnsServiceDescription& d, std::uint32_t ttl,
                           const asio::ip::address_v4& address) {
    const std::string full = d.instance + "." + d.service_type;
    message.records.push_back({d.service_type, kDnsTypePtr, kDnsClassIn, ttl, full, 0, {}});
    message.records.push_back({full, kDnsTypeSrv, kDnsClassIn, ttl, d.host_name, d.port, {}});
    message.records.push_back({full, kDnsTypeTxt, kDnsClassIn, ttl, "", 0, {0}});
    const auto bytes = address.to_bytes();
    message.records.push_back({d.host_name, kDnsTypeA, kDnsClassIn, ttl, "", 0, {bytes.begin(), bytes.end()}});
  }

  // Sends on every allowed interface, each with its own address record.
  void announce(const std::vector<MdnsServiceDescription>& services, std::uint32_t ttl) {
    if (services.empty()) return;
    announce_on(allowed_addresses(), services, ttl);
  }

  void announce_on(const std::vector<asio::ip::address_v4>& addresses,
                   const std::vector<MdnsServiceDescription>& services, std::uint32_t ttl) {
    if (services.empty()) return;
    for (const auto& address : addresses) {
      DnsMessage message;
      message.response = true;
      for (const auto& d : services) add_service_records(message, d, ttl, address);
      send_on(address, message);
    }
  }

  void send_on(const asio::ip::address_v4& address, const DnsMessage& message) {
    boost::system::error_code error;
    socket_.set_option(asio::ip::multicast::outbound_interface(address), error);
    if (error) return;
    const auto bytes = write_dns_message(message);
    socket_.send_to(asio::buffer(bytes), udp::endpoint(kMdnsGroup, kMdnsPort), 0, error);
  }

  void send_query(const std::string& name, std::uint16_t type) {
    DnsMessage message;
    message.questions.push_back({name, type, kDnsClassIn});
    for (const auto& address : allowed_addresses()) send_on(address, message);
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

  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](const boost::system::error_code& error,
                                                                       std::size_t size) {
      if (error == asio::error::operation_aborted || !socket_.is_open()) return;
      if (!error) {
        if (auto message = parse_dns_message(std::span(buffer_.data(), size))) handle(*message);
      }
      receive();
    });
  }

  void handle(const DnsMessage& message) {
    if (!message.response) return answer(message);
    std::function<void(MdnsBrowseEvent)> on_event;
    std::string type;
    {
      std::lock_guard lock(mutex_);
      on_event = on_event_;
      type = browse_type_;
    }
    if (!on_event) return;
    std::vector<MdnsBrowseEvent> events;
    for (const auto& r : message.records) {
      if (r.type == kDnsTypePtr && iequals(r.name, type)) {
        if (r.ttl == 0) {
          if (instances_.erase(r.target) > 0) {
            MdnsBrowseEvent removed;
            removed.kind = MdnsBrowseEvent::Kind::removed;
            removed.full_name = r.target;
            events.push_back(std::move(removed));
          }
        } else {
          instances_.try_emplace(r.target);
        }
      } else if (r.type == kDnsTypeSrv && r.ttl != 0) {
        if (auto it = instances_.find(r.name); it != instances_.end()) {
          it->second.host = r.target;
          it->second.port = r.port;
        }
      } else if (r.type == kDnsTypeA && r.ttl != 0 && r.data.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(r.data.begin(), r.data.end(), b.begin());
        hosts_[r.name].insert(asio::ip::address(asio::ip::address_v4(b)));
      } else if (r.type == kDnsTypeAaaa && r.ttl != 0 && r.data.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(r.data.begin(), r.data.end(), b.begin());
        hosts_[r.name].insert(asio::ip::address(asio::ip::address_v6(b)));
      }
    }
    for (auto& [name, instance] : instances_) {
      if (instance.host.empty()) continue;
      const auto host = hosts_.find(instance.host);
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
      for (const auto& address : host->second) resolved.addresses.push_back({address, 0});
      events.push_back(std::move(resolved));
    }
    for (auto& event : events) on_event(std::move(event));
  }

  void answer(const DnsMessage& query) {
    std::vector<MdnsServiceDescription> matched;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [full, d] : services_) {
        for (const auto& q : query.questions) {
          const bool any = q.type == kDnsTypeAny;
          if ((iequals(q.name, d.service_type) && (q.type == kDnsTypePtr || any)) ||
              (iequals(q.name, full) && (q.type == kDnsTypeSrv || q.type == kDnsTypeTxt || any)) ||
              (iequals(q.name, d.host_name) && (q.type == kDnsTypeA || any))) {
            matched.push_back(d);
            break;
          }
        }
      }
    }
    announce(matched, kRecordTtl);
  }

  struct Instance {
    std::string host;
    std::uint16_t port = 0;
    std::set<asio::ip::address> reported;
    std::uint16_t reported_port = 0;
  };

  asio::io_context io_;
  udp::socket socket_;
  asio::steady_timer query_timer_;
  std::thread thread_;
  std::array<std::uint8_t, kMaxMdnsPacket> buffer_{};
  udp::endpoint sender_;
  int query_round_ = 0;
  // Browse state: touched on the io thread only.
  std::map<std::string, Instance> instances_;
  std::map<std::string, std::set<asio::ip::address>> hosts_;

  std::mutex mutex_;  // guards what the callers change
  bool stopped_ = false;
  std::function<bool(const asio::ip::address&)> allowed_;
  std::map<std::string, MdnsServiceDescription> services_;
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
