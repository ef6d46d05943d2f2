// The TURN transport on a hand-driven clock: credential slots, challenges,
// allocations, permissions, channels, relaying and the rate limits.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peerweave/friend_relay/transport.h"

namespace vorn::peerweave::friend_relay {
namespace {

using namespace std::chrono_literals;
namespace attr = stun::attr;
namespace method = stun::method;
using boost::asio::ip::make_address;
using stun::Class;

struct Lane {
  std::string username;
  std::array<std::uint8_t, 16> key{};
};

struct Reply {
  stun::Message message;
  std::vector<std::uint8_t> bytes;
  Endpoint to;
  std::optional<TimePoint> deadline;
  std::optional<std::uint64_t> wall_expiry_ms;
};

class TransportTest : public ::testing::Test {
 protected:
  const Endpoint advertised_{make_address("127.0.0.1"), 3478};
  TimePoint now_ = TimePoint{} + 1000h;
  std::uint64_t now_ms_ = 1'766'000'000'000;
  RelayTransportState state_ = RelayTransportState::create(advertised_, make_address("127.0.0.1"), now_);
  RelaySessions sessions_;
  const Endpoint a_{make_address("127.0.0.1"), 40001};
  const Endpoint b_{make_address("127.0.0.1"), 40002};
  std::uint8_t next_tid_ = 1;

  void SetUp() override { open_session("s1", 600s); }

  void open_session(const std::string& id, TimePoint::duration life) {
    std::array<RelayDevice, 2> peers{RelayDevice{"a", "d1", std::string(64, '1')}, {"b", "d2", std::string(64, '2')}};
    sessions_.emplace(id, new_relay_session(peers, now_ms_ + static_cast<std::uint64_t>(life / 1ms), now_ + life,
                                            advertised_, now_));
  }

  Lane lane(std::size_t slot, const std::string& session = "s1") {
    const auto& p = sessions_.at(session).slots[slot];
    const auto token = p.token;
    return {token["username"], stun::long_term_key(std::string(token["username"]), "vorn",
                                                  std::string(token["credential"]))};
  }

  stun::TransactionId tid() {
    stun::TransactionId t{};
    t[0] = next_tid_++;
    return t;
  }

  std::string nonce(const Endpoint& from, std::int64_t windows_back = 0) {
    return relay_nonce(state_.nonce_secret, from, now_ms_ / kNonceWindowMs - windows_back);
  }

  std::optional<Reply> deliver(const Endpoint& from, const std::vector<std::uint8_t>& bytes) {
    auto answer = handle_relay_datagram(state_, sessions_, from, bytes, now_, now_ms_);
    if (!answer) return std::nullopt;
    Reply r{{}, std::move(answer->bytes), answer->destination, answer->deadline, answer->wall_expiry_ms};
    if (auto m = stun::decode(r.bytes)) r.message = *m;
    r.message.bytes = r.bytes;
    return r;
  }

  using Extra = std::function<void(stun::Builder&)>;
  std::vector<std::uint8_t> request(std::uint16_t m, const Lane& lane, const Endpoint& from, const Extra& extra = {},
                                    std::optional<stun::TransactionId> id = {}, std::optional<std::string> n = {}) {
    stun::Builder b(m, Class::request, id ? *id : tid());
    b.add(attr::username, lane.username).add(attr::realm, std::string_view("vorn")).add(attr::nonce, n ? *n : nonce(from));
    if (extra) extra(b);
    b.add_integrity(lane.key);
    return b.take();
  }

  static void udp(stun::Builder& b) { b.add(attr::requested_transport, std::vector<std::uint8_t>{17, 0, 0, 0}); }

  std::optional<Reply> allocate(std::size_t slot, const Endpoint& from, const Extra& extra = udp) {
    return deliver(from, request(method::allocate, lane(slot), from, extra));
  }

  static unsigned error_of(const std::optional<Reply>& r) {
    if (!r || r->message.cls != Class::error) return 0;
    const auto* e = r->message.find(attr::error_code);
    return e == nullptr ? 0 : e->value[2] * 100u + e->value[3];
  }

  static Endpoint relayed_of(const Reply& r) {
    return *stun::decode_xor_address(r.message.find(attr::xor_relayed_address)->value, r.message.transaction_id);
  }

