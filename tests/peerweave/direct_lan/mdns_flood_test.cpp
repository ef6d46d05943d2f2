// The mDNS responder against what any host on the link (or a unicast sender
// from anywhere) can send it, driven without a socket inside the namespace
// of in_netns.sh, whose v0 holds 10.77.0.1.

#include <gtest/gtest.h>

#include <net/if.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vorn/core/clock.h>
#include <vorn/core/text.h>

#include "peerweave/direct_lan/mdns_packet.h"
#include "peerweave/direct_lan/mdns_udp.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

const udp::endpoint kNeighbour(asio::ip::make_address_v4("10.77.0.30"), 5353);

std::string host_of(int i) { return "h" + std::to_string(i) + ".local."; }

// Instances of our service type on hosts whose addresses never came.
std::vector<std::uint8_t> instances_without_addresses(int first, int count) {
  DnsMessage message;
  message.response = true;
  const std::string type(kLanServiceType);
  for (int i = first; i < first + count; ++i) {
    const std::string instance = std::to_string(i) + "." + type;
    message.records.push_back({type, kDnsTypePtr, kDnsClassIn, 4500, instance, 0, {}});
    message.records.push_back({instance, kDnsTypeSrv, kDnsClassIn, 120, host_of(i), 4000, {}});
  }
  return write_dns_message(message);
}

// Any other device's ordinary answer on the link.
std::vector<std::uint8_t> unrelated_answer(int i) {
  DnsMessage message;
  message.response = true;
  message.records.push_back(
      {"printer" + std::to_string(i) + ".local.", kDnsTypeA, kDnsClassIn, 120, {}, 0, {10, 77, 0, 31}});
  return write_dns_message(message);
}

struct Asked {
  std::map<std::string, int> by_host;  // A questions for the hosts h<i>.local.
  int packets = 0;
  int total() const {
    int sum = 0;
    for (const auto& [host, n] : by_host) sum += n;
    return sum;
  }
};

// Hosts an instance names but whose addresses are unknown are asked for at
// most once a second each, however many packets arrive meanwhile: one packet
// on the link must not turn every later packet into a query per instance.
TEST(MdnsFlood, MissingHostsAreAskedOnceASecondWhateverArrives) {
  auto clock = std::make_shared<core::ManualClock>();
  Asked asked;
  auto mdns = make_offline_mdns_responder(clock, [&asked](std::span<const std::uint8_t> packet, const udp::endpoint&) {
    const auto parsed = parse_dns_message(packet);
    ASSERT_TRUE(parsed);
    if (parsed->response) return;
    bool counted = false;
    for (const auto& q : parsed->questions) {
      if (q.type != kDnsTypeA || q.name.front() != 'h') continue;
      ++asked.by_host[q.name];
      counted = true;
    }
    if (counted) ++asked.packets;
  });
  const auto ours = asio::ip::make_address_v4("10.77.0.1");
  mdns->responder().restrict_interfaces([ours](const asio::ip::address& a) { return a == ours; });
  ASSERT_TRUE(mdns->responder().browse(std::string(kLanServiceType), [](MdnsBrowseEvent) {}));
  mdns->run_ready();

  // Two packets of 60 instances each (uncompressed, as many as 9,000 bytes hold).
  constexpr int kInstances = 120;
  const auto first_half = instances_without_addresses(0, kInstances / 2);
  const auto second_half = instances_without_addresses(kInstances / 2, kInstances / 2);
  ASSERT_TRUE(parse_dns_message(first_half));
  mdns->take(first_half, kNeighbour);
  mdns->take(second_half, kNeighbour);
  ASSERT_EQ(asked.by_host.size(), std::size_t{kInstances}) << "every missing host is asked for";
  for (const auto& [host, n] : asked.by_host) EXPECT_EQ(n, 1) << host;
  // Batched: the questions share packets instead of one packet each.
  EXPECT_LT(asked.packets, kInstances / 10);

  // Ten times as many packets again within the same second, from the same
  // neighbour and from others: nothing more is asked.
  for (int i = 0; i < 10 * kInstances; ++i) {
    const udp::endpoint from(asio::ip::make_address_v4("10.77.0." + std::to_string(30 + i % 8)), 5353);
    mdns->take(i % 3 == 0 ? first_half : i % 3 == 1 ? second_half : unrelated_answer(i), from);
  }
  EXPECT_EQ(asked.total(), kInstances);

  // A second later each may be asked once more, still not once per packet.
  clock->advance(std::chrono::seconds(1));
  mdns->run_ready();
  for (int i = 0; i < 100; ++i) mdns->take(unrelated_answer(i), kNeighbour);
  for (const auto& [host, n] : asked.by_host) EXPECT_LE(n, 2) << host;
}

// An instance heard with any TTL a peer may send, up to 2^32 - 1 seconds,
// travels as a known answer in our next browse query while more than half of
// that TTL is left, carrying what is left; none that ran out does.
TEST(MdnsFlood, KnownAnswersHoldForEveryTtlAPeerMaySend) {
  const std::string type(kLanServiceType);
  for (const std::uint32_t ttl : {std::uint32_t{2}, std::uint32_t{120}, std::uint32_t{4500}, 0x7fffffffu,
                                  0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu}) {
    SCOPED_TRACE(ttl);
    auto clock = std::make_shared<core::ManualClock>();
    std::vector<DnsMessage> queries;
    auto mdns = make_offline_mdns_responder(clock, [&](std::span<const std::uint8_t> packet, const udp::endpoint&) {
      const auto parsed = parse_dns_message(packet);
      if (!parsed || parsed->response) return;
      for (const auto& q : parsed->questions)
        if (q.type == kDnsTypePtr && core::ascii_iequals(q.name, type)) queries.push_back(*parsed);
    });
    const auto ours = asio::ip::make_address_v4("10.77.0.1");
    mdns->responder().restrict_interfaces([ours](const asio::ip::address& a) { return a == ours; });
    ASSERT_TRUE(mdns->responder().browse(type, [](MdnsBrowseEvent) {}));
    mdns->run_ready();
    ASSERT_FALSE(queries.empty()) << "the first browse query";

    DnsMessage answer;
    answer.response = true;
    answer.records.push_back({type, kDnsTypePtr, kDnsClassIn, ttl, "peer." + type, 0, {}});
    mdns->take(write_dns_message(answer), kNeighbour);
    // The next browse query, a second or two later.
    queries.clear();
    for (int i = 0; i < 4 && queries.empty(); ++i) {
      clock->advance(std::chrono::seconds(1));
      mdns->run_ready();
    }
    ASSERT_FALSE(queries.empty()) << "a later browse query";
    const auto& known = queries.back().records;
    if (ttl <= 2) {
      EXPECT_TRUE(known.empty()) << "half its TTL has gone";
      continue;
    }
    EXPECT_EQ(known.size(), 1u) << "the instance is a known answer";
    if (known.size() != 1) continue;
    EXPECT_EQ(known.front().target, "peer." + type);
    EXPECT_LE(known.front().ttl, ttl);
    EXPECT_GE(known.front().ttl, ttl - 4);
  }
}

// The questions for the hosts h<i>.local. in `packet`, counted under `asked`
// by host and by where they went (the IPv4 group, or the IPv6 group on one
// interface), with every such destination in `to_all`.
void count_host_questions(std::map<std::string, int>& asked, std::set<std::string>& to_all,
                          std::span<const std::uint8_t> packet, const udp::endpoint& to) {
  const auto parsed = parse_dns_message(packet);
  if (!parsed || parsed->response) return;
  to_all.insert(to.address().to_string());
  for (const auto& q : parsed->questions)
    if (q.type == kDnsTypeA && q.name.front() == 'h') ++asked[q.name + " " + to.address().to_string()];
}

