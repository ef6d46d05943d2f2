// The STUN codec against the published test vectors and crafted refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peerweave/friend_relay/stun.h"

namespace vorn::peerweave::friend_relay::stun {
namespace {

// Adjacent literals join without a separator, so bytes are read as digit pairs once spaces are
// removed: "00 58" becomes "0058" and then 0x00, 0x58. A lone last digit would be dropped.
std::vector<std::uint8_t> hex(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// Only a view: the password's characters must outlive the span. This is the short-term form, where
// the password bytes themselves are the key.
std::span<const std::uint8_t> key_of(std::string_view password) {
  return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

const auto kRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");
const auto kIpv4Response = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");
const auto kIpv6Response = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");
// Ends with its integrity attribute and has no fingerprint, which makes it a handy base for the
// refusal cases: they can edit it without a checksum getting in the way.
const auto kLongTermRequest = hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunCodec, PublishedVectorsDecodeAndPassIntegrity) {
  const auto request = decode(kRequest);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, method::binding);
  EXPECT_EQ(request->cls, Class::request);
  EXPECT_TRUE(integrity_matches(*request, key_of(kShortTermPassword)));
  // Differs from the right password in its last letter only, to show that a wrong key is really
  // rejected.
  EXPECT_FALSE(integrity_matches(*request, key_of("VOkJxbRl1RmTxUk/WvJxBu")));

  const struct {
    const std::vector<std::uint8_t>* bytes;
    std::string address;
  } responses[] = {{&kIpv4Response, "192.0.2.1"}, {&kIpv6Response, "2001:db8:1234:5678:11:2233:4455:6677"}};
  for (const auto& r : responses) {
    const auto m = decode(*r.bytes);
    ASSERT_TRUE(m) << r.address;
    EXPECT_EQ(m->cls, Class::success);
    EXPECT_TRUE(integrity_matches(*m, key_of(kShortTermPassword)));
    // The transaction id is needed because IPv6 addresses are XORed with it as well as with the
    // cookie. The port uses the cookie alone: 0xa147 ^ 0x2112 = 0x8055, which is 32853.
    const auto mapped = decode_xor_address(m->find(attr::xor_mapped_address)->value, m->transaction_id);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->address().to_string(), r.address);
    EXPECT_EQ(mapped->port(), 32853);
  }