  static std::uint32_t lifetime_of(const Reply& r) {
    const auto& v = r.message.find(attr::lifetime)->value;
    return (std::uint32_t{v[0]} << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
  }

  std::optional<Reply> permit(std::size_t slot, const Endpoint& from, const Endpoint& peer,
                              std::optional<std::uint16_t> channel = {}) {
    return deliver(from, request(channel ? method::channel_bind : method::create_permission, lane(slot), from,
                                 [&](stun::Builder& b) {
                                   b.add_xor_address(attr::xor_peer_address, peer);
                                   if (channel) b.add_u32(attr::channel_number, std::uint32_t{*channel} << 16);
                                 }));
  }

  // Allocates the main lane of both sides and permits each toward the other.
  std::pair<Endpoint, Endpoint> pair_up() {
    const auto ra = allocate(0, a_);
    const auto rb = allocate(1, b_);
    EXPECT_TRUE(ra && ra->message.cls == Class::success);
    EXPECT_TRUE(rb && rb->message.cls == Class::success);
    const auto relayed_a = relayed_of(*ra);
    const auto relayed_b = relayed_of(*rb);
    EXPECT_EQ(permit(0, a_, relayed_b)->message.cls, Class::success);
    EXPECT_EQ(permit(1, b_, relayed_a)->message.cls, Class::success);
    return {relayed_a, relayed_b};
  }

  std::vector<std::uint8_t> send_indication(const Endpoint& peer, std::string_view data) {
    stun::Builder b(method::send, Class::indication, tid());
    b.add_xor_address(attr::xor_peer_address, peer).add(attr::data, data);
    return b.take();
  }

  static std::vector<std::uint8_t> channel_data(std::uint16_t channel, std::string_view data, std::size_t pad = 0) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel),
                                  static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + pad, 0);
    return out;
  }
};

TEST_F(TransportTest, ChallengesOnlyUnauthenticatedUdpAllocates) {
  stun::Builder udp_allocate(method::allocate, Class::request, tid());
  udp(udp_allocate);
  const auto r = deliver(a_, udp_allocate.take());
  ASSERT_EQ(error_of(r), 401u);
  EXPECT_EQ(r->message.find(attr::message_integrity), nullptr);
  const auto* realm = r->message.find(attr::realm);
  EXPECT_EQ(std::string(realm->value.begin(), realm->value.end()), "vorn");
  const auto* n = r->message.find(attr::nonce);
  EXPECT_EQ(std::string(n->value.begin(), n->value.end()), nonce(a_));
  EXPECT_EQ(n->value.size(), 32u);

  stun::Builder tcp(method::allocate, Class::request, tid());
  tcp.add(attr::requested_transport, std::vector<std::uint8_t>{6, 0, 0, 0});
  EXPECT_FALSE(deliver(a_, tcp.take()));
  stun::Builder refresh(method::refresh, Class::request, tid());
  EXPECT_FALSE(deliver(a_, refresh.take()));
  // An authenticated Binding, and any indication but Send, are dropped.
  EXPECT_FALSE(deliver(a_, request(method::binding, lane(0), a_)));
  stun::Builder data(method::data, Class::indication, tid());
  EXPECT_FALSE(deliver(a_, data.take()));
}

TEST_F(TransportTest, NonceWindowsAndAddresses) {
  const Endpoint other_port{a_.address(), 40009};
  const struct {
    const char* name;
    std::string nonce;
    unsigned error;
  } cases[] = {
      {"current", nonce(a_), 0},
      {"previous window", nonce(a_, 1), 0},
      {"two windows back", nonce(a_, 2), 438},
      {"another port", nonce(other_port), 438},
  };
  for (const auto& c : cases) {
    open_session(c.name, 600s);
    const auto r = deliver(a_, request(method::allocate, lane(0, c.name), a_, udp, {}, c.nonce));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(error_of(r), c.error) << c.name;
    if (c.error == 438) {
      EXPECT_TRUE(stun::integrity_matches(r->message, lane(0, c.name).key));
      const auto* fresh = r->message.find(attr::nonce);
      EXPECT_EQ(std::string(fresh->value.begin(), fresh->value.end()), nonce(a_));
    }
    sessions_.erase(c.name);
  }
}

