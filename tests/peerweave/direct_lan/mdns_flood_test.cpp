// The mDNS responder against what any host on the link (or a unicast sender
// from anywhere) can send it, driven without a socket inside the namespace
// of in_netns.sh, whose v0 holds 10.77.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <vorn/core/clock.h>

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

} // namespace
} // namespace vorn::peerweave