// A question for a host's missing addresses counts only once it left, on
// each interface and family apart: one that could not leave is asked again
// by the next packet, not a second later. And a send that keeps failing is
// tried at most three times a second for a host on an interface and family,
// however many packets (1,200, from 96 neighbours) come meanwhile.
TEST(MdnsFlood, AMissingHostIsAskedAgainOnceTheQuestionCanLeave) {
  constexpr int kInstances = 60;
  const auto on_v4 = [](const udp::endpoint& to) { return to.address().is_v4(); };
  const auto on_v6 = [](const udp::endpoint& to) { return to.address().is_v6(); };
  const auto everywhere = [](const udp::endpoint&) { return true; };
  struct Case {
    const char* what;
    std::function<bool(const udp::endpoint&)> refused;
    int packets_refused;  // from 96 neighbours, all within the same instant
  };
  const Case cases[] = {
      {"every send fails once", everywhere, 1},
      {"IPv6 fails, IPv4 leaves", on_v6, 1},
      {"IPv4 fails, IPv6 leaves", on_v4, 1},
      {"every send fails, 1,200 packets", everywhere, 1200},
      {"IPv6 fails, 1,200 packets", on_v6, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<core::ManualClock>();
    std::map<std::string, int> left;   // host and destination to questions that left
    std::map<std::string, int> tried;  // ... and that were refused
    std::set<std::string> destinations;
    auto mdns = make_offline_mdns_responder(
        clock, [&left, &destinations](std::span<const std::uint8_t> packet, const udp::endpoint& to) {
          count_host_questions(left, destinations, packet, to);
        });
    const auto ours = asio::ip::make_address_v4("10.77.0.1");
    mdns->responder().restrict_interfaces(
        [ours](const asio::ip::address& a) { return a == ours || (a.is_v6() && a.to_v6().is_link_local()); });
    ASSERT_TRUE(mdns->responder().browse(std::string(kLanServiceType), [](MdnsBrowseEvent) {}));
    mdns->run_ready();
    mdns->refuse_sends_to(c.refused,
                          [&tried, &destinations](std::span<const std::uint8_t> packet, const udp::endpoint& to) {
                            count_host_questions(tried, destinations, packet, to);
                          });
    const auto instances = instances_without_addresses(0, kInstances);
    for (int i = 0; i < c.packets_refused; ++i) {
      const udp::endpoint from(asio::ip::make_address_v4("10.77.0." + std::to_string(40 + i % 96)), 5353);
      mdns->take(i % 2 == 0 ? instances : unrelated_answer(i), from);
    }
    const auto left_while_refused = left;
    for (const auto& [question, n] : tried) EXPECT_LE(n, 3) << question << ": tries bounded while sends fail";
    for (const auto& [question, n] : left) EXPECT_EQ(n, 1) << question << ": asked once where it can leave";

    // The network is back within the same instant: the next packet asks where
    // it failed, if its tries are not used up; where the
    // question left, nothing more is asked until the second is over.
    mdns->refuse_sends_to(nullptr, nullptr);
    mdns->take(unrelated_answer(0), kNeighbour);
    ASSERT_GE(destinations.size(), 2u) << "IPv4 and IPv6";
    for (const auto& to : destinations) {
      for (int i = 0; i < kInstances; ++i) {
        const std::string question = host_of(i) + " " + to;
        const int tries = tried.contains(question) ? tried.at(question) : 0;
        const bool had_left = left_while_refused.contains(question);
        const int now_left = left.contains(question) ? left.at(question) : 0;
        if (had_left || tries < 3) EXPECT_EQ(now_left, 1) << question;
        else EXPECT_EQ(now_left, 0) << question << ": its three tries this second are used up";
      }
    }
    // A second later every host is asked everywhere, once more at most.
    clock->advance(std::chrono::seconds(1));
    mdns->run_ready();
    for (int i = 0; i < 100; ++i) mdns->take(unrelated_answer(i), kNeighbour);
    for (const auto& to : destinations)
      for (int i = 0; i < kInstances; ++i) {
        const std::string question = host_of(i) + " " + to;
        EXPECT_GE(left[question], 1) << question;
        EXPECT_LE(left[question], 2) << question;
      }
  }
}

// What the responder sends of its own accord, by kind, as the tests below tell it apart.
enum class Own { probe, announcement, browse, refresh, other };

Own own_kind(std::span<const std::uint8_t> packet) {
  const auto parsed = parse_dns_message(packet);
  if (!parsed) return Own::other;
  if (parsed->response) return parsed->answer_count > 0 && parsed->records.front().ttl > 0 ? Own::announcement : Own::other;
  if (parsed->authority_count > 0) return Own::probe;
  for (const auto& q : parsed->questions) {
    if (q.type == kDnsTypePtr && q.name == kLanServiceType) return Own::browse;
    if (q.type == kDnsTypeA && q.name == "r.local.") return Own::refresh;
  }
  return Own::other;
}

// A probe, an announcement, a browse query or a refresh query counts only
// once it left: one that could not leave is tried again after its own gap
// (250 ms for a probe or a refresh, a second for an announcement or a browse
// query), doubling with each failure in a row up to five seconds. So a
// network that is back is used within five seconds, with the probes,
// announcements, back-off round or refresh steps that never left still
// owed; and a network that never comes back costs a try every five seconds,
// never a loop, however long it stays away.
TEST(MdnsFlood, WhatWeSendOfOurOwnAccordCountsOnlyOnceItLeft) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::string type(kLanServiceType);
  const std::string ours(32, 'a');
  struct Case {
    const char* what;
    Own kind;                           // what fails
    std::function<void(OfflineMdnsResponder&)> start;
    std::function<bool(const std::vector<std::pair<core::Clock::time_point, Own>>&)> refuse_from;  // by what left
    seconds refused_for;
    milliseconds own_gap;
  };
  const auto serve = [&](OfflineMdnsResponder& mdns) {
    ASSERT_TRUE(mdns.responder().register_service({type, ours, ours + ".local.", 4600}));
  };
  const auto count = [](const auto& sent, Own kind) {
    return std::count_if(sent.begin(), sent.end(), [kind](const auto& s) { return s.second == kind; });
  };
  const Case cases[] = {
      {"every probe", Own::probe, serve, [](const auto&) { return true; }, seconds(30), milliseconds(250)},
      {"the announcements, after three probes left", Own::announcement, serve,
       [count](const auto& sent) { return count(sent, Own::probe) == 3; }, seconds(30), milliseconds(1000)},
      {"the browse queries", Own::browse,
       [&](OfflineMdnsResponder& mdns) {
         ASSERT_TRUE(mdns.responder().browse(type, [](MdnsBrowseEvent) {}));
       },
       [](const auto&) { return true; }, seconds(60), milliseconds(1000)},
      // A host heard for 4,500 s: its refresh queries are due from 3,600 s
      // (80%), the last step at 4,275 s (95%), all while sends fail.
      {"the refresh queries of an address", Own::refresh,
       [](OfflineMdnsResponder& mdns) {
         DnsMessage heard;
         heard.response = true;
         heard.records.push_back({"r.local.", kDnsTypeA, kDnsClassIn, 4500, {}, 0, {10, 77, 0, 41}});
         mdns.take(write_dns_message(heard), kNeighbour);
       },
       [](const auto&) { return true; }, seconds(4300), milliseconds(250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<core::ManualClock>();
    std::vector<std::pair<core::Clock::time_point, Own>> left, tried;
    auto mdns = make_offline_mdns_responder(clock, [&](std::span<const std::uint8_t> packet, const udp::endpoint&) {
      left.emplace_back(clock->now(), own_kind(packet));
    });
    const auto on_v0 = asio::ip::make_address_v4("10.77.0.1");
    mdns->responder().restrict_interfaces([on_v0](const asio::ip::address& a) { return a == on_v0; });
    bool refusing = false;
    const auto refuse = [&](bool on) {
      refusing = on;
      if (!on) return mdns->refuse_sends_to(nullptr, nullptr);
      mdns->refuse_sends_to([](const udp::endpoint&) { return true; },
                            [&](std::span<const std::uint8_t> packet, const udp::endpoint&) {
                              tried.emplace_back(clock->now(), own_kind(packet));
                            });
    };
    // Time passes in steps of 10 ms (of 250 ms over the hours of a TTL).
    const milliseconds step = c.refused_for > seconds(100) ? milliseconds(250) : milliseconds(10);
    const auto pass = [&](milliseconds span) {
      for (auto gone = milliseconds(0); gone < span; gone += step) {
        if (!refusing && tried.empty() && c.refuse_from(left)) refuse(true);
        clock->advance(step);
        mdns->run_ready();
      }
    };
    if (c.refuse_from(left)) refuse(true);
    c.start(*mdns);
    mdns->run_ready();
    const std::size_t sleeping = clock->sleeper_count();
    pass(std::chrono::duration_cast<milliseconds>(c.refused_for));
    EXPECT_TRUE(refusing);
    EXPECT_EQ(count(left, c.kind), 0) << "nothing of the kind left while sends fail";
    EXPECT_LE(clock->sleeper_count(), sleeping + 1) << "no waits pile up";

    // Bounded while it lasts: never sooner than its own gap, and past the
    // doubling to five seconds, one try every five seconds.
    std::vector<core::Clock::time_point> tries;
    for (const auto& [at, kind] : tried)
      if (kind == c.kind) tries.push_back(at);
    EXPECT_FALSE(tries.empty()) << "tried while sends fail";
    for (std::size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], c.own_gap) << i;
    const auto span = tries.empty() ? core::Clock::duration::zero() : tries.back() - tries.front();
    EXPECT_LE(tries.size(), static_cast<std::size_t>(span / seconds(5)) + 6) << tries.size() << " tries";

    // The network is back: within five seconds what never left goes.
    const auto back = clock->now();
    refuse(false);
    pass(milliseconds(12'000));
    std::vector<core::Clock::time_point> after_back;
    for (const auto& [at, kind] : left)
      if (kind == c.kind && at >= back) after_back.push_back(at);
    if (after_back.empty()) {
      ADD_FAILURE() << "never sent once the network is back";
      continue;
    }
    EXPECT_LE(after_back.front() - back, seconds(5));
    switch (c.kind) {
      case Own::probe:
        // Three probes left, then the announcements.
        EXPECT_EQ(after_back.size(), 3u);
        EXPECT_EQ(count(left, Own::announcement), 2);
        break;
      case Own::announcement:
        EXPECT_EQ(after_back.size(), 2u) << "both announcements are still owed";
        if (after_back.size() == 2) EXPECT_GE(after_back[1] - after_back[0], seconds(1));
        break;
      case Own::browse:
        // The back-off starts from its first round: the next query a second later.
        EXPECT_GE(after_back.size(), 2u);
        if (after_back.size() >= 2) EXPECT_LE(after_back[1] - after_back[0], milliseconds(1010));
        break;
      default:
        // Asked before the address runs out at 4,500 s.
        EXPECT_LT(after_back.front() - back, seconds(200));
        break;
    }
  }
}

// What one interface and family (index, IPv4) saw of our own sends.
using SendKey = std::pair<std::uint32_t, bool>;
struct OwnSends {
  std::map<SendKey, std::vector<std::pair<core::Clock::time_point, Own>>> left, tried;

  std::size_t count(const SendKey& key, Own kind, bool only_left = true) const {
    const auto& by = only_left ? left : tried;
    const auto it = by.find(key);
    if (it == by.end()) return 0;
    return static_cast<std::size_t>(
        std::count_if(it->second.begin(), it->second.end(), [kind](const auto& s) { return s.second == kind; }));
  }
  std::vector<core::Clock::time_point> times(const SendKey& key, Own kind, bool only_left = true) const {
    std::vector<core::Clock::time_point> out;
    const auto& by = only_left ? left : tried;
    if (const auto it = by.find(key); it != by.end())
      for (const auto& [at, k] : it->second)
        if (k == kind) out.push_back(at);
    return out;
  }
  std::set<SendKey> keys_with(Own kind) const {
    std::set<SendKey> out;
    for (const auto& [key, sends] : left)
      if (count(key, kind) > 0) out.insert(key);
    return out;
  }
};

void watch_own_sends(OfflineMdnsResponder& mdns, core::ManualClock& clock, OwnSends& sends,
                     std::function<bool(const udp::endpoint&, std::uint32_t)> refused) {
  mdns.refuse_sends_on(std::move(refused), [&sends, &clock](std::span<const std::uint8_t> packet,
                                                            const udp::endpoint& to, std::uint32_t index, bool left) {
    (left ? sends.left : sends.tried)[{index, to.address().is_v4()}].emplace_back(clock.now(), own_kind(packet));
  });
}

// An instance is probed, goes live and is announced on each interface and
// family on its own, and browsing backs off on each on its own: what left on
// one counts nowhere else. With sends failing on one of v0 and v1 (one
// family, or both as when v1 is down), on one family everywhere, or
// everywhere, the others probe three times and announce twice as usual,
// while where sends fail nothing counts; once sends work there again, that
// interface and family gets its own three probes (within five seconds),
// then its two announcements, and its browse back-off starts from the
// first query, while the others send no probe or announcement again. Until
// then a query there draws no answer, not even one that fails to leave.
TEST(MdnsFlood, EachInterfaceAndFamilyProbesAnnouncesAndBrowsesOnItsOwn) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::string type(kLanServiceType);
  const std::string ours(32, 'a');
  const std::uint32_t v0 = ::if_nametoindex("v0");
  const std::uint32_t v1 = ::if_nametoindex("v1");
  ASSERT_NE(v0, 0u);
  ASSERT_NE(v1, 0u);
  const std::set<SendKey> all = {{v0, true}, {v0, false}, {v1, true}, {v1, false}};
  struct Case {
    const char* what;
    std::function<bool(const SendKey&)> fails;
  };
  const Case cases[] = {
      {"IPv4 fails on v1", [v1](const SendKey& k) { return k.first == v1 && k.second; }},
      {"IPv6 fails on v1", [v1](const SendKey& k) { return k.first == v1 && !k.second; }},
      {"v1 is down: both families fail there", [v1](const SendKey& k) { return k.first == v1; }},
      {"IPv4 fails on v0", [v0](const SendKey& k) { return k.first == v0 && k.second; }},
      {"IPv6 fails everywhere", [](const SendKey& k) { return !k.second; }},
      {"every send fails", [](const SendKey&) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<core::ManualClock>();
    OwnSends sends;  // outlives the responder, whose goodbyes it hears
    auto mdns = make_offline_mdns_responder(clock, [](std::span<const std::uint8_t>, const udp::endpoint&) {});
    const auto on_v0 = asio::ip::make_address_v4("10.77.0.1");
    const auto on_v1 = asio::ip::make_address_v4("10.77.0.20");
    mdns->responder().restrict_interfaces([on_v0, on_v1](const asio::ip::address& a) {
      return a == on_v0 || a == on_v1 || (a.is_v6() && a.to_v6().is_link_local());
    });
    const auto fails = c.fails;
    watch_own_sends(*mdns, *clock, sends,
                    [fails](const udp::endpoint& to, std::uint32_t index) { return fails({index, to.address().is_v4()}); });
    ASSERT_TRUE(mdns->responder().register_service({type, ours, ours + ".local.", 4600}));
    ASSERT_TRUE(mdns->responder().browse(type, [](MdnsBrowseEvent) {}));
    const auto pass = [&](milliseconds span) {
      for (auto gone = milliseconds(0); gone < span; gone += milliseconds(10)) {
        clock->advance(milliseconds(10));
        mdns->run_ready();
      }
    };
    mdns->run_ready();
    pass(seconds(30));
    for (const auto& key : all) {
      SCOPED_TRACE(std::to_string(key.first) + (key.second ? " IPv4" : " IPv6"));
      if (c.fails(key)) {
        EXPECT_EQ(sends.count(key, Own::probe), 0u);
        EXPECT_EQ(sends.count(key, Own::announcement), 0u);
        EXPECT_EQ(sends.count(key, Own::browse), 0u);
        EXPECT_GT(sends.count(key, Own::probe, false), 0u) << "probes tried while sends fail";
        EXPECT_GT(sends.count(key, Own::browse, false), 0u) << "browse queries tried while sends fail";
        EXPECT_EQ(sends.count(key, Own::announcement, false), 0u) << "never announced where never probed";
      } else {
        EXPECT_EQ(sends.count(key, Own::probe), 3u);
        EXPECT_EQ(sends.count(key, Own::announcement), 2u);
        // Backing off: 1 s, 2 s, 4 s, 8 s, 16 s.
        const auto browsed = sends.times(key, Own::browse);
        EXPECT_EQ(browsed.size(), 5u);
        for (std::size_t i = 1; i < browsed.size(); ++i)
          EXPECT_EQ(browsed[i] - browsed[i - 1], seconds(1 << (i - 1))) << i;
      }
    }
    // A neighbour on each interface asks for the instance over IPv6: only
    // where it is live is an answer even tried.
    const auto asked = clock->now();
    for (const std::uint32_t index : {v0, v1}) {
      auto neighbour = asio::ip::make_address_v6("fe80::77");
      neighbour.scope_id(index);
      DnsMessage query;
      query.questions.push_back({ours + "." + type, kDnsTypeSrv, kDnsClassIn});
      mdns->take(write_dns_message(query), udp::endpoint(neighbour, 5353));
    }
    for (const std::uint32_t index : {v0, v1}) {
      const SendKey key{index, false};
      std::size_t answers = 0;
      for (const bool only_left : {true, false})
        for (const auto at : sends.times(key, Own::announcement, only_left)) answers += at >= asked ? 1 : 0;
      EXPECT_EQ(answers, c.fails(key) ? 0u : 1u) << index << " IPv6: answered where live only";
    }
    pass(seconds(1));

    // Sends work again everywhere.
    const auto back = clock->now();
    mdns->refuse_sends_on(nullptr, nullptr);
    watch_own_sends(*mdns, *clock, sends, nullptr);
    pass(seconds(12));
    for (const auto& key : all) {
      SCOPED_TRACE(std::to_string(key.first) + (key.second ? " IPv4" : " IPv6"));
      if (!c.fails(key)) {
        for (const Own kind : {Own::probe, Own::announcement}) {
          const auto sent = sends.times(key, kind);
          EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [back](const auto at) { return at >= back; }))
              << "neither probed nor announced again";
        }
        continue;
      }
      const auto probed = sends.times(key, Own::probe);
      const auto announced = sends.times(key, Own::announcement);
      const auto browsed = sends.times(key, Own::browse);
      if (probed.size() != 3 || announced.size() != 2 || browsed.size() < 2) {
        ADD_FAILURE() << "once sends leave there: " << probed.size() << " probes (3 owed), " << announced.size()
                      << " announcements (2 owed), " << browsed.size() << " browse queries";
        continue;
      }
      EXPECT_LE(probed.front() - back, seconds(5));
      EXPECT_GT(announced.front(), probed.back()) << "live there only after its probes left there";
      EXPECT_GE(announced[1] - announced[0], seconds(1));
      EXPECT_LE(browsed.front() - back, seconds(5));
      EXPECT_EQ(browsed[1] - browsed[0], seconds(1)) << "the back-off starts from the first query";
    }
  }
}

// A cached record's refresh step counts only once its question left on the
// interface its answer came in on, where the one device that can renew it
// listens: a record heard on v1 while v1's sends fail (from its first
// refresh at 80% of its TTL until after its last at 95%) keeps its steps,
// however often the question leaves on v0 (at most a try every five seconds
// there once the retry gap has doubled), and once v1 works again it is asked
// there within five seconds, before it runs out. For an address, and for an
// instance's SRV record.
TEST(MdnsFlood, ARefreshCountsOnlyOnTheInterfaceItsRecordCameIn) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::string type(kLanServiceType);
  const std::string peer = std::string(32, 'b') + "." + type;
  struct Case {
    const char* what;
    DnsQuestion refreshed;
    std::vector<DnsRecord> heard;
  };
  const Case cases[] = {
      {"an address", {"r.local.", kDnsTypeA, kDnsClassIn},
       {{"r.local.", kDnsTypeA, kDnsClassIn, 200, {}, 0, {10, 77, 0, 41}}}},
      {"an instance's SRV", {peer, kDnsTypeSrv, kDnsClassIn},
       {{type, kDnsTypePtr, kDnsClassIn, 4500, peer, 0, {}},
        {peer, kDnsTypeSrv, kDnsClassIn, 200, "b.local.", 4000, {}},
        {"b.local.", kDnsTypeA, kDnsClassIn, 4500, {}, 0, {10, 77, 0, 41}}}},
  };
  const std::uint32_t v0 = ::if_nametoindex("v0");
  const std::uint32_t v1 = ::if_nametoindex("v1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<core::ManualClock>();
    // When the refresh question was tried, by interface, and whether it left.
    std::map<std::uint32_t, std::vector<std::pair<core::Clock::time_point, bool>>> asked;
    auto mdns = make_offline_mdns_responder(clock, [](std::span<const std::uint8_t>, const udp::endpoint&) {});
    mdns->responder().restrict_interfaces([](const asio::ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); });
    bool refusing = true;
    mdns->refuse_sends_on(
        [&refusing, v1](const udp::endpoint&, std::uint32_t index) { return refusing && index == v1; },
        [&](std::span<const std::uint8_t> packet, const udp::endpoint&, std::uint32_t index, bool left) {
          const auto parsed = parse_dns_message(packet);
          if (!parsed || parsed->response) return;
          for (const auto& q : parsed->questions)
            if (q.type == c.refreshed.type && q.name == c.refreshed.name) asked[index].emplace_back(clock->now(), left);
        });
    ASSERT_TRUE(mdns->responder().browse(type, [](MdnsBrowseEvent) {}));
    mdns->run_ready();
    DnsMessage answer;
    answer.response = true;
    answer.records = c.heard;
    auto on_v1 = asio::ip::make_address_v6("fe80::77");
    on_v1.scope_id(v1);
    mdns->take(write_dns_message(answer), udp::endpoint(on_v1, 5353));
    const auto heard = clock->now();
    // Its refreshes are due from 160 s (80% of 200 s) to 190 s (95%); v1
    // fails until 192 s, and the record runs out at 200 s.
    while (clock->now() - heard < seconds(192)) {
      clock->advance(milliseconds(250));
      mdns->run_ready();
    }
    std::size_t left_on_v0 = 0;
    for (const auto& [at, left] : asked[v0]) left_on_v0 += left ? 1 : 0;
    EXPECT_GE(left_on_v0, 1u) << "asked where sends leave";
    EXPECT_LE(left_on_v0, std::size_t{32 / 5 + 6}) << "a try every five seconds at most";
    for (const auto& [at, left] : asked[v1]) EXPECT_FALSE(left);

    const auto back = clock->now();
    refusing = false;
    while (clock->now() - back < seconds(6)) {
      clock->advance(milliseconds(250));
      mdns->run_ready();
    }
    std::optional<core::Clock::time_point> again;
    for (const auto& [at, left] : asked[v1])
      if (left && !again) again = at;
    if (!again) {
      ADD_FAILURE() << "never asked on v1 once it works again";
      continue;
    }
    EXPECT_LE(*again - back, seconds(5));
  }
}