TEST_F(TransportTest, AllocateRetransmissionConflictsAndLifetimes) {
  const auto id = tid();
  const auto first = deliver(a_, request(method::allocate, lane(0), a_, udp, id));
  ASSERT_EQ(first->message.cls, Class::success);
  EXPECT_TRUE(stun::integrity_matches(first->message, lane(0).key));
  EXPECT_EQ(lifetime_of(*first), 600u);
  EXPECT_EQ(*stun::decode_xor_address(first->message.find(attr::xor_mapped_address)->value, id), a_);
  now_ += 10s;
  const auto again = deliver(a_, request(method::allocate, lane(0), a_, udp, id));
  ASSERT_EQ(again->message.cls, Class::success);
  EXPECT_EQ(relayed_of(*again), relayed_of(*first));
  EXPECT_EQ(lifetime_of(*again), 590u);
  EXPECT_EQ(error_of(allocate(0, a_)), 437u);
  // Another username from the same client address.
  EXPECT_EQ(error_of(allocate(2, a_)), 437u);

  sessions_.clear();
  open_session("short", 90200ms);
  auto lifetime = [](std::uint32_t s) {
    return [s](stun::Builder& b) {
      udp(b);
      b.add_u32(attr::lifetime, s);
    };
  };
  EXPECT_EQ(error_of(deliver(b_, request(method::allocate, lane(1, "short"), b_, lifetime(0)))), 400u);
  const auto granted = deliver(b_, request(method::allocate, lane(1, "short"), b_, lifetime(3600)));
  ASSERT_EQ(granted->message.cls, Class::success);
  EXPECT_EQ(lifetime_of(*granted), 91u);
  const auto released = deliver(b_, request(method::refresh, lane(1, "short"), b_,
                                            [](stun::Builder& b) { b.add_u32(attr::lifetime, 0); }));
  ASSERT_EQ(released->message.cls, Class::success);
  EXPECT_EQ(lifetime_of(*released), 0u);
  EXPECT_FALSE(sessions_.at("short").slots[1].allocation_expiry);
  EXPECT_EQ(error_of(deliver(b_, request(method::refresh, lane(1, "short"), b_))), 437u);
}

TEST_F(TransportTest, AllocateAttributeValues) {
  const auto with = [](std::vector<std::uint8_t> transport, std::optional<std::vector<std::uint8_t>> family) {
    return [=](stun::Builder& b) {
      b.add(attr::requested_transport, transport);
      if (family) b.add(attr::requested_address_family, *family);
    };
  };
  const struct {
    const char* name;
    Extra extra;
    unsigned error;
  } cases[] = {
      {"family 2 on IPv4", with({17, 0, 0, 0}, std::vector<std::uint8_t>{2, 0, 0, 0}), 440},
      {"family 3", with({17, 0, 0, 0}, std::vector<std::uint8_t>{3, 0, 0, 0}), 440},
      {"family reserved byte", with({17, 0, 0, 0}, std::vector<std::uint8_t>{1, 0, 0, 1}), 400},
      {"family short", with({17, 0, 0, 0}, std::vector<std::uint8_t>{1, 0}), 400},
      {"TCP", with({6, 0, 0, 0}, std::nullopt), 442},
      {"transport reserved byte", with({17, 0, 1, 0}, std::nullopt), 400},
      {"transport short", with({17}, std::nullopt), 400},
      {"no transport", [](stun::Builder&) {}, 400},
      {"unknown comprehension-required", [](stun::Builder& b) { udp(b); b.add_u32(0x0024, 1); }, 420},
      {"family 1", with({17, 0, 0, 0}, std::vector<std::uint8_t>{1, 0, 0, 0}), 0},
  };
  for (const auto& c : cases) {
    const auto r = deliver(a_, request(method::allocate, lane(0), a_, c.extra));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(error_of(r), c.error) << c.name;
    if (c.error != 0) {
      EXPECT_TRUE(stun::integrity_matches(r->message, lane(0).key)) << c.name;
    }
  }
}

TEST_F(TransportTest, PermissionsOnlyTowardThePairedRelayedAddress) {
  const auto ra = allocate(0, a_);
  // The pair has not allocated yet.
  EXPECT_EQ(error_of(permit(0, a_, Endpoint(make_address("127.0.0.1"), 5000))), 403u);
  const auto rb = allocate(1, b_);
  const auto relayed_b = relayed_of(*rb);
  EXPECT_EQ(error_of(permit(0, a_, Endpoint(relayed_b.address(), relayed_b.port() + 1))), 403u);
  EXPECT_EQ(error_of(permit(0, a_, relayed_of(*ra))), 403u);
  EXPECT_EQ(error_of(permit(0, a_, relayed_b)), 0u);
  // Another lane's relayed address is not this lane's pair.
  const auto audio_b = allocate(3, Endpoint(make_address("127.0.0.1"), 40003));
  EXPECT_EQ(error_of(permit(0, a_, relayed_of(*audio_b))), 403u);
  // From an address that owns no allocation of this slot.
  EXPECT_EQ(error_of(permit(0, Endpoint(make_address("127.0.0.1"), 40005), relayed_b)), 437u);

  const struct {
    std::uint16_t channel;
    unsigned error;
  } binds[] = {{0x3FFF, 400}, {0x5000, 400}, {0x4001, 0}, {0x4001, 0}, {0x4002, 400}};
  for (const auto& c : binds) EXPECT_EQ(error_of(permit(0, a_, relayed_b, c.channel)), c.error) << c.channel;
}

