// The LAN layer's small rules: address class and listing, frames and budget,
// registration indexing, discovery handling.

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <set>

#include "lan_fakes.h"
#include "peerweave/direct_lan/lan_service.h"
#include "peerweave/direct_lan/mdns_packet.h"

namespace vorn::peerweave {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using testing::FakeResponder;
using testing::RecordingChannel;
using testing::ResponderLog;

// Exercises the LAN layer by calling its functions directly, with a fake responder and a recording
// channel in place of real mDNS and event traffic. The address, frame, permit, packet and
// registration tests build their own inputs and check return values. The discovery tests share a
// fixture that configures a policy admitting one peer, builds a LanService on one made-up
// interface and then registers the peer's tag. They feed browse events into that service and read
// the outcome from its map of discovered endpoints or from the messages on the channel.
constexpr std::string_view kAccountA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kAccountB = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
// In the discovery tests this is the peer's tag, the one browse events carry, while kTagA is the
// localTag we are registered under. Both have the 32 lower-case characters that parse_lan_tag
// accepts.
const std::string kTagB(32, 'b');
const std::string kTagA(32, 'a');

TEST(LanAddressTest, ClassTable) {
  for (const char* pass : {"192.168.1.10", "10.1.2.3", "172.31.0.1", "169.254.7.7", "fd12::1", "fe80::1",
                           "::ffff:192.168.0.5"})
    EXPECT_TRUE(is_lan_address(make_address(pass))) << pass;
  for (const char* fail : {"172.32.0.1", "100.64.0.1", "127.0.0.1", "8.8.8.8", "::ffff:8.8.8.8", "::1",
                           "2001:db8::1", "0.0.0.0", "::"})
    EXPECT_FALSE(is_lan_address(make_address(fail))) << fail;
}

TEST(LanAddressTest, ListingCapsDeduplicatesAndScopes) {
  // Twenty distinct addresses on one interface, so it is the cap of 16 that shortens the list and
  // not the removal of duplicates.
  LanInterface many{1, "a", 0, {}, {}, {}};
  for (int i = 1; i <= 20; ++i) many.ipv4.push_back({make_address_v4("10.0.0." + std::to_string(i)), 24});
  EXPECT_EQ(list_lan_addresses({many}).size(), 16u);

  LanInterface first{2, "a", 0, {{make_address_v4("10.0.0.1"), 24}}, {{make_address_v6("fe80::1"), 64}}, {}};
  LanInterface second{3, "b", 0, {{make_address_v4("10.0.0.1"), 24}}, {{make_address_v6("fe80::1"), 64}}, {}};
  const auto listed = list_lan_addresses({first, second});
  ASSERT_EQ(listed.size(), 3u);  // the IPv4 address once, the link-local one per scope
  EXPECT_EQ(listed[1].address().to_v6().scope_id(), 2u);  // no stored scope: the interface index
  EXPECT_EQ(listed[2].address().to_v6().scope_id(), 3u);

  // A stored scope wins over the interface index: fe80::1 on interface 3 now has scope 2, the same
  // as on the first interface, so it becomes a duplicate. One IPv4 and one link-local address
  // remain.
  LanInterface same_scope = second;
  same_scope.ipv6_scopes = {2};
  EXPECT_EQ(list_lan_addresses({first, same_scope}).size(), 2u);
}

TEST(LanAddressTest, SubnetsPrefixesAndScopes) {
  LanInterface iface{4, "a", 0, {{make_address_v4("192.168.1.1"), 24}, {make_address_v4("10.0.0.1"), 0}},
                     {{make_address_v6("fe80::1"), 64}}, {9}};
  EXPECT_TRUE(address_in_interfaces({iface}, make_address("192.168.1.200"), 0));
  EXPECT_TRUE(address_in_interfaces({iface}, make_address("::ffff:192.168.1.7"), 0));
  EXPECT_FALSE(address_in_interfaces({iface}, make_address("192.168.2.1"), 0));
  EXPECT_FALSE(address_in_interfaces({iface}, make_address("10.0.0.5"), 0));  // prefix 0 never matches
  EXPECT_TRUE(address_in_interfaces({iface}, make_address("fe80::5"), 4));    // the interface's index
  EXPECT_TRUE(address_in_interfaces({iface}, make_address("fe80::5"), 9));    // the network's own scope
  // fe80::5 does fall in fe80::/64, but scope 7 is neither the index nor the stored scope. The
  // same link-local address on another link is another host, so the prefix alone must not decide.
  EXPECT_FALSE(address_in_interfaces({iface}, make_address("fe80::5"), 7));
}

TEST(LanFrameTest, EncodeParseAndRefuse) {
  const auto tag = *parse_lan_tag(kTagA);
  const std::vector<std::uint8_t> payload(kLanMaxPayload, 7);
  const auto frame = encode_lan_frame(tag, payload);
  // The length field patched below ends at byte 23, so the header takes 24 bytes and leaves 16,408
  // for the payload. That is why 16,409 is used as the length just past the limit.
  ASSERT_EQ(frame.size(), 16'432u);
  const auto header = parse_lan_header(std::span(frame).first(kLanHeaderBytes));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->length, kLanMaxPayload);
  EXPECT_EQ(header->tag, tag);

  // Overwrites the big-endian length at bytes 20 to 23 and parses the header alone; 16,409 is
  // 0x4019 and becomes 0, 0, 0x40, 0x19. The parser never sees the payload, so a length of 1 is
  // accepted although far more bytes follow in the frame.
  auto with_length = [&](std::uint32_t length) {
    auto bytes = frame;
    for (int i = 0; i < 4; ++i) bytes[20 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return parse_lan_header(std::span(bytes).first(kLanHeaderBytes));
  };
  EXPECT_FALSE(with_length(0));
  EXPECT_FALSE(with_length(16'409));
  EXPECT_TRUE(with_length(1));
  auto other_magic = frame;
  // Changes one byte of the magic and leaves tag and length valid, so the refusal can come from
  // nothing else.
  other_magic[3] = '2';
  EXPECT_FALSE(parse_lan_header(std::span(other_magic).first(kLanHeaderBytes)));

  // Refusing upper case leaves a tag with a single spelling, so two texts that differ are two
  // different tags.
  EXPECT_FALSE(parse_lan_tag(std::string(32, 'A')));
  EXPECT_FALSE(parse_lan_tag(std::string(31, 'a')));
  EXPECT_FALSE(parse_lan_tag(std::string(33, 'a')));
  // Payload bytes are written as unsigned decimal numbers in a JSON array: 255 stays 255 and a
  // zero byte does not end the list.
  EXPECT_EQ(packet_lan_event(tag, std::vector<std::uint8_t>{0, 255}),
            R"({"type":"packet","tag":")" + kTagA + R"(","bytes":[0,255]})");
}

TEST(LanFrameTest, BudgetWindow) {
  const auto start = std::chrono::steady_clock::now();
  LanInboundBudget budget(start);
  // Sixteen full payloads fit in the window that opens at the constructor's time. After them not
  // even one byte is admitted at 999 ms.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(budget.admit(kLanMaxPayload, start));
  EXPECT_FALSE(budget.admit(1, start + std::chrono::milliseconds(999)));
  // Exactly one second after the start is already a new window with the whole budget, and the
  // refused byte at 999 ms has not pushed that moment back.
  EXPECT_TRUE(budget.admit(kLanMaxPayload, start + std::chrono::seconds(1)));
}


// Invariant: whatever number of addresses on whatever prefixes hold permits,
// an address that holds none gets one, and a network holds at most 24 (its
// addresses' first permits counted too), 96 in all. Tried at the limits, ten
// and more times past them, and with the holders taking back at once what
// was taken from them.
TEST(LanPermitsTest, AnAddressHoldingNoneAlwaysGetsOne) {
  // Declared before `held`, so the permits in the list are destroyed, and thereby given back,
  // while the object that counts them still exists.
  LanConnectionPermits permits;
  std::list<LanConnectionPermits::Permit> held;  // a list: permits move but are not assigned
  // A revoked permit's connection ends, and the permit with it, unless
  // `closing` is off (connections slow to end).
  bool closing = true;
  // Returns how many tries got a permit, which can be more than the address still holds: with
  // `closing` on, revoked permits are dropped after each try, and they may belong to this address
  // or to another.
  const auto take = [&](const std::string& address, int tries) {
    int got = 0;
    for (int i = 0; i < tries; ++i) {
      if (auto permit = permits.try_acquire(make_address(address))) {
        held.push_back(std::move(*permit));
        ++got;
      }
      if (closing) std::erase_if(held, [](const auto& p) { return p.revoked(); });
    }
    return got;
  };
  const auto revoked = [&] {
    return static_cast<int>(std::count_if(held.begin(), held.end(), [](const auto& p) { return p.revoked(); }));
  };
  // Per address 12; IPv6 per /64, scope aside; an IPv4-mapped address as its IPv4 one.
  EXPECT_EQ(take("10.77.0.30", 14), 12);
  EXPECT_EQ(take("::ffff:10.77.0.30", 2), 0);
  EXPECT_EQ(take("fe80::1%1", 14), 12);
  EXPECT_EQ(take("fe80::1%2", 2), 0);
  held.clear();

  // A crowd that takes all it can get, and the address that then asks for its first permit.
  struct Case {
    const char* name;
    std::vector<std::string> holders;
    std::string friend_address;
  };
  std::vector<std::string> one_network_100, one_network_1000, slash16_30, slash16_300, v6_1000;
  for (int i = 0; i < 100; ++i) one_network_100.push_back("10.77.0." + std::to_string(40 + i));
  for (int i = 0; i < 1000; ++i) one_network_1000.push_back("10.77.0." + std::to_string(i % 250 + 2));
  for (int i = 0; i < 30; ++i) slash16_30.push_back("10.77." + std::to_string(1 + i % 4) + "." + std::to_string(5 + i));
  for (int i = 0; i < 300; ++i) {
    slash16_300.push_back("10.77." + std::to_string(1 + i % 40) + "." + std::to_string(5 + i % 200));
  }
  // The decimal counter is read as hexadecimal digits, so fd00::10 ends in 16. The addresses are
  // still distinct, all in one /64, and none is fd00::ffff.
  for (int i = 0; i < 1000; ++i) v6_1000.push_back("fd00::" + std::to_string(i + 1));
  const Case cases[] = {
      {"100 addresses of the friend's /24", one_network_100, "10.77.0.1"},
      {"1,000 tries from 249 addresses of the friend's /24", one_network_1000, "10.77.0.1"},
      {"30 addresses over four /24s, the friend in one of them", slash16_30, "10.77.2.200"},
      {"30 addresses over four /24s, the friend in a fifth", slash16_30, "10.77.9.1"},
      {"300 addresses over forty /24s, the friend in a forty-first", slash16_300, "10.77.99.1"},
      {"1,000 addresses of the friend's /64", v6_1000, "fd00::ffff"},
  };
  for (const auto& c : cases) {
    held.clear();
    // Fourteen tries are two more than one address may hold. The result is ignored because it
    // depends on how many permits earlier holders have; the limits are checked afterwards.
    for (const auto& address : c.holders) (void)take(address, 14);
    EXPECT_LE(permits.held(), 96u) << c.name;
    EXPECT_LE(permits.held_in_network_of(make_address(c.holders.front())), 24u) << c.name;
    // The friend gets one.
    auto friends = permits.try_acquire(make_address(c.friend_address));
    ASSERT_TRUE(friends) << c.name;
    // Room for the friend may have been made by revoking a holder's permit, so that one is closed
    // here as its connection would be.
    std::erase_if(held, [](const auto& p) { return p.revoked(); });
    EXPECT_EQ(permits.held_by(make_address(c.friend_address)), 1u) << c.name;
    EXPECT_LE(permits.held(), 96u) << c.name;
    const auto in_network = permits.held_in_network_of(make_address(c.friend_address));
    EXPECT_LE(in_network, 24u) << c.name;
    // The holders take back at once what they lost, each from the next: the
    // friend's permit, the newest, is the last of its network to go, and
    // none takes it while holding more than it.
    std::size_t churned = 0;
    for (std::size_t round = 0; round < 3 && !friends->revoked(); ++round) {
      for (const auto& address : c.holders) {
        if (friends->revoked()) break;
        // An address asks only when it has nothing left, which entitles it to a first permit. In a
        // full network such a request has to take one from somebody else.
        if (permits.held_by(make_address(address)) == 0 && take(address, 1) == 1) ++churned;
      }
    }
    if (friends->revoked()) {
      // If the friend lost its permit, the rest of its network must have gone first. With 24
      // permits in the network, at least 23 must have been taken back by then.
      EXPECT_GE(churned + 1, in_network) << c.name;
    }
    friends.reset();
  }
  // Revoked permits still open are bounded: past 96 of them nothing more is
  // revoked, and permits given back are free again.
  held.clear();
  EXPECT_EQ(permits.held(), 0u);
  closing = false;
  // Dividing by 4 gives 24 addresses, each in its own /24 and holding four permits. That is the
  // total of 96 with no network or address near its own limit.
  for (int i = 0; i < 96; ++i) (void)take("10.78." + std::to_string(i / 4) + ".1", 1);
  // 400 further addresses, each alone in its /24 and holding nothing. The first 96 each cause one
  // revocation; since those connections stay open, the other 304 get nothing and the counts stop
  // at 96 revoked and 96 held.
  for (int i = 0; i < 400; ++i) (void)take("10." + std::to_string(79 + i / 250) + "." + std::to_string(i % 250) + ".1", 1);
  EXPECT_EQ(revoked(), 96);
  EXPECT_EQ(permits.held(), 96u);
  held.clear();
  // With the revoked permits destroyed as well, one address can again reach its full twelve.
  EXPECT_EQ(take("10.77.0.30", 14), 12);
}

TEST(MdnsPacketTest, RoundTripCompressionAndLoops) {
  DnsMessage message;
  message.response = true;
  const std::string full = kTagA + "._vorn-pwv._tcp.local.";
  message.records.push_back({"_vorn-pwv._tcp.local.", kDnsTypePtr, kDnsClassIn, 120, full, 0, {}});
  message.records.push_back({full, kDnsTypeSrv, kDnsClassIn, 120, kTagA + ".local.", 4555, {}});
  // An address record carries its four bytes in the data field and leaves target and port unused,
  // whereas the PTR and SRV records above fill the target.
  message.records.push_back({kTagA + ".local.", kDnsTypeA, kDnsClassIn, 120, "", 0, {10, 77, 0, 1}});
  const auto parsed = parse_dns_message(write_dns_message(message));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->records.size(), 3u);
  EXPECT_EQ(parsed->records[0].target, full);
  EXPECT_EQ(parsed->records[1].port, 4555);
  EXPECT_EQ(parsed->records[2].data, (std::vector<std::uint8_t>{10, 77, 0, 1}));

  // One question whose name is a pointer: backwards is read, itself or forwards is refused.
  auto question = [](std::vector<std::uint8_t> name) {
    // Twelve header bytes with a question count of 1 in bytes 4 and 5, so the name starts at
    // offset 12. That is why a pointer to 12 placed there refers to itself.
    std::vector<std::uint8_t> packet{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    packet.insert(packet.end(), name.begin(), name.end());
    // Type 12 (PTR) and class 1 (IN) complete the question, so a refusal is due to the name.
    packet.insert(packet.end(), {0, 12, 0, 1});
    return parse_dns_message(packet);
  };
  EXPECT_TRUE(question({3, 'a', 'b', 'c', 0}));
  EXPECT_FALSE(question({0xc0, 12}));  // points at itself
  EXPECT_FALSE(question({0xc0, 40}));  // forwards
  // The label claims three bytes and has two, so the first type byte is read as its third. The
  // next byte, 12, then looks like a label length with just two bytes left behind it.
  EXPECT_FALSE(question({3, 'a', 'b'}));  // truncated
  std::vector<std::uint8_t> long_name;
  // Each label has the largest length allowed, 63, so none is wrong on its own. Five of them with
  // their length bytes and the final zero make 321 bytes.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);
  EXPECT_FALSE(question(long_name));  // over 255 bytes
}

// Any number of known answers, at any limit: every packet within it and
// readable, TC on each but the last, the question in the first only, every
// known answer once and in order.
TEST(MdnsPacketTest, KnownAnswersSpreadOverPacketsWithinTheLimit) {
  const std::string type = "_vorn-pwv._tcp.local.";
  for (const std::size_t limit : {std::size_t{512}, std::size_t{1452}, kMaxMdnsMessage}) {
    // Zero known answers must still give one packet, the one with the question. The large counts
    // force a split even at the largest limit.
    for (const int known : {0, 1, 16, 300, 1000, 10'000}) {
      SCOPED_TRACE(std::to_string(limit) + " bytes, " + std::to_string(known) + " known");
      DnsMessage query;
      query.id = 7;
      query.questions.push_back({type, kDnsTypePtr, kDnsClassIn});
      for (int i = 0; i < known; ++i)
        query.records.push_back({type, kDnsTypePtr, kDnsClassIn, 120, std::to_string(i) + "." + type, 0, {}});
      const auto packets = split_dns_query(query, limit);
      ASSERT_FALSE(packets.empty());
      std::vector<std::string> listed;
      for (std::size_t i = 0; i < packets.size(); ++i) {
        // Sizes are measured on the encoded bytes, and the checks below use the message parsed
        // back from them, so they cover what a receiver would see.
        const auto bytes = write_dns_message(packets[i]);
        EXPECT_LE(bytes.size(), limit) << i;
        const auto parsed = parse_dns_message(bytes);
        ASSERT_TRUE(parsed) << i;
        EXPECT_EQ(parsed->id, 7);
        EXPECT_EQ(parsed->truncated, i + 1 < packets.size()) << i;
        EXPECT_EQ(parsed->questions.size(), i == 0 ? 1u : 0u) << i;
        for (const auto& r : parsed->records) listed.push_back(r.target);
      }
      // The targets gathered over all packets must number exactly `known` before they are compared
      // by index; a lost or repeated answer shows up here first.
      ASSERT_EQ(listed.size(), static_cast<std::size_t>(known));
      for (int i = 0; i < known; ++i) EXPECT_EQ(listed[static_cast<std::size_t>(i)], std::to_string(i) + "." + type);
    }
  }
}

// Responses of any number of instances: every packet within the limit, every
// answer sent once; an instance shares a packet with its additional records
// while it fits in one.
TEST(MdnsPacketTest, ResponsesPackWholeInstancesWithinTheLimit) {
  const std::string type = "_vorn-pwv._tcp.local.";
  for (const int instances : {1, 40, 96, 1000}) {
    SCOPED_TRACE(instances);
    // Each part is the complete response for one instance: its PTR as the answer, with SRV and A
    // as additional records.
    std::vector<DnsMessage> parts(static_cast<std::size_t>(instances));
    for (int i = 0; i < instances; ++i) {
      const std::string full = std::to_string(i) + "." + type;
      auto& part = parts[static_cast<std::size_t>(i)];
      part.response = true;
      part.records.push_back({type, kDnsTypePtr, kDnsClassIn, 120, full, 0, {}});
      part.additional.push_back({full, kDnsTypeSrv, kDnsClassIn, 120, "h.local.", 4555, {}});
      part.additional.push_back({"h.local.", kDnsTypeA, kDnsClassIn, 120, "", 0, {10, 0, 0, 1}});
    }
    const auto packets = pack_dns_responses(parts, 1452);
    std::size_t answers = 0;
    for (const auto& packet : packets) {
      EXPECT_LE(write_dns_message(packet).size(), 1452u);
      EXPECT_TRUE(packet.response);
      answers += packet.records.size();
      // Each instance has one answer and two additional records, so this ratio breaks as soon as
      // an instance is split between packets or loses a record.
      EXPECT_EQ(packet.additional.size(), 2 * packet.records.size());
    }
    EXPECT_EQ(answers, static_cast<std::size_t>(instances));
  }
}

// Callbacks that do nothing, so the layer can call any of them during a test without further
// setup.
DirectLayerHooks quiet_hooks() {
  return {[](const std::optional<std::string>&, const std::map<DevicePair, PublicKey>&) {}, [] {}, [] {}, [] {}};
}

DirectConfigureRequest lan_policy(std::string_view account, std::string device,
                                  std::vector<LanDevice> peers) {
  return {"main", std::string(account), std::move(device), Mode::local, {}, std::move(peers)};
}

TEST(LanRegistrationTest, WholeListRefused) {
  DirectPolicy policy;
  policy.account = std::string(kAccountA);
  policy.local_device_id = "device-a";
  policy.lan_peers = {{std::string(kAccountB), "device-b"}, {std::string(kAccountB), "device-c"}};
  const std::string c(32, 'c'), d(32, 'd');
  // Builds a registration for account B, by default for device-b, so the lists below spell out
  // just the values that matter.
  auto reg = [](std::string tag, std::string local, std::string device = "device-b") {
    return Registration{std::move(tag), std::move(local), std::string(kAccountB), std::move(device)};
  };
  EXPECT_TRUE(index_registrations(policy, {reg(kTagB, kTagA), reg(c, d, "device-c")}));
  // Each list breaks one rule. Where it also has a good entry, that entry must not be accepted on
  // its own: the whole list fails, with the same error for each kind of fault.
  const std::vector<std::vector<Registration>> refused = {
      {reg(kTagB, kTagA), reg(c, kTagA, "device-c")},  // shared localTag
      {reg(kTagB, kTagA), reg(kTagB, d, "device-c")},  // shared tag
      {reg(kTagB, kTagA), reg(c, kTagB, "device-c")},  // a localTag that is another's tag
      {reg(kTagB, kTagA, "device-z")},                 // peer not admitted
      {reg(std::string(32, 'B'), kTagA)},              // upper case
  };
  for (const auto& list : refused) {
    auto indexed = index_registrations(policy, list);
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error(), kLanUnavailable);
  }
}

// We are device-a of account A, and device-b of account B is the one admitted peer. The context
// holds a layer pointer and two nulls, so tests here must keep to paths that do not use the other
// two.
class LanDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the service is built, because the service is given layer.epoch() and has to get
    // the epoch that belongs to this policy.
    ASSERT_TRUE(layer.configure(lan_policy(kAccountA, "device-a", {{std::string(kAccountB), "device-b"}})));
    LanInterface iface{3, "v0", 0, {{make_address_v4("192.168.1.1"), 24}}, {{make_address_v6("fe80::1"), 64}}, {}};
    // The responder moves into the service, but it shares `log` with the fixture, so tests can
    // still see what was registered.
    service = std::make_shared<LanService>(LanContext{&layer, nullptr, nullptr}, std::string(kAccountA),
                                           std::make_unique<FakeResponder>(log), std::vector{iface}, layer.epoch(),
                                           4000, channel);
    apply({Registration{kTagB, kTagA, std::string(kAccountB), "device-b"}}, channel);
  }
  // The slot lasts for one call, while registrations and discoveries stay in `service`. Tests call
  // it again with the same or another channel to see what is repeated. A failed assertion leaves
  // this helper but does not stop the calling test.
  void apply(std::vector<Registration> list, std::shared_ptr<EventChannel> events) {
    LanServiceSlot slot(LanContext{&layer, nullptr, nullptr});
    ASSERT_TRUE(slot.update(service, kAccountA, list, std::move(events)));
  }
  // An event for the registered peer, on port 5000, with the host name derived from its tag unless
  // another is given. Each pair is an address and its scope, 0 meaning none.
  MdnsBrowseEvent resolved(std::vector<std::pair<boost::asio::ip::address, std::uint32_t>> addresses,
                           std::string host = "") {
    MdnsBrowseEvent e;
    e.kind = MdnsBrowseEvent::Kind::resolved;
    e.full_name = kTagB + "._vorn-pwv._tcp.local.";
    e.host_name = host.empty() ? kTagB + ".local." : host;
    e.port = 5000;
    e.addresses = std::move(addresses);
    return e;
  }
  // Copies the endpoints under the service's mutex. A peer with no entry gives an empty list, so
  // callers need not tell it from an entry without addresses.
  std::vector<LanEndpoint> discovered() {
    std::lock_guard lock(service->mutex);
    const auto it = service->shared.discovered.find(*parse_lan_tag(kTagB));
    return it == service->shared.discovered.end() ? std::vector<LanEndpoint>{} : it->second;
  }

  // Declared before `service`, whose context points at it, so on teardown the fixture releases its
  // hold on the service first.
  DirectLayerState layer{quiet_hooks()};
  std::shared_ptr<ResponderLog> log = std::make_shared<ResponderLog>();
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>(1);
  std::shared_ptr<LanService> service;
};

TEST_F(LanDiscoveryTest, NamesAndHosts) {
  const auto one = std::vector<std::pair<boost::asio::ip::address, std::uint32_t>>{{make_address("192.168.1.20"), 0}};
  auto short_name = resolved(one);
  short_name.full_name = "_vorn-pwv._tcp.local.";
  auto no_dot = resolved(one);
  // The name still ends in the service type's text but has no dot before it, so comparing the
  // ending alone would wrongly accept it.
  no_dot.full_name = kTagB + "_vorn-pwv._tcp.local.";
  handle_lan_browse_event(*service, short_name);
  handle_lan_browse_event(*service, no_dot);
  handle_lan_browse_event(*service, resolved(one, "other.local."));
  // Checked before the good event below, so that the one entry found later can only come from that
  // event.
  EXPECT_TRUE(discovered().empty());
  std::string upper = kTagB + ".LOCAL.";
  // Raises the tag's letters too, not just LOCAL: DNS names are compared without regard to case,
  // although a registration with an upper-case tag is refused.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  handle_lan_browse_event(*service, resolved(one, upper));
  EXPECT_EQ(discovered().size(), 1u);
  // What we register is our own localTag, never the peer's tag that we browse for.
  EXPECT_EQ(log->registered, std::vector<std::string>{kTagA + "._vorn-pwv._tcp.local."});
}

TEST_F(LanDiscoveryTest, AddressesKeptSortedAndFiltered) {
  std::vector<std::pair<boost::asio::ip::address, std::uint32_t>> six;
  // Given out of order on purpose. Sorted they are 2, 3, 5, 7, 8 and 9, and the first four are
  // kept, so the last one kept is 192.168.1.7.
  for (int i : {9, 3, 7, 5, 2, 8}) six.push_back({make_address("192.168.1." + std::to_string(i)), 0});
  six.push_back({make_address("fe80::9"), 0});  // link-local without scope: dropped
  six.push_back({make_address("8.8.8.8"), 0});
  handle_lan_browse_event(*service, resolved(six));
  const auto kept = discovered();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].address().to_string(), "192.168.1.2");
  EXPECT_EQ(kept[3].address().to_string(), "192.168.1.7");
  EXPECT_EQ(kept[0].port(), 5000);
}