// `count` interfaces made in this test's namespace for as long as it lives
// (one end of a veth pair each, up, the other end down so no link-local
// address comes): mc<i> with 10.100.<i>.1/24 and fd77:0:0:<i>::1/64, all in
// one group so they go in one step. Each new one has an index never used before.
class ChurnedInterfaces {
 public:
  explicit ChurnedInterfaces(int count) {
    (void)std::system("ip link del group 77 2>/dev/null");
    const std::string batch = ::testing::TempDir() + "mdns_churn.batch";
    if (std::FILE* file = std::fopen(batch.c_str(), "w")) {
      for (int i = 0; i < count; ++i) {
        std::fprintf(file, "link add mc%d group 77 type veth peer name mp%d\n", i, i);
        std::fprintf(file, "addr add 10.100.%d.1/24 dev mc%d\n", i, i);
        std::fprintf(file, "addr add fd77:0:0:%x::1/64 dev mc%d nodad\n", i, i);
        std::fprintf(file, "link set mc%d up\n", i);
      }
      std::fclose(file);
    }
    made_ = std::system(("ip -batch " + batch + " >/dev/null").c_str()) == 0;
  }
  ~ChurnedInterfaces() { (void)std::system("ip link del group 77"); }
  [[nodiscard]] bool made() const { return made_; }