TEST_F(TransportTest, RelaysAsDataIndicationOrChannelData) {
  ASSERT_TRUE(allocate(0, a_));
  const auto relayed_b = relayed_of(*allocate(1, b_));
  ASSERT_EQ(error_of(permit(0, a_, relayed_b)), 0u);
  // B has no permission yet: A's data is dropped.
  EXPECT_FALSE(deliver(a_, send_indication(relayed_b, "hello")));
  const auto relayed_a = sessions_.at("s1").slots[0].relayed_address;
  ASSERT_EQ(error_of(permit(1, b_, relayed_a)), 0u);

  const auto indication = deliver(a_, send_indication(relayed_b, "hello"));
  ASSERT_TRUE(indication);
  EXPECT_EQ(indication->to, b_);
  EXPECT_EQ(indication->message.method, method::data);
  EXPECT_EQ(indication->message.cls, Class::indication);
  EXPECT_EQ(*stun::decode_xor_address(indication->message.find(attr::xor_peer_address)->value,
                                      indication->message.transaction_id),
            relayed_a);
  const auto* data = indication->message.find(attr::data);
  EXPECT_EQ(std::string(data->value.begin(), data->value.end()), "hello");
  // Empty data, another peer address, an unknown comprehension-required attribute: dropped.
  EXPECT_FALSE(deliver(a_, send_indication(relayed_b, "")));
  EXPECT_FALSE(deliver(a_, send_indication(relayed_a, "x")));

  // B binds a channel: A's data reaches B as ChannelData with B's number.
  ASSERT_EQ(error_of(permit(1, b_, relayed_a, 0x4444)), 0u);
  const auto to_b = deliver(a_, send_indication(relayed_b, "abc"));
  ASSERT_TRUE(to_b);
  EXPECT_EQ(to_b->bytes, channel_data(0x4444, "abc"));
  // A's ChannelData needs A's own channel.
  EXPECT_FALSE(deliver(a_, channel_data(0x4444, "abc")));
  ASSERT_EQ(error_of(permit(0, a_, relayed_b, 0x4100)), 0u);
  for (std::size_t pad : {0u, 1u}) {
    const auto r = deliver(a_, channel_data(0x4100, "abc", pad));
    ASSERT_TRUE(r) << pad;
    EXPECT_EQ(r->bytes, channel_data(0x4444, "abc"));
    EXPECT_TRUE(r->deadline);
    EXPECT_EQ(r->wall_expiry_ms, sessions_.at("s1").wall_expiry_ms);
  }
  // Neither the exact nor the padded length: decoded as STUN and dropped.
  EXPECT_FALSE(deliver(a_, channel_data(0x4100, "abc", 2)));
  // A bound a channel too: B's data reaches A on A's number.
  const auto to_a = deliver(b_, channel_data(0x4444, "xy"));
  ASSERT_TRUE(to_a);
  EXPECT_EQ(to_a->to, a_);
  EXPECT_EQ(to_a->bytes, channel_data(0x4100, "xy"));
}

TEST_F(TransportTest, ExpiredAllocationReleasesItsSlotAndThePairsPermission) {
  const auto lifetime60 = [](stun::Builder& b) {
    udp(b);
    b.add_u32(attr::lifetime, 60);
  };
  ASSERT_EQ(error_of(allocate(0, a_, lifetime60)), 0u);
  const auto relayed_b = relayed_of(*allocate(1, b_));
  const auto relayed_a = sessions_.at("s1").slots[0].relayed_address;
  ASSERT_EQ(error_of(permit(0, a_, relayed_b)), 0u);
  ASSERT_EQ(error_of(permit(1, b_, relayed_a, 0x4001)), 0u);
  now_ += 61s;
  EXPECT_FALSE(deliver(b_, channel_data(0x4001, "late")));
  const auto& s = sessions_.at("s1");
  EXPECT_FALSE(s.slots[0].allocation_expiry);
  EXPECT_FALSE(s.slots[0].relayed_socket.valid());
  EXPECT_FALSE(s.slots[1].permission);
  EXPECT_FALSE(s.slots[1].channel);
  // A new allocation from A may start again.
  EXPECT_EQ(error_of(allocate(0, a_)), 0u);
}

