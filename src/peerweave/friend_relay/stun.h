#pragma once

// The STUN message codec the friend relay speaks (the TURN subset over UDP):
// a strict decoder for datagrams from the network, the message-integrity and
// fingerprint checks, XOR address values, and a builder for the answers.
//
// The decoder refuses rather than guesses: a header whose length field
// disagrees with the datagram, a wrong magic cookie, a truncated or repeated
// attribute, a 25th attribute, a MESSAGE-INTEGRITY that is not 20 bytes or is
// followed by anything but FINGERPRINT, and a FINGERPRINT that is not last or
// does not match. Attribute values are views into the caller's datagram.
//
// Thread-safety: pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace vorn::peerweave::friend_relay::stun {

using Endpoint = boost::asio::ip::udp::endpoint;
using TransactionId = std::array<std::uint8_t, 12>;
using Key = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kMaxAttributes = 24;
inline constexpr std::size_t kIntegritySize = 20;

enum class Class : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };

namespace method {
inline constexpr std::uint16_t binding = 0x001;
inline constexpr std::uint16_t allocate = 0x003;
inline constexpr std::uint16_t refresh = 0x004;
inline constexpr std::uint16_t send = 0x006;
inline constexpr std::uint16_t data = 0x007;
inline constexpr std::uint16_t create_permission = 0x008;
inline constexpr std::uint16_t channel_bind = 0x009;
} // namespace method

namespace attr {
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t message_integrity = 0x0008;
inline constexpr std::uint16_t error_code = 0x0009;
inline constexpr std::uint16_t unknown_attributes = 0x000A;
inline constexpr std::uint16_t channel_number = 0x000C;
inline constexpr std::uint16_t lifetime = 0x000D;
inline constexpr std::uint16_t xor_peer_address = 0x0012;
inline constexpr std::uint16_t data = 0x0013;
inline constexpr std::uint16_t realm = 0x0014;
inline constexpr std::uint16_t nonce = 0x0015;
inline constexpr std::uint16_t xor_relayed_address = 0x0016;
inline constexpr std::uint16_t requested_address_family = 0x0017;
inline constexpr std::uint16_t requested_transport = 0x0019;
inline constexpr std::uint16_t dont_fragment = 0x001A;
inline constexpr std::uint16_t xor_mapped_address = 0x0020;
inline constexpr std::uint16_t software = 0x8022;
inline constexpr std::uint16_t fingerprint = 0x8028;
} // namespace attr

struct Attribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> value;
  std::size_t offset = 0;  // of the attribute's header within the message
};

struct Message {
  std::uint16_t method = 0;
  Class cls = Class::request;
  TransactionId transaction_id{};
  // In message order; at most kMaxAttributes, no type twice.
  std::vector<Attribute> attributes;
  std::span<const std::uint8_t> bytes;  // the whole datagram

  [[nodiscard]] const Attribute* find(std::uint16_t type) const;
};

// The message, or none when the datagram is not a well-formed STUN message
// (see the header comment). A FINGERPRINT, when present, must match.
[[nodiscard]] std::optional<Message> decode(std::span<const std::uint8_t> datagram);

// HMAC-SHA1 of the message up to MESSAGE-INTEGRITY with `key`, compared in
// constant time; false without the attribute.
[[nodiscard]] bool integrity_matches(const Message& message, Key key);

// An XOR-…-ADDRESS value (IPv4: 8 bytes, IPv6: 20 bytes); none otherwise.
[[nodiscard]] std::optional<Endpoint> decode_xor_address(std::span<const std::uint8_t> value,
                                                         const TransactionId& transaction_id);

// RFC 8489 long-term key: MD5 of "username:realm:password".
[[nodiscard]] std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                                         std::string_view password);

// Writes one message: header, attributes in the order added (each padded with
// zeros to 4 bytes), then optionally MESSAGE-INTEGRITY and FINGERPRINT.
class Builder {
 public:
  Builder(std::uint16_t method, Class cls, const TransactionId& transaction_id);

  Builder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  Builder& add(std::uint16_t type, std::string_view value);
  Builder& add_u32(std::uint16_t type, std::uint32_t value);
  Builder& add_xor_address(std::uint16_t type, const Endpoint& address);
  // ERROR-CODE with class and number only, no reason text.
  Builder& add_error(unsigned code);
  Builder& add_integrity(Key key);
  Builder& add_fingerprint();

  [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void set_length();
  std::vector<std::uint8_t> bytes_;
};

[[nodiscard]] std::uint16_t message_type(std::uint16_t method, Class cls);

} // namespace vorn::peerweave::friend_relay::stun