  // Only these interfaces' addresses.
  static bool allowed(const asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 10 && a.to_v4().to_bytes()[1] == 100;
    const auto b = a.to_v6().to_bytes();
    return b[0] == 0xfd && b[1] == 0x77;
  }

 private:
  bool made_ = false;
};

// What the responder keeps per interface and family never passes one state
// per instance (and one for the browse) for each of the interfaces and
// families it sends on, which are at most 16: an interface that appears gets
// its own three probes and two announcements and is browsed on, and one that
// goes away takes its state along. At the bound (eight interfaces of both
// families), ten times past it (eighty), and by the cheapest way around it,
// interfaces that keep appearing and going with new indexes: over a
// thousand of them come and go, and the state left once they are gone is
// none, with no waits piling up on the clock.
TEST(MdnsFlood, StatePerInterfaceIsBoundedHoweverInterfacesComeAndGo) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::string type(kLanServiceType);
  constexpr std::size_t kBound = 16;
  constexpr std::size_t kInstances = 2;
  struct Case {
    const char* what;
    int interfaces;
    int waves;
  };
  const Case cases[] = {
      {"one interface", 1, 3},
      {"at the bound: eight interfaces of both families", 8, 3},
      {"ten times past it: eighty", 80, 13},  // 1,040 interfaces come and go
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<core::ManualClock>();
    OwnSends sends;
    auto mdns = make_offline_mdns_responder(clock, [](std::span<const std::uint8_t>, const udp::endpoint&) {});
    mdns->responder().restrict_interfaces(&ChurnedInterfaces::allowed);
    watch_own_sends(*mdns, *clock, sends, nullptr);
    for (std::size_t i = 0; i < kInstances; ++i) {
      const std::string label(32, static_cast<char>('a' + i));
      ASSERT_TRUE(mdns->responder().register_service({type, label, label + ".local.", 4600}));
    }
    ASSERT_TRUE(mdns->responder().browse(type, [](MdnsBrowseEvent) {}));
    const auto pass = [&](milliseconds span) {
      for (auto gone = milliseconds(0); gone < span; gone += milliseconds(100)) {
        clock->advance(milliseconds(100));
        mdns->run_ready();
      }
    };
    pass(seconds(4));
    EXPECT_EQ(mdns->interface_states(), 0u) << "no interface yet";
    const std::size_t sleeping = clock->sleeper_count();
    const std::size_t keys = std::min<std::size_t>(kBound, 2 * static_cast<std::size_t>(c.interfaces));
    for (int wave = 0; wave < c.waves; ++wave) {
      SCOPED_TRACE("wave " + std::to_string(wave));
      sends = OwnSends{};
      std::size_t most = 0;
      {
        ChurnedInterfaces churned(c.interfaces);
        ASSERT_TRUE(churned.made());
        // Seen at the next look at the network (every five seconds), then
        // probed and announced.
        for (int step = 0; step < 9; ++step) {
          pass(seconds(1));
          most = std::max(most, mdns->interface_states());
        }
        EXPECT_LE(most, (kInstances + 1) * kBound);
        EXPECT_EQ(mdns->interface_states(), (kInstances + 1) * keys);
        EXPECT_EQ(sends.keys_with(Own::probe).size(), keys);
        for (const auto& key : sends.keys_with(Own::probe)) {
          EXPECT_EQ(sends.count(key, Own::probe), 3 * kInstances);
          EXPECT_EQ(sends.count(key, Own::announcement), 2 * kInstances);
          EXPECT_GE(sends.count(key, Own::browse), 1u);
        }
        EXPECT_EQ(sends.keys_with(Own::browse), sends.keys_with(Own::probe));
      }
      // Gone: at the next look their state goes with them.
      pass(seconds(6));
      EXPECT_EQ(mdns->interface_states(), 0u);
      EXPECT_LE(clock->sleeper_count(), sleeping) << "no waits pile up";
      if (::testing::Test::HasFailure()) break;
    }
  }
}

// One instance of our type with its host's address, as a neighbour announces it.
// Four seconds in steps of 100 ms: a service registered just before is
// probed and announced by the end.
void probe_and_announce(OfflineMdnsResponder& mdns, core::ManualClock& clock) {
  for (int i = 0; i < 40; ++i) {
    clock.advance(std::chrono::milliseconds(100));
    mdns.run_ready();
  }
}

std::vector<std::uint8_t> announced_instance(const std::string& label) {
  DnsMessage message;
  message.response = true;
  const std::string type(kLanServiceType);
  const std::string instance = label + "." + type;
  const std::string host = label + ".local.";
  message.records.push_back({type, kDnsTypePtr, kDnsClassIn, 4500, instance, 0, {}});
  message.records.push_back({instance, kDnsTypeSrv, kDnsClassIn, 120, host, 4000, {}});
  message.records.push_back({host, kDnsTypeA, kDnsClassIn, 120, {}, 0, {10, 77, 0, 40}});
  return write_dns_message(message);
}

std::vector<std::uint8_t> pointer_query(std::uint16_t id) {
  DnsMessage message;
  message.id = id;
  message.questions.push_back({std::string(kLanServiceType), kDnsTypePtr, kDnsClassIn});
  return write_dns_message(message);
}