TEST_F(TransportTest, DropsBadSourcesAndOversizedDatagrams) {
  pair_up();
  const auto relayed_b = sessions_.at("s1").slots[1].relayed_address;
  const Endpoint bad[] = {{make_address("127.0.0.1"), 0},
                          {make_address("0.0.0.0"), 40001},
                          {make_address("::"), 40001},
                          {make_address("239.1.2.3"), 40001},
                          {make_address("ff02::1"), 40001}};
  stun::Builder challenge(method::allocate, Class::request, tid());
  udp(challenge);
  const auto bytes = challenge.take();
  for (const auto& source : bad) EXPECT_FALSE(deliver(source, bytes)) << source;
  EXPECT_TRUE(deliver(a_, send_indication(relayed_b, std::string(4096 - 36, 'x'))));
  EXPECT_FALSE(deliver(a_, send_indication(relayed_b, std::string(4096 - 32, 'x'))));
  // No live session: nothing is answered.
  now_ += 601s;
  EXPECT_FALSE(deliver(a_, bytes));
}

TEST_F(TransportTest, BucketsHoldTheirRates) {
  stun::Builder challenge(method::allocate, Class::request, tid());
  udp(challenge);
  const auto bytes = challenge.take();
  const auto answered = [&](int tries, const std::function<bool()>& one) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += one() ? 1 : 0;
    return n;
  };
  // Challenges: a burst of 8, then 4 a second, per host (an IPv4 address,
  // whatever its port, or an IPv6 /64) ...
  EXPECT_EQ(answered(100, [&] { return deliver(a_, bytes).has_value(); }), 8);
  now_ += 1s;
  EXPECT_EQ(answered(100, [&] { return deliver({make_address("127.0.0.1"), 50000}, bytes).has_value(); }), 4);
  int v6 = 0;
  for (int i = 0; i < 20; ++i) {
    v6 += deliver({make_address("2001:db8:1:2::" + std::to_string(i + 1)), 40001}, bytes).has_value() ? 1 : 0;
  }
  EXPECT_EQ(v6, 8);
  // ... a burst of 16, then 8 a second, per network (an IPv4 /24 or an IPv6
  // /56), however many hosts it has ...
  now_ += 10s;
  const auto from_network = [&](const std::string& prefix) {
    return answered(100, [&, n = 0]() mutable {
      return deliver({make_address(prefix + std::to_string(n++ % 250 + 1)), 40001}, bytes).has_value();
    });
  };
  EXPECT_EQ(from_network("198.51.100."), 16);
  now_ += 1s;
  EXPECT_EQ(from_network("198.51.100."), 8);
  now_ += 1s;
  EXPECT_EQ(answered(100, [&, n = 0]() mutable {
              return deliver({make_address("2001:db8:0:ab" + std::to_string(n++ % 90 + 10) + "::1"), 40001}, bytes)
                  .has_value();
            }),
            16);
  // ... and over all networks two halves: first asks 1,024 a second with a
  // burst of 1,024, asks again 32 a second with a burst of 16.
  now_ += 10s;
  const auto from_many = [&](int first, int networks, int tries) {
    return answered(tries, [&, n = 0]() mutable {
      const auto i = first + n++ % networks;
      return deliver({make_address("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1"), 40001},
                     bytes)
          .has_value();
    });
  };
  // 300 networks asking four times each: their first asks are 1,200, and
  // networks 0 to 123 have spent all four.
  EXPECT_EQ(from_many(0, 300, 1200), 1024 + 16);
  now_ += 500ms;
  EXPECT_EQ(from_many(0, 124, 124), 16);
  EXPECT_EQ(from_many(1000, 600, 600), 512);
  // Per session: burst 48, then 32 per second.
  const auto refresh = [&](const std::string& s) {
    return deliver(a_, request(method::refresh, lane(0, s), a_)).has_value();
  };
  EXPECT_EQ(answered(100, [&] { return refresh("s1"); }), 48);
  now_ += 1s;
  EXPECT_EQ(answered(100, [&] { return refresh("s1"); }), 32);
  // The whole relay: 128 per second across sessions.
  now_ += 10s;
  for (int i = 0; i < 4; ++i) open_session("t" + std::to_string(i), 600s);
  int total = 0;
  for (int i = 0; i < 4; ++i) total += answered(48, [&] { return refresh("t" + std::to_string(i)); });
  total += answered(48, [&] { return refresh("s1"); });
  EXPECT_EQ(total, 128);

  // Data: burst 1 MiB, then 8 MiB per second, received plus sent bytes.
  now_ += 10s;
  const auto [relayed_a, relayed_b] = pair_up();
  const std::string chunk(1000, 'd');
  const auto send = [&] { return deliver(a_, send_indication(relayed_b, chunk)).has_value(); };
  const int burst = answered(2000, send);
  EXPECT_EQ(burst, 1'048'576 / (1036 + 1036));
  now_ += 100ms;
  EXPECT_EQ(answered(2000, send), 838'860 / (1036 + 1036));
  (void)relayed_a;
}