// However many addresses a resolution brings (the responder's 16 a host, or
// a peer's many names and addresses reported over and over), a peer keeps
// the four smallest distinct ones inside our networks: at the limit, past
// it, at 96 and ten times that, with every address repeated and with most
// outside our networks.
TEST_F(LanDiscoveryTest, AtMostFourAddressesWhateverTheirNumber) {
  struct Case {
    const char* what;
    int count;
    int distinct;  // addresses 192.168.1.<250 - i % distinct>
    bool outside;  // every other one 10.99.0.x, outside our networks
  };
  const Case cases[] = {
      {"at the limit", 4, 4, false},     {"one past it", 5, 5, false},        {"the responder's sixteen", 16, 16, false},
      {"96", 96, 96, false},             {"960, repeated", 960, 96, false},   {"96, every one repeated", 96, 1, false},
      {"960, half outside", 960, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<boost::asio::ip::address, std::uint32_t>> addresses;
    std::set<std::string> inside;
    for (int i = 0; i < c.count; ++i) {
      if (c.outside && i % 2 == 1) {
        addresses.push_back({make_address("10.99.0." + std::to_string(i % 250 + 1)), 0});
        continue;
      }
      // Counts down so that the smallest addresses arrive last and keeping the first four would
      // fail. With 96 distinct values they run from 250 to 155, and 155 to 158 must remain.
      const int last = 250 - i % c.distinct;
      // The number beside the address varies, so one IPv4 address arrives with up to five
      // different ones and must still count once.
      addresses.push_back({make_address("192.168.1." + std::to_string(last)), static_cast<std::uint32_t>(i % 5)});
      inside.insert(std::to_string(last));
    }
    // Reported ten times over, as a chatty peer would.
    for (int round = 0; round < 10; ++round) handle_lan_browse_event(*service, resolved(addresses));
    std::vector<int> smallest;
    for (const auto& last : inside) smallest.push_back(std::stoi(last));
    // The set orders its entries as text, where "250" comes before "52", so they are turned into
    // numbers before the four smallest are taken.
    std::sort(smallest.begin(), smallest.end());
    smallest.resize(std::min<std::size_t>(smallest.size(), 4));
    // The cases share one service, so this also shows that a resolution replaces the endpoints of
    // the one before: the case with a single distinct address leaves exactly one.
    const auto kept = discovered();
    ASSERT_EQ(kept.size(), smallest.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
      EXPECT_EQ(kept[i].address().to_string(), "192.168.1." + std::to_string(smallest[i]));
  }
  EXPECT_EQ(channel->messages().size(), 1u) << "found once";
}

TEST_F(LanDiscoveryTest, FoundOncePerDiscoveryAndOnNewChannel) {
  const auto one = std::vector<std::pair<boost::asio::ip::address, std::uint32_t>>{{make_address("192.168.1.20"), 0}};
  handle_lan_browse_event(*service, resolved(one));
  handle_lan_browse_event(*service, resolved(one));
  EXPECT_EQ(channel->messages().size(), 1u);
  MdnsBrowseEvent removed = resolved({});
  removed.kind = MdnsBrowseEvent::Kind::removed;
  handle_lan_browse_event(*service, removed);
  // After a removal the same peer counts as newly discovered and is reported again, unlike the
  // repeated resolution above.
  handle_lan_browse_event(*service, resolved(one));
  EXPECT_EQ(channel->messages(), std::vector<std::string>(2, R"({"type":"found","tag":")" + kTagB + R"("})"));

  const std::vector<Registration> same{Registration{kTagB, kTagA, std::string(kAccountB), "device-b"}};
  apply(same, channel);
  EXPECT_EQ(channel->messages().size(), 2u);
  auto fresh = std::make_shared<RecordingChannel>(2);
  // The new channel has not heard of the peer, so the existing discovery is reported on it once,
  // without another browse event. The same list on the old channel sent nothing.
  apply(same, fresh);
  EXPECT_EQ(fresh->messages().size(), 1u);
  EXPECT_EQ(discovered().size(), 1u);
  // A changed registration forgets the discovery silently.
  apply({Registration{kTagB, std::string(32, 'c'), std::string(kAccountB), "device-b"}}, fresh);
  EXPECT_TRUE(discovered().empty());
  EXPECT_EQ(fresh->messages().size(), 1u);
}

TEST_F(LanDiscoveryTest, AnnounceFoundFollowsThePolicy) {
  const auto one = std::vector<std::pair<boost::asio::ip::address, std::uint32_t>>{{make_address("192.168.1.20"), 0}};
  handle_lan_browse_event(*service, resolved(one));
  // An explicit request reports the peer again on the same channel, although a repeated browse
  // event would not.
  ASSERT_TRUE(announce_lan_found(kAccountA, *service));
  EXPECT_EQ(channel->messages().size(), 2u);
  // The policy no longer admits the peer (the epoch stays: same account and device).
  ASSERT_TRUE(layer.configure(lan_policy(kAccountA, "device-a", {})));
  // Still succeeds, but sends nothing: a peer the policy no longer admits is left out and is not
  // treated as an error.
  ASSERT_TRUE(announce_lan_found(kAccountA, *service));
  EXPECT_EQ(channel->messages().size(), 2u);
  // The service belongs to account A, so asking on behalf of another account is an error and not
  // an empty success.
  auto other = announce_lan_found(kAccountB, *service);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kDirectUnavailable);
}

TEST_F(LanDiscoveryTest, ResolvePeerPicksTheLowestInsideAddress) {
  MdnsHostEvent found{MdnsHostEvent::Kind::addresses_found, "HOST.local.",
                      {{make_address("192.168.1.20"), 0}, {make_address("192.168.1.7"), 0}, {make_address("fe80::5"), 3}}};
  auto step = lan_peer_step("host.local.", 4000, *service, found);
  ASSERT_TRUE(step.finished && step.address);
  EXPECT_EQ(step.address->address().to_string(), "192.168.1.7");
  EXPECT_EQ(step.address->port(), 4000);
  EXPECT_FALSE(lan_peer_step("host.local.", 0, *service, found).finished);       // port 0 never resolves
  EXPECT_FALSE(lan_peer_step("other.local.", 4000, *service, found).finished);  // another host
  MdnsHostEvent unscoped{MdnsHostEvent::Kind::addresses_found, "host.local.", {{make_address("fe80::5"), 0}}};
  EXPECT_FALSE(lan_peer_step("host.local.", 4000, *service, unscoped).address);
  // 3 is the index of the fixture's interface, which makes the same link-local address usable and
  // has to appear as the scope of the result.
  unscoped.addresses[0].second = 3;
  const auto scoped = lan_peer_step("host.local.", 4000, *service, unscoped);
  ASSERT_TRUE(scoped.address);
  EXPECT_EQ(scoped.address->address().to_v6().scope_id(), 3u);
  // A timeout ends the search although its host name is empty, so it must be recognised without
  // comparing names.
  EXPECT_TRUE(lan_peer_step("host.local.", 4000, *service, {MdnsHostEvent::Kind::search_timed_out, "", {}}).finished);
}

} // namespace
} // namespace vorn::peerweave