// Only the link speaks mDNS: answers count when they come from port 5353 of
// an on-link sender, and queries are answered only for on-link queriers. A
// sender elsewhere (a unicast datagram to port 5353 from anywhere) neither
// fills the cache nor withdraws a peer, and gets no reply it could aim at a
// forged source.
TEST(MdnsFlood, OnlyOnLinkSendersAreHeard) {
  auto clock = std::make_shared<core::ManualClock>();
  std::vector<udp::endpoint> replies;  // where answers to legacy queries went
  auto mdns = make_offline_mdns_responder(clock, [&replies](std::span<const std::uint8_t>, const udp::endpoint& to) {
    if (to.port() != 5353) replies.push_back(to);
  });
  std::set<std::string> resolved;
  ASSERT_TRUE(mdns->responder().browse(std::string(kLanServiceType), [&resolved](MdnsBrowseEvent event) {
    if (event.kind == MdnsBrowseEvent::Kind::resolved) resolved.insert(event.full_name.substr(0, 32));
  }));
  const std::string ours(32, 'a');
  ASSERT_TRUE(mdns->responder().register_service({std::string(kLanServiceType), ours, ours + ".local.", 4600}));
  probe_and_announce(*mdns, *clock);

  auto v6_link = asio::ip::make_address_v6("fe80::77");
  v6_link.scope_id(::if_nametoindex("v0"));
  const struct {
    const char* label;
    udp::endpoint from;
    bool heard;
  } cases[] = {
      {"on-link neighbour", kNeighbour, true},
      {"on-link neighbour, another port", udp::endpoint(kNeighbour.address(), 40000), false},
      {"off-link IPv4", udp::endpoint(asio::ip::make_address_v4("198.51.100.7"), 5353), false},
      {"off-link IPv4 inside 10/8", udp::endpoint(asio::ip::make_address_v4("10.9.0.7"), 5353), false},
      {"off-link IPv6", udp::endpoint(asio::ip::make_address_v6("2001:db8::7"), 5353), false},
      {"link-local IPv6 on v0", udp::endpoint(v6_link, 5353), true},
  };
  char label = 'b';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string instance(32, label++);
    mdns->take(announced_instance(instance), c.from);
    EXPECT_EQ(resolved.contains(instance), c.heard);

    replies.clear();
    mdns->take(pointer_query(0x1234), udp::endpoint(c.from.address(), 40000));
    clock->advance(std::chrono::milliseconds(200));
    mdns->run_ready();
    EXPECT_EQ(!replies.empty(), c.heard || c.from.address() == kNeighbour.address()) << "legacy query answered";
  }
}

// However fast queriers on the link browse, our instances' pointer answer (96
// instances bring every record of theirs along: kilobytes for a query of a few
// dozen bytes) is multicast on an interface at most once a second.
TEST(MdnsFlood, BrowseAnswersGoOutOnceASecondWhateverTheQueryRate) {
  auto clock = std::make_shared<core::ManualClock>();
  int answers = 0;
  const std::string type(kLanServiceType);
  const std::string ours(32, 'a');
  auto mdns = make_offline_mdns_responder(clock, [&](std::span<const std::uint8_t> packet, const udp::endpoint& to) {
    const auto parsed = parse_dns_message(packet);
    if (!parsed || !parsed->response || to.port() != 5353 || parsed->answer_count == 0) return;
    const auto& first = parsed->records.front();
    if (first.type == kDnsTypePtr && first.target == ours + "." + type) ++answers;
  });
  const auto on_v0 = asio::ip::make_address_v4("10.77.0.1");
  mdns->responder().restrict_interfaces([on_v0](const asio::ip::address& a) { return a == on_v0; });
  ASSERT_TRUE(mdns->responder().register_service({type, ours, ours + ".local.", 4600}));
  probe_and_announce(*mdns, *clock);
  ASSERT_EQ(answers, 2) << "two announcements";

  // 800 queries in 800 ms from eight neighbours, and the longest wait of a
  // shared answer: the first answer went, no other.
  for (int i = 0; i < 800; ++i) {
    const udp::endpoint from(asio::ip::make_address_v4("10.77.0." + std::to_string(30 + i % 8)), 5353);
    mdns->take(pointer_query(static_cast<std::uint16_t>(i)), from);
    clock->advance(std::chrono::milliseconds(1));
    mdns->run_ready();
  }
  clock->advance(std::chrono::milliseconds(150));
  mdns->run_ready();
  EXPECT_EQ(answers, 3);

  // A second later, the next query is answered again.
  clock->advance(std::chrono::seconds(1));
  mdns->take(pointer_query(1), kNeighbour);
  clock->advance(std::chrono::milliseconds(150));
  mdns->run_ready();
  EXPECT_EQ(answers, 4);
}

// One instance of ours on v0 (10.77.0.1 and v0's link-local address),
// probed and announced, and every response it multicasts from then on, with
// the time of the clock it left at.
struct AnsweringInstance {
  struct Multicast {
    core::Clock::time_point at;
    udp::endpoint to;
    DnsMessage message;
  };

  AnsweringInstance() {
    mdns = make_offline_mdns_responder(clock, [this](std::span<const std::uint8_t> packet, const udp::endpoint& to) {
      auto parsed = parse_dns_message(packet);
      if (recording && parsed && parsed->response && to.port() == 5353) sent.push_back({clock->now(), to, *parsed});
    });
    const auto on_v0 = asio::ip::make_address_v4("10.77.0.1");
    mdns->responder().restrict_interfaces([on_v0](const asio::ip::address& a) {
      return a == on_v0 || (a.is_v6() && a.to_v6().is_link_local());
    });
    EXPECT_TRUE(mdns->responder().register_service({type, label, host, 4600}));
    probe_and_announce(*mdns, *clock);
    recording = true;
  }

  // Lets `span` pass a millisecond at a time, so each wait ends when it is due.
  void pass(std::chrono::milliseconds span) {
    for (auto gone = std::chrono::milliseconds(0); gone < span; ++gone) {
      clock->advance(std::chrono::milliseconds(1));
      mdns->run_ready();
    }
  }

  // Each record of ours sent, by where it went and what it holds, with when.
  std::map<std::string, std::vector<core::Clock::time_point>> by_record() const {
    std::map<std::string, std::vector<core::Clock::time_point>> out;
    for (const auto& m : sent) {
      for (const auto& r : m.message.records) {
        if (r.ttl == 0) continue;
        std::string key = m.to.address().to_string() + " " + std::to_string(r.type) + " " + r.name + " " + r.target +
                          " " + std::to_string(r.port) + " ";
        for (const auto byte : r.data) key += std::to_string(byte) + ".";
        out[key].push_back(m.at);
      }
    }
    return out;
  }

  // The first multicast at or after `since` over `v4`'s family holding (in
  // any section) a record that answers `q`; none when nothing did.
  std::optional<core::Clock::time_point> heard(const DnsQuestion& q, bool v4, core::Clock::time_point since) const {
    for (const auto& m : sent)
      if (m.at >= since && m.to.address().is_v4() == v4 && answers(m.message, q)) return m.at;
    return std::nullopt;
  }

  // The last such multicast at or before `until`.
  std::optional<core::Clock::time_point> last_heard(const DnsQuestion& q, bool v4, core::Clock::time_point until) const {
    std::optional<core::Clock::time_point> last;
    for (const auto& m : sent)
      if (m.at <= until && m.to.address().is_v4() == v4 && answers(m.message, q)) last = m.at;
    return last;
  }

  static bool answers(const DnsMessage& message, const DnsQuestion& q) {
    for (const auto& r : message.records)
      if (r.ttl != 0 && core::ascii_iequals(r.name, q.name) && (q.type == kDnsTypeAny || q.type == r.type)) return true;
    return false;
  }

  const std::string type{kLanServiceType};
  const std::string label = std::string(32, 'a');
  const std::string full = label + "." + type;
  const std::string host = label + ".local.";
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  bool recording = false;
  std::vector<Multicast> sent;
  std::unique_ptr<OfflineMdnsResponder> mdns;
};

bool holds_pointer(const DnsMessage& message, const std::string& full) {
  for (std::size_t i = 0; i < message.answer_count && i < message.records.size(); ++i)
    if (message.records[i].type == kDnsTypePtr && message.records[i].target == full) return true;
  return false;
}

// `name` with the case of its letters picked by the bits of `i`.
std::string case_varied(const std::string& name, int i) {
  std::string out = name;
  for (std::size_t j = 0; j < out.size(); ++j)
    if (((i + static_cast<int>(j)) >> (j % 7) & 1) != 0) out[j] = static_cast<char>(std::toupper(out[j]));
  return out;
}