// Invariant: whatever number of hosts and networks a flood of credential-less
// Allocates comes from (forged sources spread over as many /24s or /56s as
// the challenge tables key on, more than the tables hold, the tables full
// before the friend comes), while it stays under the relay-wide rate of first
// asks a friend's first Allocate on each lane is answered within its first
// retransmission, and so is a second device's behind the same address.
//
// On the relay's clock: strangers send 28-byte Allocates evenly at the given
// rate; each try is another friend's device on a network of its own (none of
// the flood's), a second after the last, asking for its four lanes at once,
// each lane asking again 500 ms later when it had no answer (RFC 8489), and
// allocating with the nonce it got. Then a second device behind the same
// address (other ports, another session) does the same.
TEST_F(TransportTest, FloodsFromAnyNumberOfNetworksLeaveFriendsTheirAllocations) {
  stun::Builder flood_allocate(method::allocate, Class::request, tid());
  udp(flood_allocate);
  const auto flood = flood_allocate.take();
  ASSERT_EQ(flood.size(), 28u);
  const auto hex2 = [](std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    return std::string{digits[(n >> 4) & 15], digits[n & 15]};
  };
  // Network i of a flood: the /24 44.a.b.0 (i < 65,536), the /56
  // 2001:db8:abXX:XX00:: of the /40 2001:db8:ab00::/40.
  const auto v4_slash24 = [](std::size_t networks) {
    return [networks](std::size_t n) {
      const auto i = n % networks;
      return std::to_string(44 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
             ".7";
    };
  };
  const auto v6_slash56 = [&](std::size_t networks) {
    return [networks, hex2](std::size_t n) {
      const auto i = n % networks;
      return "2001:db8:ab" + hex2(i >> 8) + ":" + hex2(i) + "00::1";
    };
  };
  const auto v4_one_network = [](std::size_t n) { return "198.51.100." + std::to_string(n % 250 + 1); };
  const auto friend_v4 = [](int i) { return "10." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".1"; };
  const auto friend_v6 = [&](int i) { return "2001:db8:" + hex2(i >> 8) + hex2(i) + "::1"; };
  const struct {
    const char* name;
    std::function<std::string(std::size_t)> flood_source;
    int per_second;
    std::function<std::string(int)> friend_address;
  } cases[] = {
      {"250 /24s, 70/s", v4_slash24(250), 70, friend_v4},
      {"250 /24s, 1,000/s", v4_slash24(250), 1000, friend_v4},
      {"250 addresses of one /24, 1,000/s", v4_one_network, 1000, friend_v4},
      {"1,100 /24s, 40/s", v4_slash24(1100), 40, friend_v4},
      {"1,100 /24s, 1,000/s", v4_slash24(1100), 1000, friend_v4},
      {"4,096 /24s (as many as the tables hold), 1,000/s", v4_slash24(kMaxChallengeSources), 1000, friend_v4},
      {"65,536 /24s, 40/s", v4_slash24(65536), 40, friend_v4},
      {"65,536 /24s, 1,000/s", v4_slash24(65536), 1000, friend_v4},
      {"a /48 (256 /56s), 1,000/s", v6_slash56(256), 1000, friend_v6},
      {"a /40 (65,536 /56s), 70/s", v6_slash56(65536), 70, friend_v6},
      {"a /40 (65,536 /56s), 1,000/s", v6_slash56(65536), 1000, friend_v6},
  };
  constexpr std::array<std::size_t, 4> kLanes = {0, 2, 4, 6};
  constexpr int kTries = 400;

  for (const auto& c : cases) {
    state_ = RelayTransportState::create(advertised_, make_address("127.0.0.1"), now_);
    sessions_.clear();
    open_session("s1", 2h);
    open_session("s2", 2h);
    std::size_t flooded = 0;
    int due = 0;
    const auto flood_for = [&](int ms_total, int per_second) {
      for (int ms = 0; ms < ms_total; ++ms) {
        now_ += 1ms;
        for (due += per_second; due >= 1000; due -= 1000) {
          (void)handle_relay_datagram(state_, sessions_, Endpoint(make_address(c.flood_source(flooded++)), 5000),
                                      flood, now_, now_ms_);
        }
      }
    };
    // The tables full before the first friend comes: twice as many of the
    // flood's networks as they hold, then the flood at its own rate.
    const auto before = flooded;
    flood_for(10'000, static_cast<int>(2 * kMaxChallengeSources / 10));
    flooded = before + 2 * kMaxChallengeSources;
    // One device's four lanes from `ip`, ports from `first_port`, in session
    // `session`: how many got their allocation.
    const auto device = [&](const boost::asio::ip::address& ip, unsigned short first_port, const std::string& session) {
      std::array<std::optional<std::string>, kLanes.size()> nonces;
      std::array<stun::TransactionId, kLanes.size()> asks{};
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) flood_for(500, c.per_second);
        for (std::size_t l = 0; l < kLanes.size(); ++l) {
          if (nonces[l]) continue;
          if (attempt == 0) asks[l] = tid();
          stun::Builder ask(method::allocate, Class::request, asks[l]);
          udp(ask);
          const auto challenged = deliver({ip, static_cast<unsigned short>(first_port + l)}, ask.take());
          if (error_of(challenged) != 401u) continue;
          const auto* n = challenged->message.find(attr::nonce);
          nonces[l] = std::string(n->value.begin(), n->value.end());
        }
      }
      int allocated = 0;
      for (std::size_t l = 0; l < kLanes.size(); ++l) {
        if (!nonces[l]) continue;
        const Endpoint client(ip, static_cast<unsigned short>(first_port + l));
        const auto allocation =
            deliver(client, request(method::allocate, lane(kLanes[l], session), client, udp, {}, *nonces[l]));
        if (!allocation || allocation->message.cls != Class::success) continue;
        ++allocated;
        const auto released = deliver(client, request(method::refresh, lane(kLanes[l], session), client,
                                                      [](stun::Builder& b) { b.add_u32(attr::lifetime, 0); }));
        EXPECT_TRUE(released && released->message.cls == Class::success) << c.name;
      }
      return allocated;
    };
    int first_devices = 0;
    int second_devices = 0;
    for (int t = 0; t < kTries; ++t) {
      flood_for(1000, c.per_second);
      const auto ip = make_address(c.friend_address(t));
      first_devices += device(ip, 40000, "s1") == 4 ? 1 : 0;
      second_devices += device(ip, 41000, "s2") == 4 ? 1 : 0;
    }
    EXPECT_GE(first_devices * 100, kTries * 99) << c.name << ": " << first_devices << " of " << kTries;
    EXPECT_GE(second_devices * 100, kTries * 99) << c.name << ", a second device: " << second_devices << " of "
                                                 << kTries;
    EXPECT_LE(state_.challenge_hosts.size(), kMaxChallengeSources) << c.name;
    EXPECT_LE(state_.challenge_networks.size(), kMaxChallengeSources) << c.name;
  }
}