  const auto long_term = decode(kLongTermRequest);
  ASSERT_TRUE(long_term);
  // Here the key is derived from user name, realm and password together. The user name is given as
  // UTF-8 bytes and must equal the one in the message exactly.
  const auto key = long_term_key("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9",
                                 "example.org", "TheMatrIX");
  EXPECT_TRUE(integrity_matches(*long_term, key));
}

TEST(StunCodec, RefusesMalformedMessages) {
  // Works on a copy, so the shared vectors stay unchanged from case to case.
  const auto with = [](std::vector<std::uint8_t> bytes, auto change) {
    change(bytes);
    return bytes;
  };
  // Writes the big-endian length field again, as the size without the 20-byte header. Cases that
  // add or remove bytes call it so that they are not refused merely for a wrong length. With 3
  // bytes added to the 116-byte request, the field becomes 99.
  const auto fix_length = [](std::vector<std::uint8_t>& b) {
    b[2] = static_cast<std::uint8_t>((b.size() - 20) >> 8);
    b[3] = static_cast<std::uint8_t>(b.size() - 20);
  };
  // 25 attributes of distinct types.
  auto many = Builder(method::allocate, Class::request, TransactionId{});
  for (std::uint16_t t = 0; t < 25; ++t) many.add_u32(static_cast<std::uint16_t>(0x7000 + t), t);
  // The accepted twin of the message above: the same kind of attributes, one fewer. It puts the
  // limit at 24 and shows that neither the unfamiliar types nor the builder's output cause the
  // refusal.
  auto twenty_four = Builder(method::allocate, Class::request, TransactionId{});
  for (std::uint16_t t = 0; t < 24; ++t) twenty_four.add_u32(static_cast<std::uint16_t>(0x7000 + t), t);
  EXPECT_TRUE(decode(twenty_four.take()));

  // decode() is given no key, so an edit that spoils the integrity value is not refused for that;
  // the structure has to give it away. The first two cases leave the length field at odds with the
  // size: 92 where 96 bytes follow, then 96 where 97 do. The last case is one byte short of a full
  // header.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"length field one short", with(kLongTermRequest, [](auto& b) { b[3] -= 4; })},
      {"trailing bytes", with(kLongTermRequest, [&](auto& b) { b.push_back(0); })},
      {"leftover of 3", with(kLongTermRequest, [&](auto& b) { b.insert(b.end(), {0, 0, 0}); fix_length(b); })},
      {"wrong cookie", with(kLongTermRequest, [](auto& b) { b[4] = 0x22; })},
      {"top bits set", with(kLongTermRequest, [](auto& b) { b[0] |= 0x40; })},
      {"25 attributes", many.take()},
      {"repeated type", with(kLongTermRequest, [&](auto& b) {
         // A well-formed, empty attribute placed right after the header. Its type 0x0014 already
         // occurs in the message, so the repetition is what is wrong.
         b.insert(b.begin() + 20, {0x00, 0x14, 0x00, 0x00});
         fix_length(b);
       })},
      {"integrity not 20 bytes", with(kLongTermRequest, [&](auto& b) {
         b.resize(b.size() - 4);
         // After the cut the last attribute is 4 header bytes and 16 value bytes. It starts 20
         // bytes from the end, and the low byte of its length is 17 from the end. Setting that to
         // 16 keeps the attribute consistent, so only its size is at fault.
         b[b.size() - 17] = 16;
         fix_length(b);
       })},
      {"attribute after integrity", with(kLongTermRequest, [&](auto& b) {
         // Complete in itself, with a 4-byte value, so only its place after the integrity
         // attribute is wrong.
         b.insert(b.end(), {0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4});
         fix_length(b);
       })},
      {"fingerprint mismatch", with(kRequest, [](auto& b) { b.back() ^= 1; })},
      {"fingerprint not last", with(kIpv4Response, [&](auto& b) {
         b.insert(b.end(), {0x80, 0x23, 0x00, 0x00});
         fix_length(b);
       })},
      {"header only, cut", std::vector<std::uint8_t>(kRequest.begin(), kRequest.begin() + 19)},
  };
  // The loop goes on after a failure, and the name tells which case was accepted.
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.name;
}

TEST(StunCodec, BuilderRoundTripsAddressesIntegrityAndFingerprint) {
  TransactionId tid{};
  // Distinct bytes (0, 7, 14 and so on), so an IPv6 address decoded with a wrong or shifted id
  // would not come out right.
  for (std::size_t i = 0; i < tid.size(); ++i) tid[i] = static_cast<std::uint8_t>(i * 7);
  const Endpoint v4(boost::asio::ip::make_address("203.0.114.9"), 3478);
  const Endpoint v6(boost::asio::ip::make_address("2a00:1450::1"), 65535);
  const std::array<std::uint8_t, 16> key{1, 2, 3};
  // Order matters: integrity covers what was added before it, and the fingerprint must come last,
  // or decode() would refuse the message.
  auto bytes = Builder(method::allocate, Class::success, tid)
                   .add_xor_address(attr::xor_relayed_address, v4)
                   .add_xor_address(attr::xor_mapped_address, v6)
                   .add(attr::data, std::string_view("abcde"))
                   .add_integrity(key)
                   .add_fingerprint()
                   .take();
  const auto m = decode(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, method::allocate);
  EXPECT_EQ(m->cls, Class::success);
  EXPECT_EQ(m->transaction_id, tid);
  EXPECT_EQ(decode_xor_address(m->find(attr::xor_relayed_address)->value, tid), v4);
  EXPECT_EQ(decode_xor_address(m->find(attr::xor_mapped_address)->value, tid), v6);
  // Five bytes take up eight on the wire, as STUN pads values to a multiple of four; the decoded
  // value must leave the padding out.
  EXPECT_EQ(m->find(attr::data)->value.size(), 5u);
  EXPECT_TRUE(integrity_matches(*m, key));
}

} // namespace
} // namespace vorn::peerweave::friend_relay::stun