// Whatever the question type, the case of the name, the mix of questions in a
// packet or the number of packets, each record of ours is multicast on an
// interface at most once a second (every 250 ms in defence against a probe):
// at the limit, ten times and a thousand times past it, and by the cheapest
// ways around a limit on one question type. The first query is answered at
// once (an answer holding the shared PTR after its 20-120 ms), and once the
// gap has passed after the flood, its question is answered again.
TEST(MdnsFlood, EveryRecordOfOursIsMulticastOnceASecondWhateverTheQuestions) {
  using std::chrono::milliseconds;
  const std::string type(kLanServiceType);
  const std::string full = std::string(32, 'a') + "." + type;
  const std::string host = std::string(32, 'a') + ".local.";
  auto v6_link = asio::ip::make_address_v6("fe80::77");
  v6_link.scope_id(::if_nametoindex("v0"));
  const udp::endpoint v6_neighbour(v6_link, 5353);
  const auto one = [](std::string name, std::uint16_t qtype) {
    return [name, qtype](int) {
      DnsMessage query;
      query.questions.push_back({name, qtype, kDnsClassIn});
      return query;
    };
  };
  const std::vector<std::pair<std::string, std::uint16_t>> in_turn = {
      {host, kDnsTypeA}, {host, kDnsTypeAaaa}, {full, kDnsTypeAny}, {full, kDnsTypeSrv}, {full, kDnsTypeTxt},
      {type, kDnsTypePtr}};
  const auto probe_for = [full, host](int) {
    DnsMessage probe;
    const auto asks = static_cast<std::uint16_t>(kDnsClassIn | 0x8000);
    probe.questions.push_back({full, kDnsTypeAny, asks});
    probe.questions.push_back({host, kDnsTypeAny, asks});
    probe.authority.push_back({full, kDnsTypeSrv, kDnsClassIn, 120, "other.local.", 4000, {}});
    probe.authority.push_back({host, kDnsTypeA, kDnsClassIn, 120, "", 0, {10, 77, 0, 31}});
    return probe;
  };
  struct Shape {
    const char* what;
    std::function<DnsMessage(int)> query;
    bool shared = false;  // the first query asks for the PTR, whose answer waits
    bool fixed = true;    // every query asks the same
    milliseconds gap{1000};
    std::function<udp::endpoint(int)> from = [](int) { return kNeighbour; };
  };
  const Shape shapes[] = {
      {"ANY for the instance", one(full, kDnsTypeAny)},
      {"SRV for the instance", one(full, kDnsTypeSrv)},
      {"TXT for the instance", one(full, kDnsTypeTxt)},
      {"A for the host", one(host, kDnsTypeA)},
      {"AAAA for the host", one(host, kDnsTypeAaaa)},
      {"ANY for the host, over IPv6", one(host, kDnsTypeAny), false, true, milliseconds(1000),
       [v6_neighbour](int) { return v6_neighbour; }},
      {"PTR for the type", one(type, kDnsTypePtr), true},
      {"ANY for the instance, the name's case varied",
       [full](int i) {
         DnsMessage query;
         query.questions.push_back({case_varied(full, i), kDnsTypeAny, kDnsClassIn});
         return query;
       },
       false, false},
      {"every question in one packet",
       [in_turn](int) {
         DnsMessage query;
         for (const auto& [name, qtype] : in_turn) query.questions.push_back({name, qtype, kDnsClassIn});
         return query;
       },
       true},
      {"A, AAAA, ANY, SRV, TXT and PTR in turn, from nine queriers of both families",
       [in_turn](int i) {
         DnsMessage query;
         const auto& [name, qtype] = in_turn[static_cast<std::size_t>(i) % in_turn.size()];
         query.questions.push_back({case_varied(name, i), qtype, kDnsClassIn});
         return query;
       },
       false, false, milliseconds(1000),
       [v6_neighbour](int i) {
         if (i % 9 == 8) return v6_neighbour;
         return udp::endpoint(asio::ip::make_address_v4("10.77.0." + std::to_string(30 + i % 9)), 5353);
       }},
      {"a probe for our names", probe_for, false, true, milliseconds(250)},
      // Probes draw an answer every 250 ms: the cheapest way to take what an
      // ordinary answer holds for the end of its second.
      {"a probe among every other question, from nine queriers",
       [in_turn, probe_for](int i) {
         if (i % 4 == 3) return probe_for(i);
         DnsMessage query;
         const auto& [name, qtype] = in_turn[static_cast<std::size_t>(i) % in_turn.size()];
         query.questions.push_back({name, qtype, kDnsClassIn});
         return query;
       },
       false, false, milliseconds(250),
       [](int i) { return udp::endpoint(asio::ip::make_address_v4("10.77.0." + std::to_string(30 + i % 9)), 5353); }},
  };
  // The spread of a shared answer's delay (20-120 ms).
  constexpr milliseconds kSpread(100);
  constexpr milliseconds kLongestDelay(120);
  struct Rate {
    const char* what;
    milliseconds interval;
    int queries;
  };
  const Rate rates[] = {{"at the limit", milliseconds(1100), 4},
                        {"ten times past it", milliseconds(100), 30},
                        {"a thousand times past it", milliseconds(1), 1000}};
  for (const auto& shape : shapes) {
    for (const auto& rate : rates) {
      SCOPED_TRACE(std::string(shape.what) + ", " + rate.what);
      AnsweringInstance ours;
      const auto start = ours.clock->now();
      std::vector<std::pair<core::Clock::time_point, int>> asked;  // when, which query
      const std::size_t sleeping = ours.clock->sleeper_count();
      std::size_t most_sleeping = sleeping;
      for (int i = 0; i < rate.queries; ++i) {
        asked.emplace_back(ours.clock->now(), i);
        ours.mdns->take(write_dns_message(shape.query(i)), shape.from(i));
        most_sleeping = std::max(most_sleeping, ours.clock->sleeper_count());
        ours.pass(rate.interval);
      }
      // At most one held answer per record of ours (PTR, SRV, TXT, A and AAAA
      // on each family), however many queries came.
      EXPECT_LE(most_sleeping - sleeping, 10u) << "answers held";
      // Long enough for the answer held for the flood's last query: the
      // longest limit among the shape's questions (a probe's is 250 ms).
      milliseconds longest_gap(0);
      for (int i = 0; i < 18; ++i)
        longest_gap = std::max(longest_gap, shape.query(i).authority.empty() ? milliseconds(1000) : milliseconds(250));
      ours.pass(longest_gap + kLongestDelay);

      // Every querier hears an answer to each of its questions by the later
      // of the longest shared delay and the end of the limit that the last
      // multicast of that answer set: a query within the limit waits for it,
      // it is not dropped.
      int late = 0;
      std::string first_late;
      for (const auto& [at, i] : asked) {
        const bool v4 = shape.from(i).address().is_v4();
        for (const auto& q : shape.query(i).questions) {
          const auto before = ours.last_heard(q, v4, at);
          const milliseconds gap = shape.query(i).authority.empty() ? milliseconds(1000) : milliseconds(250);
          const auto due = std::max(at + kLongestDelay, before ? *before + gap : at);
          const auto when = ours.heard(q, v4, at);
          if (when && *when <= due) continue;
          if (late++ == 0)
            first_late = q.name + " type " + std::to_string(q.type) + " asked at " +
                         std::to_string((at - start) / milliseconds(1)) + " ms: " +
                         (when ? "answered " + std::to_string((*when - at) / milliseconds(1)) + " ms later"
                               : std::string("never answered"));
        }
      }
      EXPECT_EQ(late, 0) << "questions answered late or never, the first: " << first_late;

      ASSERT_FALSE(ours.sent.empty()) << "never answered";
      EXPECT_LE(ours.sent.front().at - start, shape.shared ? kLongestDelay : milliseconds(0)) << "first answer late";
      const auto sends = ours.by_record();
      for (const auto& [record, times] : sends) {
        for (std::size_t i = 1; i < times.size(); ++i)
          EXPECT_GE(times[i] - times[i - 1], shape.gap) << record << " sent again after "
                                                        << (times[i] - times[i - 1]) / milliseconds(1) << " ms";
        // At the limit (plus the spread of a shared delay) every query draws its answer.
        if (shape.fixed && rate.interval >= shape.gap + kSpread) {
          EXPECT_EQ(times.size(), static_cast<std::size_t>(rate.queries)) << record;
        }
      }

      // The gap after the flood, the same questions draw every record again.
      const auto flooded = sends;
      ours.sent.clear();
      ours.pass(longest_gap);
      // Every question from every querier of the shape: six types from nine queriers take eighteen.
      for (int i = 0; i < (shape.fixed ? 1 : 18); ++i) {
        ours.mdns->take(write_dns_message(shape.query(rate.queries + i)), shape.from(rate.queries + i));
        ours.pass(milliseconds(1));
      }
      ours.pass(kLongestDelay);
      const auto again = ours.by_record();
      for (const auto& [record, times] : flooded) EXPECT_TRUE(again.contains(record)) << record << " not sent again";
    }
  }
}