// The tables keep the sources asked for most recently, at most
// kMaxChallengeSources of each, in constant time: past the limit the least
// recently asked-for one makes room, and the ones still asking are kept.
TEST(ChallengeTableTest, KeepsTheMostRecentAtTheLimitAndFarPastIt) {
  ChallengeTable<int> table(1, 2);
  const auto key = [](std::size_t i) {
    ChallengeKey k{};
    for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(i >> (8 * b));
    return k;
  };
  int made = 0;
  const auto make = [&] { return ++made; };
  for (std::size_t i = 0; i < kMaxChallengeSources; ++i) (void)table.find_or_make(key(i), table.hash_of(key(i)), make);
  EXPECT_EQ(table.size(), kMaxChallengeSources);
  // Key 0 is asked for again, so key 1 is the least recent.
  EXPECT_EQ(table.find_or_make(key(0), table.hash_of(key(0)), make), 1);
  EXPECT_EQ(table.find_or_make(key(kMaxChallengeSources), table.hash_of(key(kMaxChallengeSources)), make),
            static_cast<int>(kMaxChallengeSources) + 1);
  EXPECT_FALSE(table.contains(key(1)));
  EXPECT_TRUE(table.contains(key(0)));
  // Ten and more times the limit of new keys, key 0 asked for among them.
  for (std::size_t i = 0; i < 16 * kMaxChallengeSources; ++i) {
    const auto k = key(kMaxChallengeSources + 1 + i);
    (void)table.find_or_make(k, table.hash_of(k), make);
    if (i % 1000 == 0) {
      EXPECT_EQ(table.find_or_make(key(0), table.hash_of(key(0)), make), 1) << i;
    }
  }
  EXPECT_EQ(table.size(), kMaxChallengeSources);
  EXPECT_TRUE(table.contains(key(17 * kMaxChallengeSources)));
  EXPECT_FALSE(table.contains(key(kMaxChallengeSources)));
  table.forget(key(0));
  EXPECT_FALSE(table.contains(key(0)));
  EXPECT_EQ(table.size(), kMaxChallengeSources - 1);
}

