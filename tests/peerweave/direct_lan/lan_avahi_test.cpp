// Our mDNS responder and browser against Debian's avahi-daemon in another
// network namespace (with_avahi_peer.sh): Avahi finds and resolves our
// instance and we find its, and see it go with its goodbye. A socket of the
// test's own on the link then asks as another querier would: a query whose
// known answers hold our record gets no reply, one whose known answer is
// past half its TTL gets exactly one packet, our own looped-back query gets
// none; and an instance announced with short TTLs that nobody refreshes is
// reported gone once they run out, after our refresh queries went unanswered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "peerweave/direct_lan/mdns_packet.h"
#include "peerweave/direct_lan/mdns_udp.h"

namespace vorn::peerweave {
namespace {

using namespace std::chrono_literals;

const std::string kType(kLanServiceType);
const std::string kOurs = std::string(32, 'a');
const std::string kAvahis = std::string(32, 'e');
const std::string kFleeting = std::string(32, 'f');
constexpr std::uint16_t kOurPort = 4600;
constexpr std::uint16_t kAvahiPort = 4557;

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
  };
  // Everything heard for `period`, the test's own packets left out.
  std::vector<Heard> listen(std::chrono::milliseconds period) {
    std::vector<Heard> out;
    const auto end = std::chrono::steady_clock::now() + period;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::vector<std::uint8_t> buffer(kMaxMdnsPacket);
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got <= 0) continue;
      buffer.resize(static_cast<std::size_t>(got));
      auto message = parse_dns_message(buffer);
      if (!message) continue;
      out.push_back({inet_ntoa(from.sin_addr), std::move(*message)});
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Our responses among `heard` (the responder's, from 10.77.0.1).
std::vector<DnsMessage> our_responses(const std::vector<Querier::Heard>& heard) {
  std::vector<DnsMessage> out;
  for (const auto& h : heard)
    if (h.from == "10.77.0.1" && h.message.response) out.push_back(h.message);
  return out;
}

bool holds_pointer_to(const DnsMessage& message, const std::string& full) {
  for (const auto& r : message.records)
    if (r.type == kDnsTypePtr && r.target == full && r.ttl > 0) return true;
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
    responder_ = make_udp_mdns_responder();
    ASSERT_TRUE(responder_);
    ASSERT_TRUE(responder_->register_service({kType, kOurs, kOurs + ".local.", kOurPort}));
    ASSERT_TRUE(responder_->browse(kType, events_.sink()));
  }
  void TearDown() override {
    if (responder_) (void)responder_->shutdown();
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

  std::unique_ptr<MdnsResponder> responder_;
  Events events_;
};

TEST_F(LanAvahiTest, AvahiAndWeFindEachOtherAndItsGoodbyeRemovesIt) {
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
  vorn::testing::stop_process(publisher);
  EXPECT_TRUE(events_.wait(MdnsBrowseEvent::Kind::removed, theirs, 10s));
}

TEST_F(LanAvahiTest, KnownAnswersAndOurOwnQueriesGetNoReplyAndAQueryGetsOnePacket) {
  Querier querier;
  ASSERT_TRUE(querier.ok());
  ASSERT_TRUE(avahi_resolves_ours());  // probed and announced by now
  (void)querier.listen(1500ms);        // what the resolving brought on settles

  const std::string full = kOurs + "." + kType;
  const auto query_knowing = [&](std::uint32_t ttl) {
    DnsMessage query;
    query.questions.push_back({kType, kDnsTypePtr, kDnsClassIn});
    query.records.push_back({kType, kDnsTypePtr, kDnsClassIn, ttl, full, 0, {}});
    return query;
  };
  struct Case {
    const char* what;
    std::optional<std::uint32_t> known_ttl;
    std::size_t packets;
  };
  for (const Case& c : {Case{"known with its full TTL", 120, 0}, Case{"known with half its TTL", 60, 0},
                        Case{"known with less than half", 59, 1}, Case{"not known", std::nullopt, 1}}) {
    SCOPED_TRACE(c.what);
    DnsMessage query;
    // An id of the test's own: the same question with id 0 is byte for byte
    // our responder's own browse query.
    if (c.known_ttl) {
      query = query_knowing(*c.known_ttl);
    } else {
      query.questions.push_back({kType, kDnsTypePtr, kDnsClassIn});
    }
    query.id = 0x7e57;
    querier.send(query);
    const auto answers = our_responses(querier.listen(1500ms));
    ASSERT_EQ(answers.size(), c.packets);
    if (c.packets == 1) {
      EXPECT_TRUE(holds_pointer_to(answers[0], full));
      // With the address of the link the query came in on, and only that one.
      std::size_t addresses = 0;
      for (const auto& r : answers[0].records) addresses += r.type == kDnsTypeA ? 1 : 0;
      EXPECT_EQ(addresses, 1u);
    }
  }

  // Our own browse query, looped back, is not answered by ourselves.
  ASSERT_TRUE(responder_->browse(kType, events_.sink()));
  const auto heard = querier.listen(1500ms);
  bool asked = false;
  for (const auto& h : heard)
    for (const auto& q : h.message.questions) asked |= h.from == "10.77.0.1" && !h.message.response && q.name == kType;
  EXPECT_TRUE(asked);
  EXPECT_TRUE(our_responses(heard).empty());
}

TEST_F(LanAvahiTest, AnInstanceWhoseTtlRunsOutWithoutAGoodbyeIsReportedGone) {
  Querier querier;
  ASSERT_TRUE(querier.ok());
  const std::string full = kFleeting + "." + kType;
  const std::string host = kFleeting + ".local.";
  DnsMessage announcement;
  announcement.response = true;
  constexpr std::uint32_t kShortTtl = 4;
  announcement.records.push_back({kType, kDnsTypePtr, kDnsClassIn, kShortTtl, full, 0, {}});
  announcement.records.push_back({full, kDnsTypeSrv, kDnsClassIn, kShortTtl, host, 4558, {}});
  announcement.records.push_back({full, kDnsTypeTxt, kDnsClassIn, kShortTtl, "", 0, {0}});
  announcement.records.push_back({host, kDnsTypeA, kDnsClassIn, kShortTtl, "", 0, {10, 77, 0, 99}});
  querier.send(announcement);
  ASSERT_TRUE(events_.wait(MdnsBrowseEvent::Kind::resolved, full, 10s));
  const auto resolved_at = std::chrono::steady_clock::now();

  // Nobody answers the refresh queries: once the 4 s are up, it is gone.
  const auto heard = querier.listen(3800ms);
  bool refreshed = false;
  for (const auto& h : heard) {
    if (h.from != "10.77.0.1" || h.message.response) continue;
    for (const auto& q : h.message.questions) refreshed |= q.name == full || q.name == host;
  }
  EXPECT_TRUE(refreshed);
  ASSERT_TRUE(events_.wait(MdnsBrowseEvent::Kind::removed, full, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - resolved_at, 3s);
}

TEST_F(LanAvahiTest, BrowseQueriesBackOffAndStartOverWhenTheNetworkChanges) {
  Querier querier;
  ASSERT_TRUE(querier.ok());
  const auto started = std::chrono::steady_clock::now();
  // Queries at 0, 1, 3 and 7 s; the next is 15 s after the start.
  std::this_thread::sleep_until(started + 8s);
  ASSERT_EQ(std::system("ip addr add 10.77.0.2/24 dev v0"), 0);
  std::vector<std::chrono::steady_clock::time_point> asked;
  const auto until = started + 14500ms;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    for (const auto& h : querier.listen(std::min(left, std::chrono::milliseconds(100)))) {
      if (h.message.response || (h.from != "10.77.0.1" && h.from != "10.77.0.2")) continue;
      for (const auto& q : h.message.questions)
        if (q.name == kType && q.type == kDnsTypePtr) asked.push_back(std::chrono::steady_clock::now());
    }
  }
  (void)std::system("ip addr del 10.77.0.2/24 dev v0");
  // Without the change nothing would be asked here; with it, the queries
  // start over: two about a second apart.
  bool restarted = false;
  for (std::size_t i = 1; i < asked.size(); ++i) restarted |= asked[i] - asked[i - 1] < 1600ms;
  EXPECT_TRUE(restarted) << asked.size() << " queries";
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