// A query that comes while the limit of what it asks for still runs is
// answered when the limit ends (or after its own delay, if later), and a
// probe as soon as 250 ms have passed since the last multicast, even when an
// ordinary answer already waits for the end of the second: the querier that
// asked once, and the prober that must hear our defence within its 250 ms,
// are not left to ask again.
TEST(MdnsFlood, AQueryWithinTheLimitIsAnsweredWhenTheLimitEnds) {
  using std::chrono::milliseconds;
  enum class Ask { pointer, address, service, probe };
  struct Query {
    int at;  // ms after the first
    Ask ask;
  };
  struct Case {
    const char* what;
    std::vector<Query> queries;
    // When the last query's first question is answered, at the latest, in
    // ms after the first query; and not before this.
    int latest;
    int earliest;
  };
  const Case cases[] = {
      {"the host's address asked again within the second", {{0, Ask::address}, {500, Ask::address}}, 1000, 1000},
      {"asked again at the last moment of the second", {{0, Ask::address}, {999, Ask::address}}, 1000, 1000},
      {"asked again when the second is over", {{0, Ask::address}, {1000, Ask::address}}, 1000, 1000},
      {"the pointer asked again within the second", {{0, Ask::pointer}, {500, Ask::pointer}}, 1120, 1020},
      {"the address after it went along with the pointer", {{0, Ask::pointer}, {300, Ask::address}}, 1120, 1020},
      {"the address asked again after it went ahead of the pointer's held answer",
       {{0, Ask::pointer}, {1, Ask::address}, {2, Ask::address}}, 1001, 1001},
      {"a probe just after an ordinary answer", {{0, Ask::service}, {1, Ask::probe}}, 250, 250},
      {"a probe at the last moment of 250 ms", {{0, Ask::service}, {249, Ask::probe}}, 250, 250},
      {"a probe while an ordinary answer waits for the second",
       {{0, Ask::service}, {100, Ask::service}, {150, Ask::probe}}, 250, 250},
      {"a probe while the pointer's answer waits for the second",
       {{0, Ask::pointer}, {400, Ask::pointer}, {500, Ask::probe}}, 620, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnsweringInstance ours;
    const auto query = [&ours](Ask ask) {
      DnsMessage m;
      const auto asks = static_cast<std::uint16_t>(kDnsClassIn | 0x8000);
      switch (ask) {
        case Ask::pointer: m.questions.push_back({ours.type, kDnsTypePtr, kDnsClassIn}); break;
        case Ask::address: m.questions.push_back({ours.host, kDnsTypeA, kDnsClassIn}); break;
        case Ask::service: m.questions.push_back({ours.full, kDnsTypeAny, kDnsClassIn}); break;
        case Ask::probe:
          m.questions.push_back({ours.full, kDnsTypeAny, asks});
          m.authority.push_back({ours.full, kDnsTypeSrv, kDnsClassIn, 120, "other.local.", 4000, {}});
          break;
      }
      return m;
    };
    const auto start = ours.clock->now();
    for (const auto& q : c.queries) {
      ours.pass(milliseconds(q.at) - std::chrono::duration_cast<milliseconds>(ours.clock->now() - start));
      ours.mdns->take(write_dns_message(query(q.ask)), q.at % 2 == 0 ? kNeighbour : udp::endpoint(
          asio::ip::make_address_v4("10.77.0.31"), 5353));
    }
    const auto last_at = ours.clock->now();
    ours.pass(milliseconds(1200));
    const auto asked = query(c.queries.back().ask).questions.front();
    // What the query just before already had answered does not count.
    const auto when = ours.heard(asked, true, last_at);
    if (!when) {
      ADD_FAILURE() << "never answered";
      continue;
    }
    EXPECT_LE(*when - start, milliseconds(c.latest)) << (*when - start) / milliseconds(1) << " ms";
    EXPECT_GE(*when - start, milliseconds(c.earliest)) << (*when - start) / milliseconds(1) << " ms";
  }
}

// A record counts as multicast only once its packet left: while the network
// refuses every send, no number of queries (one, or a thousand in a second)
// starts the record's once-a-second limit, and the first query after the
// network is back is answered at once (after its own delay for the pointer).
TEST(MdnsFlood, ARecordThatCouldNotBeSentIsNotCountedAsSent) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    DnsQuestion question;
    int refused;  // queries while sends fail, a millisecond apart
    milliseconds delay;
  };
  const std::string type(kLanServiceType);
  const std::string full = std::string(32, 'a') + "." + type;
  const std::string host = std::string(32, 'a') + ".local.";
  const Case cases[] = {
      {"the address, answered at once", {host, kDnsTypeA, kDnsClassIn}, 1, milliseconds(0)},
      {"the address, a thousand times", {host, kDnsTypeA, kDnsClassIn}, 1000, milliseconds(0)},
      {"the instance's records", {full, kDnsTypeAny, kDnsClassIn}, 1, milliseconds(0)},
      {"the pointer, held first", {type, kDnsTypePtr, kDnsClassIn}, 1, milliseconds(120)},
      {"the pointer, a thousand times", {type, kDnsTypePtr, kDnsClassIn}, 1000, milliseconds(120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnsweringInstance ours;
    DnsMessage query;
    query.questions.push_back(c.question);
    ours.mdns->refuse_sends(true);
    for (int i = 0; i < c.refused; ++i) {
      ours.mdns->take(write_dns_message(query), kNeighbour);
      ours.pass(milliseconds(1));
    }
    ours.pass(milliseconds(120));
    EXPECT_TRUE(ours.sent.empty()) << "nothing leaves while sends fail";
    ours.mdns->refuse_sends(false);
    const auto back = ours.clock->now();
    ours.mdns->take(write_dns_message(query), kNeighbour);
    ours.pass(c.delay);
    const auto when = ours.heard(c.question, true, back);
    if (!when) {
      ADD_FAILURE() << "not answered once the network is back";
      continue;
    }
    EXPECT_LE(*when - back, c.delay);
  }
}

// Queries that come faster than the shared answer's delay wait in one
// answer: a thousand browse queries at one instant leave one answer waiting
// on the clock, not a thousand, and it goes once.
TEST(MdnsFlood, AQueryFloodLeavesOneAnswerWaiting) {
  AnsweringInstance ours;
  const std::size_t sleeping = ours.clock->sleeper_count();
  for (int i = 0; i < 1000; ++i) {
    const udp::endpoint from(asio::ip::make_address_v4("10.77.0." + std::to_string(30 + i % 8)), 5353);
    ours.mdns->take(pointer_query(static_cast<std::uint16_t>(i)), from);
  }
  EXPECT_LE(ours.clock->sleeper_count(), sleeping + 1);
  ours.clock->advance(std::chrono::milliseconds(120));
  ours.mdns->run_ready();
  std::size_t pointer_answers = 0;
  for (const auto& m : ours.sent) pointer_answers += holds_pointer(m.message, ours.full) ? 1 : 0;
  EXPECT_EQ(pointer_answers, 1u);
}

// Legacy queriers (any port but 5353) get their reply by unicast to whatever
// source the query carries, which any host of the link may forge: all of them
// together get at most 16 replies a second, however many ask.
TEST(MdnsFlood, LegacyRepliesAreBoundedWhateverTheQueriers) {
  auto clock = std::make_shared<core::ManualClock>();
  int replies = 0;
  auto mdns = make_offline_mdns_responder(clock, [&replies](std::span<const std::uint8_t>, const udp::endpoint& to) {
    if (to.port() != 5353) ++replies;
  });
  const std::string ours(32, 'a');
  ASSERT_TRUE(mdns->responder().register_service({std::string(kLanServiceType), ours, ours + ".local.", 4600}));
  probe_and_announce(*mdns, *clock);
  // Queries for names not ours draw no reply, and use up none of the budget.
  for (int i = 0; i < 800; ++i) {
    DnsMessage other;
    other.id = static_cast<std::uint16_t>(i);
    other.questions.push_back({"printer" + std::to_string(i) + ".local.", kDnsTypeAny, kDnsClassIn});
    mdns->take(write_dns_message(other), udp::endpoint(kNeighbour.address(), static_cast<std::uint16_t>(40000 + i)));
  }
  EXPECT_EQ(replies, 0);
  // 800 queriers (eight addresses, a hundred ports each) within 800 ms.
  for (int i = 0; i < 800; ++i) {
    const udp::endpoint from(asio::ip::make_address_v4("10.77.0." + std::to_string(30 + i % 8)),
                             static_cast<std::uint16_t>(40000 + i / 8));
    mdns->take(pointer_query(static_cast<std::uint16_t>(i)), from);
    clock->advance(std::chrono::milliseconds(1));
    mdns->run_ready();
  }
  EXPECT_EQ(replies, 16);
  // The next second answers again.
  clock->advance(std::chrono::seconds(1));
  mdns->take(pointer_query(1), udp::endpoint(kNeighbour.address(), 40000));
  EXPECT_EQ(replies, 17);
}

// A reply to a legacy querier counts against the 16 a second only once it
// left, and a query of ours is known as our own coming back only once it
// left: while every send fails, each legacy query is one try (a thousand of
// them make a thousand tries, never more), and once the network is back the
// next legacy querier is answered at once; a query from this machine that
// matches one of ours that never left is another responder's, and answered.
TEST(MdnsFlood, RepliesAndQueriesThatNeverLeftAreNotCounted) {
  auto clock = std::make_shared<core::ManualClock>();
  int replies = 0;
  auto mdns = make_offline_mdns_responder(clock, [&replies](std::span<const std::uint8_t>, const udp::endpoint& to) {
    if (to.port() != 5353) ++replies;
  });
  const std::string label(32, 'a');
  ASSERT_TRUE(mdns->responder().register_service({std::string(kLanServiceType), label, label + ".local.", 4600}));
  probe_and_announce(*mdns, *clock);
  int tries = 0;
  mdns->refuse_sends_to([](const udp::endpoint&) { return true; },
                             [&tries](std::span<const std::uint8_t>, const udp::endpoint&) { ++tries; });
  for (int i = 0; i < 1000; ++i) {
    const udp::endpoint from(asio::ip::make_address_v4("10.77.0." + std::to_string(40 + i % 96)),
                             static_cast<std::uint16_t>(40000 + i / 96));
    mdns->take(pointer_query(static_cast<std::uint16_t>(i)), from);
  }
  EXPECT_EQ(tries, 1000) << "one try per legacy query";
  EXPECT_EQ(replies, 0);
  mdns->refuse_sends_to(nullptr, nullptr);
  for (int i = 0; i < 20; ++i)
    mdns->take(pointer_query(static_cast<std::uint16_t>(i)),
               udp::endpoint(kNeighbour.address(), static_cast<std::uint16_t>(41000 + i)));
  EXPECT_EQ(replies, 16) << "the second's sixteen replies are all still there";

  // Our own question for our host (as a lookup asks it), then the same bytes
  // from our own address.
  struct Case {
    const char* what;
    bool left;
    bool answered;
  };
  for (const Case c : {Case{"it left: our own, looped back", true, false},
                       Case{"it never left: another responder's", false, true}}) {
    SCOPED_TRACE(c.what);
    AnsweringInstance fresh;
    fresh.mdns->refuse_sends(!c.left);
    ASSERT_TRUE(fresh.mdns->responder().resolve_host(fresh.host, std::chrono::milliseconds(400), [](MdnsHostEvent) {}));
    fresh.mdns->run_ready();
    fresh.mdns->refuse_sends(false);
    DnsMessage same;
    same.questions.push_back({fresh.host, kDnsTypeA, kDnsClassIn});
    const auto at = fresh.clock->now();
    fresh.mdns->take(write_dns_message(same), udp::endpoint(asio::ip::make_address_v4("10.77.0.1"), 5353));
    fresh.pass(std::chrono::milliseconds(10));
    EXPECT_EQ(fresh.heard(same.questions.front(), true, at).has_value(), c.answered);
  }
}

// Instances and hosts that nobody looks for, as many as anyone on the link
// cares to announce, for as long as a TTL says: they must not keep out the
// one peer we browse for.
TEST(MdnsFlood, UnwantedNamesNeverCrowdOutAWantedPeer) {
  auto clock = std::make_shared<core::ManualClock>();
  auto mdns = make_offline_mdns_responder(clock, [](std::span<const std::uint8_t>, const udp::endpoint&) {});
  const std::string type(kLanServiceType);
  const std::string peer(32, 'b');
  mdns->responder().want_instances([peer](std::string_view label) { return label == peer; });
  std::set<std::string> resolved;
  ASSERT_TRUE(mdns->responder().browse(type, [&resolved](MdnsBrowseEvent event) {
    if (event.kind == MdnsBrowseEvent::Kind::resolved) resolved.insert(event.full_name);
  }));
  mdns->run_ready();

  // Ten times the responder's tables (1,024 names each), with the largest TTL.
  constexpr int kJunk = 10'240;
  for (int first = 0; first < kJunk; first += 50) {
    DnsMessage junk;
    junk.response = true;
    for (int i = first; i < first + 50; ++i) {
      char label[33];
      std::snprintf(label, sizeof label, "%032x", i);
      const std::string instance = std::string(label) + "." + type;
      const std::string host = "j" + std::to_string(i) + ".local.";
      junk.records.push_back({type, kDnsTypePtr, kDnsClassIn, 0xffffffff, instance, 0, {}});
      junk.records.push_back({host, kDnsTypeA, kDnsClassIn, 0xffffffff, {}, 0, {10, 77, 0, 50}});
    }
    const auto bytes = write_dns_message(junk);
    ASSERT_TRUE(parse_dns_message(bytes));
    mdns->take(bytes, kNeighbour);
  }
  mdns->take(announced_instance(peer), kNeighbour);
  EXPECT_TRUE(resolved.contains(peer + "." + type));
  EXPECT_EQ(resolved.size(), 1u) << "nothing unwanted is reported";
}

// An instance's host keeps at most 16 addresses however they come: at the
// limit, past it in one packet, ten times past it from 96 neighbours, under
// names that differ only in case. Addresses said goodbye to make room again.
TEST(MdnsFlood, AHostKeepsAtMostSixteenAddressesHoweverTheyCome) {
  const std::string type(kLanServiceType);
  const std::string peer(32, 'b');
  const std::string full = peer + "." + type;
  const std::string host = peer + ".local.";
  // `count` addresses 10.78.<i / 250>.<i % 250 + 1> from `first`, `per_packet`
  // to a packet, each from the next of 96 neighbours, with the host's name
  // cased by the packet's number when `varied`, and TTL `ttl`.
  const auto addresses = [&](OfflineMdnsResponder& mdns, int first, int count, int per_packet, bool varied,
                             std::uint32_t ttl) {
    for (int start = first, n = 0; start < first + count; start += per_packet, ++n) {
      DnsMessage m;
      m.response = true;
      for (int i = start; i < std::min(first + count, start + per_packet); ++i)
        m.records.push_back({varied ? case_varied(host, n) : host, kDnsTypeA, kDnsClassIn, ttl, {}, 0,
                             {10, 78, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1)}});
      mdns.take(write_dns_message(m), udp::endpoint(asio::ip::make_address_v4("10.77.0." + std::to_string(40 + n % 96)),
                                                    5353));
    }
  };
  struct Case {
    const char* what;
    int count;
    int per_packet;
    bool varied;
    bool churn;  // the first sixteen said goodbye to, then as many new ones
  };
  const Case cases[] = {
      {"at the limit", 16, 16, false, false},
      {"one past it", 17, 17, false, false},
      {"ten times past it in one packet", 160, 160, false, false},
      {"96 neighbours, ten each", 960, 10, false, false},
      {"the host's name in any case", 160, 1, true, false},
      {"sixteen said goodbye to, sixteen new", 16, 16, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<core::ManualClock>();
    auto mdns = make_offline_mdns_responder(clock, [](std::span<const std::uint8_t>, const udp::endpoint&) {});
    mdns->responder().want_instances([peer](std::string_view label) { return label == peer; });
    std::vector<std::pair<asio::ip::address, std::uint32_t>> resolved;
    ASSERT_TRUE(mdns->responder().browse(type, [&resolved](MdnsBrowseEvent event) {
      if (event.kind == MdnsBrowseEvent::Kind::resolved) resolved = event.addresses;
    }));
    DnsMessage instance;
    instance.response = true;
    instance.records.push_back({type, kDnsTypePtr, kDnsClassIn, 4500, full, 0, {}});
    instance.records.push_back({full, kDnsTypeSrv, kDnsClassIn, 120, host, 4000, {}});
    mdns->take(write_dns_message(instance), kNeighbour);
    addresses(*mdns, 0, c.count, c.per_packet, c.varied, 120);
    if (c.churn) {
      addresses(*mdns, 0, 16, 16, false, 0);
      addresses(*mdns, 1000, 16, 16, false, 120);
    }
    EXPECT_EQ(resolved.size(), 16u);
    if (c.churn)
      for (const auto& [address, index] : resolved) EXPECT_EQ(address.to_v4().to_bytes()[2], 4) << address;
  }
}

// One host on the link naming host after host for a peer we want (the
// SRV target of its instance changing, each host with its sixteen
// addresses at the longest TTL), ten times as many as the table of hosts
// holds: the hosts no instance names any more must not keep another peer's
// host out.
TEST(MdnsFlood, OnePeerNamingManyHostsKeepsNoOtherPeerOut) {
  const std::string type(kLanServiceType);
  const std::string noisy(32, 'b');
  const std::string other(32, 'c');
  auto clock = std::make_shared<core::ManualClock>();
  auto mdns = make_offline_mdns_responder(clock, [](std::span<const std::uint8_t>, const udp::endpoint&) {});
  mdns->responder().want_instances([&](std::string_view label) { return label == noisy || label == other; });
  std::set<std::string> resolved;
  ASSERT_TRUE(mdns->responder().browse(type, [&resolved](MdnsBrowseEvent event) {
    if (event.kind == MdnsBrowseEvent::Kind::resolved) resolved.insert(event.full_name);
  }));
  const auto announce = [&](const std::string& label, const std::string& host, std::uint8_t third, int n) {
    DnsMessage m;
    m.response = true;
    const std::string full = label + "." + type;
    m.records.push_back({type, kDnsTypePtr, kDnsClassIn, 0xffffffff, full, 0, {}});
    m.records.push_back({full, kDnsTypeSrv, kDnsClassIn, 0xffffffff, host, 4000, {}});
    for (int i = 0; i < 16; ++i)
      m.records.push_back({host, kDnsTypeA, kDnsClassIn, 0xffffffff, {}, 0,
                           {10, 78, third, static_cast<std::uint8_t>(i + 1)}});
    mdns->take(write_dns_message(m), udp::endpoint(asio::ip::make_address_v4("10.77.0." + std::to_string(40 + n % 96)),
                                                   5353));
  };
  for (int i = 0; i < 10'240; ++i) announce(noisy, "n" + std::to_string(i) + ".local.", 1, i);
  announce(other, other + ".local.", 2, 0);
  EXPECT_TRUE(resolved.contains(other + "." + type)) << "the other peer is found";
}

// Without a choice of instances every host is remembered, up to 1,024: ten
// times as many hosts announced and said goodbye to, in turn, leave room for
// the next host a lookup asks for.
TEST(MdnsFlood, HostsSaidGoodbyeToLeaveTheirPlace) {
  auto clock = std::make_shared<core::ManualClock>();
  auto mdns = make_offline_mdns_responder(clock, [](std::span<const std::uint8_t>, const udp::endpoint&) {});
  const auto address = [&](const std::string& host, std::uint32_t ttl) {
    DnsMessage m;
    m.response = true;
    m.records.push_back({host, kDnsTypeA, kDnsClassIn, ttl, {}, 0, {10, 78, 0, 1}});
    mdns->take(write_dns_message(m), kNeighbour);
  };
  for (int i = 0; i < 10'240; ++i) {
    address("g" + std::to_string(i) + ".local.", 0xffffffff);
    address("g" + std::to_string(i) + ".local.", 0);
  }
  int found = 0;
  ASSERT_TRUE(mdns->responder().resolve_host("wanted.local.", std::chrono::milliseconds(400), [&found](MdnsHostEvent e) {
    if (e.kind == MdnsHostEvent::Kind::addresses_found) ++found;
  }));
  mdns->run_ready();
  address("wanted.local.", 120);
  EXPECT_EQ(found, 1);
}

} // namespace
} // namespace vorn::peerweave
