#pragma once

// What a LAN service needs of an mDNS responder and browser: announce and
// withdraw DNS-SD instances, browse one service type with resolved and
// removed events, restrict announcements to chosen interface addresses, and
// shut down (which may answer that its command queue is full). It also
// resolves a host name on request, reporting what it learns as events.
//
// Thread-safety: every member may be called from any thread; browse events
// arrive on the responder's own thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vorn::peerweave {

inline constexpr std::string_view kLanServiceType = "_vorn-pwv._tcp.local.";

struct MdnsServiceDescription {
  std::string service_type;
  std::string instance;   // 32 hex digits
  std::string host_name;  // the same digits and ".local."
  std::uint16_t port = 0;
};

struct MdnsBrowseEvent {
  enum class Kind { resolved, removed, other };
  Kind kind = Kind::other;
  std::string full_name;
  std::string host_name;
  std::uint16_t port = 0;
  // Each address with the interface index it was seen on (0 when unknown).
  std::vector<std::pair<boost::asio::ip::address, std::uint32_t>> addresses;
};

// One event of an mDNS host-name resolution.
struct MdnsHostEvent {
  enum class Kind { search_started, addresses_found, addresses_removed, search_timed_out, search_stopped };
  Kind kind = Kind::search_started;
  std::string host_name;
  std::vector<std::pair<boost::asio::ip::address, std::uint32_t>> addresses;  // with interface index
};

enum class MdnsShutdown { done, queue_full, failed };

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  // Announces only on interfaces whose address passes `allowed`.
  virtual void restrict_interfaces(std::function<bool(const boost::asio::ip::address&)> allowed) = 0;
  // Remembers only the browsed instances whose label (the instance name
  // without the service type) passes `wanted`, and of other hosts' addresses
  // only those of the hosts they name or a lookup asks for: what others
  // announce cannot crowd out the peers we look for.
  virtual void want_instances(std::function<bool(std::string_view label)> wanted) { (void)wanted; }
  [[nodiscard]] virtual bool register_service(const MdnsServiceDescription& description) = 0;
  [[nodiscard]] virtual bool unregister(const std::string& full_name) = 0;
  // Starts (or restarts) browsing; events go to `on_event` until shutdown.
  [[nodiscard]] virtual bool browse(const std::string& service_type,
                                    std::function<void(MdnsBrowseEvent)> on_event) = 0;
  // Looks `host_name` up for at most `limit`: "search started", then each
  // address set found or removed, then "timed out" (or "stopped" at shutdown),
  // after which `on_event` is dropped. False when the lookup cannot start.
  [[nodiscard]] virtual bool resolve_host(const std::string& host_name, std::chrono::milliseconds limit,
                                          std::function<void(MdnsHostEvent)> on_event) {
    (void)host_name;
    (void)limit;
    (void)on_event;
    return false;
  }
  virtual MdnsShutdown shutdown() = 0;
};

using MdnsResponderFactory = std::function<std::unique_ptr<MdnsResponder>()>;

} // namespace vorn::peerweave
