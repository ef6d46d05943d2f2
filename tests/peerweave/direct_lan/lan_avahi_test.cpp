// Our mDNS responder and browser against Debian's avahi-daemon in another
// network namespace (with_avahi_peer.sh): Avahi finds and resolves our
// instance and we find its, and see it go with its goodbye. A socket of the
// test's own on the link then asks as another querier would: a query whose
// known answers hold our record gets no reply, one whose known answer is
// past half its TTL gets exactly one packet, our own looped-back query gets
// none; an instance announced with short TTLs that nobody refreshes is
// reported gone once they run out, after our refresh queries went
// unanswered; and browse queries back off and start over on a new address.
// The responder's waits run on a clock the test lets run at real pace until
// our instance has been announced twice, then holds and moves by hand: a new
// instance probes only after its random delay and is announced twice a second
// apart, an answer with the shared PTR waits for its delay while one of
// unique records does not, and answers carry what they imply (SRV, TXT,
// addresses; an address the other family's) as additional records. With the
// clock held, nothing is waited for by the wall clock: an instance of the
// test's own whose host has no address, which our browser asks for at once,
// marks the point by which the responder has handled everything sent before
// it (an answer of ours would not: each record of ours is multicast at most
// once a second of the clock, and the held clock does not move).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "peerweave/direct_lan/mdns_packet.h"
#include "peerweave/direct_lan/mdns_udp.h"
#include "vorn/core/clock.h"

namespace vorn::peerweave {
namespace {

using namespace std::chrono_literals;

const std::string kType(kLanServiceType);
const std::string kOurs = std::string(32, 'a');
const std::string kAvahis = std::string(32, 'e');
const std::string kFleeting = std::string(32, 'f');
const std::string kSecond = std::string(32, 'b');
constexpr std::uint16_t kOurPort = 4600;
constexpr std::uint16_t kAvahiPort = 4557;
constexpr std::uint32_t kRecordTtl = 120;  // what our responder gives its records
// The largest message that crosses the veth link (MTU 1500) unfragmented over IPv4.
constexpr std::size_t kLinkMessage = 1500 - 20 - 8;

class Events {
 public:
  std::function<void(MdnsBrowseEvent)> sink() {
    return [this](MdnsBrowseEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    };
  }
  // Waits for an event of `kind` for `name`, with `check` holding.
  bool wait(MdnsBrowseEvent::Kind kind, const std::string& name, std::chrono::milliseconds limit,
            const std::function<bool(const MdnsBrowseEvent&)>& check = {}) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e.kind == kind && e.full_name == name && (!check || check(e))) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MdnsBrowseEvent> events_;
};

// A querier of the test's own on 5353 in the group, on our side of the link.
class Querier {
 public:
  Querier() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    group.imr_interface.s_addr = inet_addr("10.77.0.1");
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    in_addr out{};
    out.s_addr = inet_addr("10.77.0.1");
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0;
    int ttl = 255;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  ~Querier() { ::close(fd_); }
  [[nodiscard]] bool ok() const { return ok_; }

  void send(const DnsMessage& message) {
    const auto bytes = write_dns_message(message);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr.s_addr = inet_addr("224.0.0.251");
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }

  struct Heard {
    std::string from;
    DnsMessage message;
    std::size_t bytes = 0;
  };
  // Everything heard for `period` (the test's own packets too, looped back);
  // with `until`, only up to the first packet for which it holds.
  std::vector<Heard> listen(std::chrono::milliseconds period, const std::function<bool(const Heard&)>& until = {}) {
    std::vector<Heard> out;
    const auto end = std::chrono::steady_clock::now() + period;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // Room for any datagram, so one too large for the readers is seen as such.
      std::vector<std::uint8_t> buffer(65'536);
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got <= 0) continue;
      buffer.resize(static_cast<std::size_t>(got));
      const std::string sender = inet_ntoa(from.sin_addr);
      if (sender == "10.77.0.1") largest_ours_ = std::max(largest_ours_, buffer.size());
      auto message = parse_dns_message(buffer);
      if (!message) continue;
      out.push_back({sender, std::move(*message), buffer.size()});
      if (until && until(out.back())) return out;
    }
  }
  // The largest datagram heard from 10.77.0.1 so far, parsed or not.
  [[nodiscard]] std::size_t largest_ours() const { return largest_ours_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::size_t largest_ours_ = 0;
};

// A legacy unicast querier: asks the group from a port of its own (not 5353)
// and takes the one reply sent to that port.
class LegacyQuerier {
 public:
  LegacyQuerier() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("10.77.0.1");
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    in_addr out{};
    out.s_addr = inet_addr("10.77.0.1");
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0;
  }
  ~LegacyQuerier() { ::close(fd_); }
  [[nodiscard]] bool ok() const { return ok_; }

