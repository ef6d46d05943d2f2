#pragma once

// Our mDNS responder and browser over UDP 5353 on every interface (RFC 6762,
// RFC 6763): announces and withdraws DNS-SD instances, browses one service
// type and reports resolved and removed instances.
//
// As a responder it probes a new instance after a random 0-250 ms (proposing
// its SRV, TXT and the host's addresses), announces it twice a second apart,
// answers a query once, on the interface it came in on (an answer holding the
// shared PTR after a random 20-120 ms), with what the answer implies as
// additional records (SRV, TXT and addresses; an address brings the other
// family's), leaves out what the query's known answers already hold with at
// least half the TTL (a record left out brings nothing along, and nothing
// left means silence), waits 400-500 ms for the known answers that follow a
// query with TC set, multicasts each record of ours on an interface at most
// once a second whatever the queries ask (every 250 ms to a probe), holding a
// record asked for within that time for the moment it may go again, answers
// a legacy unicast querier (one asking from another port than 5353) at once
// to its port with its id and question, and ignores its own queries looped
// back. A goodbye withdraws the host's addresses only with the last instance
// on that host. As a browser it lists what it knows as known answers, over as
// many packets as they take, backs its queries off, refreshes what it uses at
// 80-95% of its TTL, and forgets (reporting them gone) instances and
// addresses whose TTL ran out without a goodbye. Every packet fits the interface's MTU (and 9000 bytes in any
// case). Every wait runs on the clock it is given. A probe, an announcement
// or a query counts (toward the probes before an instance is live, the
// announcements made, the back-off or a refresh step) only once its packet
// left; one that could not is tried again after its own gap, doubling with
// each failure in a row up to five seconds.
//
// Probes, announcements and the browse back-off are kept per interface and
// family (IPv4 and IPv6 caches are apart): an instance is live, announced
// and answered for on an interface only once its own probes left there, so
// an interface whose sends fail holds back neither the others nor itself
// once it works again. A cached record's refresh step counts only once its
// question left on the interface its answer came in on. An interface (or
// family) that appears later gets its
// own probes, announcements and browse queries; one that goes away takes its
// state along. It sends on at most 16 interfaces and families (the LAN
// service's own bound on its addresses), so what it keeps per interface never
// grows past that, however interfaces come and go.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "peerweave/direct_lan/mdns_responder.h"
#include "vorn/core/clock.h"

namespace vorn::peerweave {

// The wait after browse query `round` (0 for the first): 1 s, doubling each
// round, at most 60 minutes. A new browse or a change of the machine's
// network starts again from the first.
[[nodiscard]] std::chrono::seconds mdns_browse_query_gap(int round);

// None when port 5353 cannot be opened. Without a clock, the steady clock.
[[nodiscard]] std::unique_ptr<MdnsResponder> make_udp_mdns_responder(core::ClockPtr clock = nullptr);

using MdnsSent = std::function<void(std::span<const std::uint8_t> packet, const boost::asio::ip::udp::endpoint& to)>;

// A responder that opens no socket, for driving its handling of packets from
// a fuzz target: `take` hands it one datagram as if it came from `from`, and
// every packet it would send goes to `sent` instead (with where it would go).
// Its work runs only inside `take` and `run_ready`, on the caller's thread;
// it still reads the machine's interfaces to know which networks are local,
// and looks at them every five seconds on its clock for a change, as the
// responder with sockets does.
class OfflineMdnsResponder {
 public:
  virtual ~OfflineMdnsResponder() = default;
  [[nodiscard]] virtual MdnsResponder& responder() = 0;
  virtual void take(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from) = 0;
  // Runs what is ready: posted requests, and waits whose time has come.
  virtual void run_ready() = 0;
  // While refused, every packet fails to leave, as a send does when the
  // network is gone: none reaches `sent`.
  virtual void refuse_sends(bool refused) = 0;
  // Refuses only the packets whose destination `refused` picks (none when it
  // is empty), as a send does when one interface or family is gone; each
  // refused packet goes to `tried` (when given), so a test counts the tries.
  virtual void refuse_sends_to(std::function<bool(const boost::asio::ip::udp::endpoint& to)> refused,
                               MdnsSent tried) = 0;
  // The same by the interface a packet leaves on as well (its index; IPv4
  // packets all go to the one group, whatever the interface). `seen` (when
  // given) hears of every packet tried, with its interface and whether it left.
  using Seen = std::function<void(std::span<const std::uint8_t> packet, const boost::asio::ip::udp::endpoint& to,
                                  std::uint32_t index, bool left)>;
  virtual void refuse_sends_on(
      std::function<bool(const boost::asio::ip::udp::endpoint& to, std::uint32_t index)> refused, Seen seen) = 0;
  // What it keeps per interface and family, over every instance and the
  // browse: at most 16 for each of them, and none once no interface is left.
  [[nodiscard]] virtual std::size_t interface_states() = 0;
};
[[nodiscard]] std::unique_ptr<OfflineMdnsResponder> make_offline_mdns_responder(core::ClockPtr clock, MdnsSent sent);

} // namespace vorn::peerweave