// A request with credentials is never refused for want of challenges: one
// whose nonce went stale gets its 438 while strangers on its own host and
// network have spent every challenge, and its Allocate with the new nonce
// goes through.
TEST_F(TransportTest, CredentialsAreNeverRefusedByTheChallengeLimits) {
  stun::Builder flood_allocate(method::allocate, Class::request, tid());
  udp(flood_allocate);
  const auto flood = flood_allocate.take();
  for (int i = 0; i < 2000; ++i) {
    (void)deliver({make_address("127.0.0." + std::to_string(i % 250 + 1)), 5000}, flood);
    (void)deliver({make_address("10." + std::to_string(i % 250) + ".0.1"), 5000}, flood);
  }
  EXPECT_FALSE(deliver(a_, flood)) << "no challenge left for a stranger";
  for (std::size_t slot : {0u, 2u, 4u, 6u}) {
    const auto stale = deliver(a_, request(method::allocate, lane(slot), a_, udp, {}, nonce(a_, 2)));
    ASSERT_EQ(error_of(stale), 438u) << slot;
    const auto* fresh = stale->message.find(attr::nonce);
    const auto allocated =
        deliver(a_, request(method::allocate, lane(slot), a_, udp, {}, std::string(fresh->value.begin(), fresh->value.end())));
    ASSERT_TRUE(allocated);
    EXPECT_EQ(allocated->message.cls, Class::success) << slot;
    EXPECT_FALSE(handle_relay_datagram(state_, sessions_, a_, request(method::refresh, lane(slot), a_), now_, now_ms_)
                     ->unauthenticated);
    // Released, so the next lane may allocate from the same address.
    (void)deliver(a_, request(method::refresh, lane(slot), a_, [](stun::Builder& b) { b.add_u32(attr::lifetime, 0); }));
  }
}

TEST(TransportSession, SideTokensCarryTheLanesInNameOrder) {
  const Endpoint v6(make_address("2a00:1450::5"), 3478);
  const auto now = TimePoint{} + 1h;
  const auto s = new_relay_session({}, 1000, now + 60s, v6, now);
  const auto sides = session_side_tokens(s);
  for (std::size_t p = 0; p < 2; ++p) {
    EXPECT_EQ(sides[p].url, "turn:[2a00:1450::5]:3478?transport=udp");
    const auto& t = sides[p].token;
    const auto json = nlohmann::json::parse(t);
    EXPECT_EQ(json["username"], s.slots[p].username);
    EXPECT_EQ(json["media"]["audio"]["username"], s.slots[p + 2].username);
    EXPECT_EQ(json["media"]["screen"]["username"], s.slots[p + 4].username);
    EXPECT_EQ(json["media"]["camera"]["username"], s.slots[p + 6].username);
    EXPECT_EQ(std::string(json["credential"]).size(), 64u);
    EXPECT_EQ(s.slots[p].username.size(), 32u);
    EXPECT_LT(t.find("\"credential\""), t.find("\"media\""));
    EXPECT_LT(t.find("\"media\""), t.rfind("\"username\""));
    EXPECT_LT(t.find("\"audio\""), t.find("\"camera\""));
    EXPECT_LT(t.find("\"camera\""), t.find("\"screen\""));
    EXPECT_EQ(t.find(' '), std::string::npos);
    EXPECT_EQ(s.slots[p].key, stun::long_term_key(s.slots[p].username, "vorn", std::string(json["credential"])));
  }
  std::set<std::string> names;
  for (const auto& slot : s.slots) names.insert(slot.username);
  EXPECT_EQ(names.size(), 8u);
}

} // namespace
} // namespace vorn::peerweave::friend_relay