  struct Reply {
    std::uint16_t from_port = 0;
    std::vector<std::uint8_t> bytes;
    DnsMessage message;
  };
  // Asks and waits up to `limit` for the reply whose id is the query's.
  std::optional<Reply> ask(const DnsMessage& query, std::chrono::milliseconds limit = 5s) {
    const auto bytes = write_dns_message(query);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr.s_addr = inet_addr("224.0.0.251");
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      Reply reply;
      reply.bytes.resize(65'536);
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const auto got = ::recvfrom(fd_, reply.bytes.data(), reply.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got <= 0) continue;
      reply.bytes.resize(static_cast<std::size_t>(got));
      auto message = parse_dns_message(reply.bytes);
      if (!message || message->id != query.id) continue;
      reply.from_port = ntohs(from.sin_port);
      reply.message = std::move(*message);
      return reply;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Our side of the link: the responder sends from 10.77.0.1, and from
// 10.77.0.2 while a test adds that address.
bool from_us(const Querier::Heard& h) { return h.from == "10.77.0.1" || h.from == "10.77.0.2"; }

bool holds_pointer_to(const DnsMessage& message, const std::string& full) {
  for (const auto& r : message.records)
    if (r.type == kDnsTypePtr && r.target == full && r.ttl > 0) return true;
  return false;
}

// Our responses among `heard` that hold the PTR of `full`.
std::vector<DnsMessage> our_pointer_answers(const std::vector<Querier::Heard>& heard, const std::string& full) {
  std::vector<DnsMessage> out;
  for (const auto& h : heard)
    if (from_us(h) && h.message.response && holds_pointer_to(h.message, full)) out.push_back(h.message);
  return out;
}

bool is_our_browse_query(const Querier::Heard& h) {
  if (!from_us(h) || h.message.response) return false;
  for (const auto& q : h.message.questions)
    if (q.name == kType && q.type == kDnsTypePtr) return true;
  return false;
}

// The responder's clock: it keeps pace with real time while it flows and
// stands still while the test holds it.
class ClockPump {
 public:
  ClockPump() : thread_([this] { run(); }) {}
  ~ClockPump() {
    done_ = true;
    thread_.join();
  }
  // Once it returns, the clock stands still until advanced by hand.
  void hold() {
    std::lock_guard lock(mutex_);
    flowing_ = false;
  }
  // Moves the held clock by hand.
  void advance(std::chrono::milliseconds delta) { clock_->advance(delta); }
  [[nodiscard]] std::shared_ptr<core::ManualClock> clock() const { return clock_; }

 private:
  void run() {
    auto last = std::chrono::steady_clock::now();
    while (!done_) {
      std::this_thread::sleep_for(5ms);
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (flowing_) clock_->advance(now - last);
      last = now;
    }
  }
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::mutex mutex_;
  bool flowing_ = true;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A question for `name` of `type`, with an id of the test's own.
DnsMessage question(const std::string& name, std::uint16_t type) {
  DnsMessage query;
  query.id = 0x7e57;
  query.questions.push_back({name, type, kDnsClassIn});
  return query;
}

bool is_probe_for(const Querier::Heard& h, const std::string& full) {
  if (!from_us(h) || h.message.response) return false;
  for (const auto& q : h.message.questions)
    if (q.name == full && q.type == kDnsTypeAny) return true;
  return false;
}

// An announcement answers with all of the instance's records at once; an
// answer to a question holds only what was asked.
bool is_announcement_of(const Querier::Heard& h, const std::string& full) {
  if (!from_us(h) || !h.message.response || h.message.id != 0) return false;
  bool pointer = false;
  bool service = false;
  for (std::size_t i = 0; i < h.message.answer_count && i < h.message.records.size(); ++i) {
    const auto& r = h.message.records[i];
    pointer |= r.type == kDnsTypePtr && r.target == full && r.ttl > 0;
    service |= r.type == kDnsTypeSrv && r.name == full && r.ttl > 0;
  }
  return pointer && service;
}

// Our query for the address of `host`.
bool asks_address_of(const Querier::Heard& h, const std::string& host) {
  if (!from_us(h) || h.message.response) return false;
  for (const auto& q : h.message.questions)
    if (q.type == kDnsTypeA && q.name == host) return true;
  return false;
}

std::string avahi(const std::string& arguments) {
  const char* bus = std::getenv("VORN_AVAHI_BUS");
  return vorn::testing::run_output(std::string("DBUS_SYSTEM_BUS_ADDRESS='") + bus + "' " + arguments + " 2>/dev/null");
}

class LanAvahiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VORN_AVAHI_BUS") == nullptr) GTEST_SKIP() << "run through with_avahi_peer.sh";
    ASSERT_TRUE(querier_.ok());
    responder_ = make_udp_mdns_responder(pump_.clock());
    ASSERT_TRUE(responder_);
    ASSERT_TRUE(responder_->register_service({kType, kOurs, kOurs + ".local.", kOurPort}));
    ASSERT_TRUE(responder_->browse(kType, events_.sink()));
  }
  void TearDown() override {
    if (responder_) (void)responder_->shutdown();
  }

  // Waits, the clock flowing, for our instance's two announcements: probed,
  // answering, and nothing of its start still to come. (Avahi resolving it is
  // no such sign: Avahi keeps a goodbye's records for a second, so the last
  // test's responder, of the same names, may still be what it resolves.)
  bool announced_twice() {
    const std::string full = kOurs + "." + kType;
    int seen = 0;
    (void)querier_.listen(10s, [&](const Querier::Heard& h) { return is_announcement_of(h, full) && ++seen == 2; });
    return seen == 2;
  }

  // Waits until Avahi resolves our instance to our address and port.
  bool avahi_resolves_ours() {
    const std::string wanted = kOurs + ";" + "_vorn-pwv._tcp;local;" + kOurs + ".local;10.77.0.1;" +
                               std::to_string(kOurPort) + ";";
    for (int i = 0; i < 30; ++i) {
      if (avahi("avahi-browse -rpt -k _vorn-pwv._tcp").find(wanted) != std::string::npos) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  // Announces an instance of our type on a host of no known address, which
  // our browser asks for at once, and waits for that query: what the
  // responder sent for everything before the announcement was sent before it,
  // and is returned. Its TTLs outlast whatever a test moves the clock by, so
  // it is never refreshed or forgotten meanwhile.
  std::vector<Querier::Heard> until_marker() {
    const std::string label = "marker" + std::to_string(++markers_);
    const std::string full = label + "." + kType;
    const std::string host = label + ".local.";
    constexpr std::uint32_t kMarkerTtl = 100'000;
    DnsMessage marker;
    marker.response = true;
    marker.records.push_back({kType, kDnsTypePtr, kDnsClassIn, kMarkerTtl, full, 0, {}});
    marker.records.push_back({full, kDnsTypeSrv, kDnsClassIn, kMarkerTtl, host, 9, {}});
    querier_.send(marker);
    auto heard = querier_.listen(10s, [&](const Querier::Heard& h) { return asks_address_of(h, host); });
    EXPECT_TRUE(!heard.empty() && asks_address_of(heard.back(), host)) << "no marker query";
    return heard;
  }

  ClockPump pump_;
  Querier querier_;  // made before the responder, so it hears all it sends
  std::unique_ptr<MdnsResponder> responder_;
  Events events_;
  int markers_ = 0;
};

TEST_F(LanAvahiTest, AvahiAndWeFindEachOtherAndItsGoodbyeRemovesIt) {
  ASSERT_TRUE(announced_twice());
  EXPECT_TRUE(avahi_resolves_ours());
  EXPECT_NE(avahi("avahi-resolve -4 -n " + kOurs + ".local").find("10.77.0.1"), std::string::npos);

  pid_t publisher = vorn::testing::spawn_process(
      {"env", std::string("DBUS_SYSTEM_BUS_ADDRESS=") + std::getenv("VORN_AVAHI_BUS"), "avahi-publish", "-s", kAvahis,
       "_vorn-pwv._tcp", std::to_string(kAvahiPort)});
  ASSERT_GT(publisher, 0);
  const std::string theirs = kAvahis + "." + kType;
  EXPECT_TRUE(events_.wait(MdnsBrowseEvent::Kind::resolved, theirs, 30s, [](const MdnsBrowseEvent& e) {
    return e.port == kAvahiPort && e.host_name == "vornpeer.local." && e.addresses.size() == 1 &&
           e.addresses[0].first.to_string() == "10.77.0.20";
  }));

  // Browsing again, our query lists Avahi's instance as a known answer.
  ASSERT_TRUE(responder_->browse(kType, events_.sink()));
  const auto lists_theirs = [&](const Querier::Heard& h) {
    if (!is_our_browse_query(h)) return false;
    for (std::size_t i = 0; i < h.message.answer_count && i < h.message.records.size(); ++i) {
      const auto& known = h.message.records[i];
      if (known.type == kDnsTypePtr && known.name == kType && known.target == theirs && known.ttl > 0) return true;
    }
    return false;
  };
  const auto heard = querier_.listen(10s, lists_theirs);
  EXPECT_TRUE(!heard.empty() && lists_theirs(heard.back())) << "Avahi's instance is not among the known answers";

  vorn::testing::stop_process(publisher);
  EXPECT_TRUE(events_.wait(MdnsBrowseEvent::Kind::removed, theirs, 10s));
}

// With the clock held, a new instance is not probed until its random delay
// (at most 250 ms) has passed; three probes 250 ms apart, then two
// announcements exactly a second apart.
TEST_F(LanAvahiTest, ProbesAfterARandomDelayAndAnnouncesTwiceASecondApart) {
  ASSERT_TRUE(announced_twice());
  pump_.hold();
  (void)until_marker();  // what woke before the hold has run
  const std::string full = kSecond + "." + kType;
  const std::size_t sleeping = pump_.clock()->sleeper_count();
  ASSERT_TRUE(responder_->register_service({kType, kSecond, kSecond + ".local.", kOurPort + 1}));
  // The probe's delay has begun (nothing wakes on a held clock) before the clock moves.
  ASSERT_TRUE(vorn::testing::eventually([&] { return pump_.clock()->sleeper_count() > sleeping; }, 5s));
  for (const auto& h : until_marker()) EXPECT_FALSE(is_probe_for(h, full)) << "probed before its delay";

  pump_.advance(250ms);
  for (int probe = 0; probe < 3; ++probe) {
    SCOPED_TRACE(probe);
    const auto heard = querier_.listen(10s, [&](const Querier::Heard& h) { return is_probe_for(h, full); });
    ASSERT_TRUE(!heard.empty() && is_probe_for(heard.back(), full));
    // Its authority section proposes all it claims: SRV and TXT, and the
    // host's addresses (this link's IPv4 one among them).
    const auto& proposal = heard.back().message;
    std::set<std::uint16_t> proposed;
    bool our_address = false;
    for (std::size_t i = proposal.answer_count; i < proposal.records.size(); ++i) {
      const auto& r = proposal.records[i];
      proposed.insert(r.type);
      our_address |= r.type == kDnsTypeA && r.name == kSecond + ".local." && r.data == std::vector<std::uint8_t>{10, 77, 0, 1};
    }
    EXPECT_EQ(proposed, (std::set<std::uint16_t>{kDnsTypeSrv, kDnsTypeTxt, kDnsTypeA, kDnsTypeAaaa}));
    EXPECT_TRUE(our_address);
    for (const auto& h : until_marker()) EXPECT_FALSE(is_probe_for(h, full)) << "the next probe came early";
    pump_.advance(250ms);
  }
  auto heard = querier_.listen(10s, [&](const Querier::Heard& h) { return is_announcement_of(h, full); });
  ASSERT_TRUE(!heard.empty() && is_announcement_of(heard.back(), full));
  pump_.advance(999ms);
  for (const auto& h : until_marker()) EXPECT_FALSE(is_announcement_of(h, full)) << "announced again early";
  pump_.advance(1ms);
  heard = querier_.listen(10s, [&](const Querier::Heard& h) { return is_announcement_of(h, full); });
  ASSERT_TRUE(!heard.empty() && is_announcement_of(heard.back(), full));
  pump_.advance(5s);
  for (const auto& h : until_marker()) EXPECT_FALSE(is_announcement_of(h, full)) << "a third announcement";
}

// An answer holding the shared PTR waits on the clock (20-120 ms) while one
// of unique records goes at once; each carries its implied records in the
// additional section, and an address the host's addresses of the other family.
TEST_F(LanAvahiTest, SharedAnswersWaitAndAnswersCarryTheirAdditionalRecords) {
  ASSERT_TRUE(announced_twice());
  pump_.hold();
  (void)until_marker();
  const std::string full = kOurs + "." + kType;
  const std::string host = kOurs + ".local.";
  querier_.send(question(kType, kDnsTypePtr));
  for (const auto& h : until_marker()) EXPECT_FALSE(from_us(h) && holds_pointer_to(h.message, full));
  pump_.advance(120ms);
  const auto heard = querier_.listen(10s, [&](const Querier::Heard& h) { return from_us(h) && holds_pointer_to(h.message, full); });
  ASSERT_TRUE(!heard.empty() && holds_pointer_to(heard.back().message, full));
  const auto types_in = [](const DnsMessage& m, bool answers) {
    std::set<std::uint16_t> types;
    const std::size_t end = answers ? std::min(m.answer_count, m.records.size()) : m.records.size();
    for (std::size_t i = answers ? 0 : m.answer_count; i < end; ++i)
      types.insert(m.records[i].type);
    return types;
  };
  const auto& pointer_answer = heard.back().message;
  EXPECT_EQ(types_in(pointer_answer, true), (std::set<std::uint16_t>{kDnsTypePtr}));
  EXPECT_EQ(types_in(pointer_answer, false),
            (std::set<std::uint16_t>{kDnsTypeA, kDnsTypeTxt, kDnsTypeSrv, kDnsTypeAaaa}));

  struct Case {
    const char* what;
    std::string name;
    std::uint16_t type;
    std::set<std::uint16_t> answers;
    std::set<std::uint16_t> additional;
  };
  for (const Case& c : {Case{"service", full, kDnsTypeSrv, {kDnsTypeSrv}, {kDnsTypeA, kDnsTypeAaaa}},
                        Case{"IPv4 address", host, kDnsTypeA, {kDnsTypeA}, {kDnsTypeAaaa}},
                        Case{"IPv6 address", host, kDnsTypeAaaa, {kDnsTypeAaaa}, {kDnsTypeA}}}) {
    SCOPED_TRACE(c.what);
    // The answer before sent this record too (each brings the others along):
    // a second later it may go again.
    pump_.advance(1s);
    // Unique records: answered with the clock still held.
    querier_.send(question(c.name, c.type));
    const auto got = querier_.listen(10s, [&](const Querier::Heard& h) {
      return from_us(h) && h.message.response && types_in(h.message, true) == c.answers;
    });
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(types_in(got.back().message, true), c.answers);
    EXPECT_EQ(types_in(got.back().message, false), c.additional);
  }
  const std::vector<std::uint8_t> link_address = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool carried = false;
  for (const auto& r : pointer_answer.records) carried |= r.type == kDnsTypeAaaa && r.data == link_address;
  EXPECT_TRUE(carried) << "the link's IPv6 address is missing";
}

// With the clock held, each query gets a second of the clock to be answered
// in (past the longest delay of a shared answer), then the marker shows what
// came.
TEST_F(LanAvahiTest, KnownAnswersAndOurOwnQueriesGetNoReplyAndAQueryGetsOnePacket) {
  ASSERT_TRUE(announced_twice());
  pump_.hold();
  (void)until_marker();

  const std::string full = kOurs + "." + kType;
  struct Case {
    const char* what;
    std::optional<std::uint32_t> known_ttl;
    std::size_t packets;
  };
  for (const Case& c : {Case{"known with its full TTL", 120, 0}, Case{"known with half its TTL", 60, 0},
                        Case{"known with less than half", 59, 1}, Case{"not known", std::nullopt, 1}}) {
    SCOPED_TRACE(c.what);
    // An id of the test's own: the same question with id 0 is byte for byte
    // our responder's own browse query.
    DnsMessage query = question(kType, kDnsTypePtr);
    if (c.known_ttl) query.records.push_back({kType, kDnsTypePtr, kDnsClassIn, *c.known_ttl, full, 0, {}});
    querier_.send(query);
    // Taken in, and not yet answered: the answer waits on the clock.
    EXPECT_TRUE(our_pointer_answers(until_marker(), full).empty());
    pump_.advance(1s);
    const auto answers = our_pointer_answers(until_marker(), full);
    ASSERT_EQ(answers.size(), c.packets);
    if (c.packets == 1) {
      // With the address of the link the query came in on, and only that one.
      std::size_t addresses = 0;
      for (const auto& r : answers[0].records) addresses += r.type == kDnsTypeA ? 1 : 0;
      EXPECT_EQ(addresses, 1u);
    }
  }

  // Our own browse query, looped back, is not answered by ourselves.
  ASSERT_TRUE(responder_->browse(kType, events_.sink()));
  const auto asked = querier_.listen(10s, is_our_browse_query);
  ASSERT_TRUE(!asked.empty() && is_our_browse_query(asked.back()));
  (void)until_marker();  // its looped-back copy has been taken in
  pump_.advance(1s);
  EXPECT_TRUE(our_pointer_answers(until_marker(), full).empty());
}

// A PTR left out as a known answer brings nothing of its instance along: the
// answer holds the other instance's PTR and records only.
TEST_F(LanAvahiTest, AKnownPointerBringsNoneOfItsInstancesRecords) {
  ASSERT_TRUE(announced_twice());
  const std::string ours = kOurs + "." + kType;
  const std::string second = kSecond + "." + kType;
  ASSERT_TRUE(responder_->register_service({kType, kSecond, kSecond + ".local.", kOurPort + 1}));
  int seen = 0;
  (void)querier_.listen(10s, [&](const Querier::Heard& h) { return is_announcement_of(h, second) && ++seen == 2; });
  ASSERT_EQ(seen, 2);
  pump_.hold();
  (void)until_marker();

  DnsMessage query = question(kType, kDnsTypePtr);
  query.records.push_back({kType, kDnsTypePtr, kDnsClassIn, kRecordTtl, ours, 0, {}});
  querier_.send(query);
  (void)until_marker();
  pump_.advance(1s);
  const auto answers = our_pointer_answers(until_marker(), second);
  ASSERT_EQ(answers.size(), 1u);
  std::set<std::uint16_t> second_types;
  for (const auto& r : answers[0].records) {
    EXPECT_NE(r.name, ours);
    EXPECT_NE(r.name, kOurs + ".local.");
    EXPECT_NE(r.target, ours);
    if (r.name == second) second_types.insert(r.type);
  }
  EXPECT_EQ(second_types, (std::set<std::uint16_t>{kDnsTypeSrv, kDnsTypeTxt}));
}

// Two instances on one host: the goodbye of the first leaves the host's
// addresses alone, since the other still uses them, and our own browser keeps
// that one; the goodbye of the last withdraws them.
TEST_F(LanAvahiTest, AGoodbyeWithdrawsTheHostsAddressesOnlyWithItsLastInstance) {
  ASSERT_TRUE(announced_twice());
  const std::string host = kOurs + ".local.";
  const std::string ours = kOurs + "." + kType;
  const std::string second = kSecond + "." + kType;
  ASSERT_TRUE(responder_->register_service({kType, kSecond, host, kOurPort + 1}));
  int seen = 0;
  (void)querier_.listen(10s, [&](const Querier::Heard& h) { return is_announcement_of(h, second) && ++seen == 2; });
  ASSERT_EQ(seen, 2);
  ASSERT_TRUE(events_.wait(MdnsBrowseEvent::Kind::resolved, ours, 10s));

  const auto goodbye_of = [](const std::string& full) {
    return [full](const Querier::Heard& h) {
      if (!from_us(h) || !h.message.response) return false;
      for (const auto& r : h.message.records)
        if (r.type == kDnsTypePtr && r.target == full && r.ttl == 0) return true;
      return false;
    };
  };
  const auto withdraws_addresses = [&](const DnsMessage& m) {
    for (const auto& r : m.records)
      if ((r.type == kDnsTypeA || r.type == kDnsTypeAaaa) && r.name == host && r.ttl == 0) return true;
    return false;
  };
  events_.clear();
  ASSERT_TRUE(responder_->unregister(second));
  auto heard = querier_.listen(10s, goodbye_of(second));
  ASSERT_TRUE(!heard.empty() && goodbye_of(second)(heard.back()));
  EXPECT_FALSE(withdraws_addresses(heard.back().message));
  (void)until_marker();  // the goodbye, looped back, has reached our own browser
  EXPECT_FALSE(events_.wait(MdnsBrowseEvent::Kind::removed, ours, 0ms)) << "the host's other instance was dropped";

  ASSERT_TRUE(responder_->unregister(ours));
  heard = querier_.listen(10s, goodbye_of(ours));
  ASSERT_TRUE(!heard.empty() && goodbye_of(ours)(heard.back()));
  EXPECT_TRUE(withdraws_addresses(heard.back().message));
}

// A legacy unicast querier (asking from a port of its own) gets its reply at
// once, even for the shared PTR, from port 5353 to its port alone: its id and
// question repeated, TTLs of at most 10 s, no cache-flush bit.
TEST_F(LanAvahiTest, ALegacyUnicastQueryGetsItsOwnReply) {
  ASSERT_TRUE(announced_twice());
  pump_.hold();
  (void)until_marker();
  LegacyQuerier legacy;
  ASSERT_TRUE(legacy.ok());
  struct Case {
    const char* what;
    std::string name;
    std::uint16_t type;
  };
  std::uint16_t id = 0x4200;
  for (const Case& c : {Case{"address", kOurs + ".local.", kDnsTypeA}, Case{"service", kOurs + "." + kType, kDnsTypeSrv},
                        Case{"browse", kType, kDnsTypePtr}}) {
    SCOPED_TRACE(c.what);
    DnsMessage query = question(c.name, c.type);
    query.id = ++id;
    const auto reply = legacy.ask(query);  // the clock held: nothing may wait on it
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from_port, 5353);
    EXPECT_TRUE(reply->message.response);
    ASSERT_EQ(reply->message.questions.size(), 1u);
    EXPECT_EQ(reply->message.questions[0].name, c.name);
    EXPECT_EQ(reply->message.questions[0].type, c.type);
    ASSERT_GE(reply->message.answer_count, 1u);
    EXPECT_EQ(reply->message.records[0].type, c.type);
    for (const auto& r : reply->message.records) {
      EXPECT_LE(r.ttl, 10u) << r.name;
      EXPECT_FALSE(r.cache_flush) << r.name;
    }
  }
  // The group heard none of it.
  pump_.advance(1s);
  for (const auto& h : until_marker()) EXPECT_FALSE(from_us(h) && h.message.response && h.message.id != 0);
}

std::string fake_instance(int i) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032x", i + 1);
  return std::string(digits) + "." + kType;
}

// With hundreds of cached peers (300, then 1,000) every packet we send fits
// the link's MTU (far below the 9000 bytes no packet may pass): the browse
// query's known answers spread over packets with TC set on all but the last,
// each cached peer among them, and Avahi, whose instance is no longer listed,
// still answers it.
TEST_F(LanAvahiTest, WithHundredsOfCachedPeersEveryQueryFitsAndAvahiStillAnswers) {
  ASSERT_TRUE(announced_twice());
  pid_t publisher = vorn::testing::spawn_process(
      {"env", std::string("DBUS_SYSTEM_BUS_ADDRESS=") + std::getenv("VORN_AVAHI_BUS"), "avahi-publish", "-s", kAvahis,
       "_vorn-pwv._tcp", std::to_string(kAvahiPort)});
  ASSERT_GT(publisher, 0);
  const std::string theirs = kAvahis + "." + kType;
  std::uint32_t their_ttl = 0;
  (void)querier_.listen(30s, [&](const Querier::Heard& h) {
    if (h.from != "10.77.0.20" || !h.message.response) return false;
    for (const auto& r : h.message.records)
      if (r.type == kDnsTypePtr && r.target == theirs && r.ttl > 0) their_ttl = r.ttl;
    return their_ttl > 0;
  });
  ASSERT_GT(their_ttl, 0u);
  ASSERT_TRUE(events_.wait(MdnsBrowseEvent::Kind::resolved, theirs, 30s));
  const auto avahi_announces = [&](const Querier::Heard& h) {
    return h.from == "10.77.0.20" && h.message.response && holds_pointer_to(h.message, theirs);
  };
  pump_.hold();
  (void)until_marker();

  for (const int peers : {300, 1000}) {
    SCOPED_TRACE(peers);
    // The test's peers, with TTLs that stay well over half through what the clock moves.
    std::vector<DnsMessage> parts(static_cast<std::size_t>(peers));
    for (int i = 0; i < peers; ++i)
      parts[static_cast<std::size_t>(i)].records.push_back({kType, kDnsTypePtr, kDnsClassIn, 100'000, fake_instance(i), 0, {}});
    for (const auto& packet : pack_dns_responses(parts, kLinkMessage)) querier_.send(packet);
    (void)until_marker();
    // Avahi has read them too (it answers in the order it reads), so nothing
    // of the test's own is left in its socket's buffer when our query comes.
    const auto avahi_read_all = [&] {
      querier_.send(question("vornpeer.local.", kDnsTypeA));
      const auto heard = querier_.listen(5s, [](const Querier::Heard& h) {
        return h.from == "10.77.0.20" && h.message.response && !h.message.records.empty() &&
               h.message.records[0].name == "vornpeer.local.";
      });
      return !heard.empty() && heard.back().from == "10.77.0.20";
    };
    ASSERT_TRUE(avahi_read_all() || avahi_read_all());

    // Past half its TTL (since Avahi last answered us), Avahi's instance is
    // not a known answer any more: the browse query due by then goes.
    pump_.advance(std::chrono::seconds(their_ttl / 2 + 1));
    std::vector<DnsMessage> round;
    (void)querier_.listen(10s, [&](const Querier::Heard& h) {
      if (!from_us(h) || h.message.response) return false;
      if (!is_our_browse_query(h) && !(h.message.questions.empty() && !round.empty())) return false;
      round.push_back(h.message);
      return !h.message.truncated;
    });
    ASSERT_GE(round.size(), static_cast<std::size_t>(peers) * 87 / kLinkMessage);
    ASSERT_FALSE(round.back().truncated);
    std::set<std::string> listed;
    for (std::size_t i = 0; i < round.size(); ++i) {
      EXPECT_EQ(round[i].questions.empty(), i != 0) << i;
      EXPECT_EQ(round[i].truncated, i + 1 < round.size()) << i;
      for (const auto& r : round[i].records) listed.insert(r.target);
    }
    for (int i = 0; i < peers; ++i) EXPECT_TRUE(listed.contains(fake_instance(i))) << i;
    EXPECT_FALSE(listed.contains(theirs));
    EXPECT_LE(querier_.largest_ours(), kLinkMessage) << "fragmented";

    const auto heard = querier_.listen(10s, avahi_announces);
    EXPECT_TRUE(!heard.empty() && avahi_announces(heard.back())) << "Avahi did not answer";
  }
  vorn::testing::stop_process(publisher);
}

// A query whose known answers run over packets with TC set: we wait for the
// rest (400-500 ms of the clock), then answer once, unless one of those
// packets lists our record. The marker is a legacy querier's, answered at
// once: a question from the querier itself would join its waiting query.
TEST_F(LanAvahiTest, AQueryWithTcWaitsForItsKnownAnswersInTheNextPackets) {
  ASSERT_TRUE(announced_twice());
  pump_.hold();
  (void)until_marker();
  LegacyQuerier legacy;
  ASSERT_TRUE(legacy.ok());
  const auto taken_in = [&] { return legacy.ask(question(kOurs + ".local.", kDnsTypeA)).has_value(); };
  const std::string full = kOurs + "." + kType;
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed);
    DnsMessage query = question(kType, kDnsTypePtr);
    for (int i = 0; i < 1000; ++i) query.records.push_back({kType, kDnsTypePtr, kDnsClassIn, 4500, fake_instance(i), 0, {}});
    if (listed) query.records.push_back({kType, kDnsTypePtr, kDnsClassIn, kRecordTtl, full, 0, {}});
    const auto packets = split_dns_query(query);
    ASSERT_GE(packets.size(), 10u);
    for (const auto& packet : packets) querier_.send(packet);
    ASSERT_TRUE(taken_in());
    pump_.advance(399ms);
    ASSERT_TRUE(taken_in());
    EXPECT_TRUE(our_pointer_answers(querier_.listen(200ms), full).empty()) << "answered before the wait";
    pump_.advance(101ms);
    EXPECT_EQ(our_pointer_answers(until_marker(), full).size(), listed ? 0u : 1u);
  }
}

// An instance announced with TTLs of 4 s that nobody refreshes: at 80% of
// them and later we ask, and nobody answers; once they have run out (on the
// held clock) it is reported gone, not before.
TEST_F(LanAvahiTest, AnInstanceWhoseTtlRunsOutWithoutAGoodbyeIsReportedGone) {
  ASSERT_TRUE(announced_twice());
  pump_.hold();
  (void)until_marker();
  const std::string full = kFleeting + "." + kType;
  const std::string host = kFleeting + ".local.";
  DnsMessage announcement;
  announcement.response = true;
  constexpr std::uint32_t kShortTtl = 4;
  announcement.records.push_back({kType, kDnsTypePtr, kDnsClassIn, kShortTtl, full, 0, {}});
  announcement.records.push_back({full, kDnsTypeSrv, kDnsClassIn, kShortTtl, host, 4558, {}});
  announcement.records.push_back({full, kDnsTypeTxt, kDnsClassIn, kShortTtl, "", 0, {0}});
  announcement.records.push_back({host, kDnsTypeA, kDnsClassIn, kShortTtl, "", 0, {10, 77, 0, 99}});
  querier_.send(announcement);
  ASSERT_TRUE(events_.wait(MdnsBrowseEvent::Kind::resolved, full, 10s));

  pump_.advance(3500ms);
  const auto refresh = querier_.listen(10s, [&](const Querier::Heard& h) {
    if (!from_us(h) || h.message.response) return false;
    for (const auto& q : h.message.questions)
      if (q.name == full || q.name == host) return true;
    return false;
  });
  ASSERT_FALSE(refresh.empty()) << "no refresh query";
  (void)until_marker();
  EXPECT_FALSE(events_.wait(MdnsBrowseEvent::Kind::removed, full, 0ms)) << "gone before its TTL ran out";

  pump_.advance(500ms);
  EXPECT_TRUE(events_.wait(MdnsBrowseEvent::Kind::removed, full, 10s));
}

// An address of the test's own on v0 while it lives.
class ExtraAddress {
 public:
  explicit ExtraAddress(const char* cidr) : cidr_(cidr) {
    added_ = std::system(("ip addr add " + cidr_ + " dev v0").c_str()) == 0;
  }
  ~ExtraAddress() {
    if (added_) (void)std::system(("ip addr del " + cidr_ + " dev v0").c_str());
  }
  [[nodiscard]] bool added() const { return added_; }

 private:
  std::string cidr_;
  bool added_ = false;
};

// On the held clock: browse queries 1, 2 and 4 s apart, none early; a new
// address on the link starts them over from the first, a second apart.
TEST_F(LanAvahiTest, BrowseQueriesBackOffAndStartOverWhenTheNetworkChanges) {
  ASSERT_TRUE(announced_twice());
  pump_.hold();
  (void)until_marker();
  // A round of queries (one per address of ours) is heard; the marker takes
  // the rest of the round.
  const auto round_heard = [&] {
    const auto heard = querier_.listen(10s, is_our_browse_query);
    (void)until_marker();
    return !heard.empty() && is_our_browse_query(heard.back());
  };
  const auto none_asked = [&] {
    const auto heard = until_marker();
    return std::none_of(heard.begin(), heard.end(), is_our_browse_query);
  };
  ASSERT_TRUE(responder_->browse(kType, events_.sink()));  // starts from the first query
  ASSERT_TRUE(round_heard());
  for (const auto gap : {1s, 2s, 4s}) {
    SCOPED_TRACE(gap.count());
    pump_.advance(gap - 1ms);
    EXPECT_TRUE(none_asked()) << "asked early";
    pump_.advance(1ms);
    ASSERT_TRUE(round_heard());
  }

  // The next would be 8 s on; the network check (every 5 s) sees the new
  // address first and starts over.
  ExtraAddress extra("10.77.0.2/24");
  ASSERT_TRUE(extra.added());
  pump_.advance(5s);
  ASSERT_TRUE(round_heard());
  pump_.advance(999ms);
  EXPECT_TRUE(none_asked()) << "asked early after the change";
  pump_.advance(1ms);
  EXPECT_TRUE(round_heard()) << "not started over";
}

TEST(MdnsBrowseQueryGap, DoublesFromOneSecondToAnHour) {
  const std::vector<std::pair<int, int>> cases = {{0, 1},    {1, 2},     {2, 4},     {5, 32},   {11, 2048},
                                                  {12, 3600}, {13, 3600}, {40, 3600}, {1000, 3600}};
  for (const auto& [round, seconds] : cases) {
    EXPECT_EQ(mdns_browse_query_gap(round), std::chrono::seconds(seconds)) << "round " << round;
  }
}

} // namespace
} // namespace vorn::peerweave
