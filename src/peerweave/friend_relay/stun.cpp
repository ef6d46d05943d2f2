/*
 * Turns STUN datagrams into checked messages and builds messages in the same wire format. Decoding
 * checks framing, attribute order and the fingerprint, but the keyed integrity check is a separate
 * call because it needs a key. Reader and writer share the big-endian helpers and the two hash
 * functions, so a change to what a hash covers must be made on both sides. A builder patches the
 * header length after every attribute; integrity goes in after the ordinary attributes and the
 * fingerprint last, since each covers what precedes it.
 */
#include "peerweave/friend_relay/stun.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vorn::peerweave::friend_relay::stun {
namespace {

// XORed into the CRC by both decode and add_fingerprint; the two must use the same value.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// The CRC of a followed by b, as if they were one buffer. This lets a caller swap in a rewritten
// four-byte header start without copying the datagram.
std::uint32_t crc32(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Built once, on the first call; C++ makes the initialization of a function-local static
  // thread-safe.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto part : {a, b}) {
    for (auto byte : part) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

// The header with its length field covering the message up to the end of the
// attribute at `offset` whose value is `value_size` bytes: what both hashes cover.
std::array<std::uint8_t, 4> covering_prefix(std::span<const std::uint8_t> bytes, std::size_t offset,
                                            std::size_t value_size) {
  std::array<std::uint8_t, 4> head{bytes[0], bytes[1], 0, 0};
  // With MESSAGE-INTEGRITY at offset 20 the length becomes 20 + 4 + 20 - 20 = 24, even when a
  // FINGERPRINT behind it makes the datagram's own field say 32. Hashing the field as received
  // would then fail to match.
  put16(head.data() + 2, static_cast<std::uint16_t>(offset + 4 + value_size - kHeaderSize));
  return head;
}

// Hashes head and rest as one message, for the same reason as crc32 takes two parts.
std::array<std::uint8_t, 20> hmac_sha1(Key key, std::span<const std::uint8_t> head,
                                       std::span<const std::uint8_t> rest) {
  std::array<std::uint8_t, 20> out{};
  HMAC_CTX* ctx = HMAC_CTX_new();
  unsigned len = 0;
  HMAC_Init_ex(ctx, key.data(), static_cast<int>(key.size()), EVP_sha1(), nullptr);
  HMAC_Update(ctx, head.data(), head.size());
  HMAC_Update(ctx, rest.data(), rest.size());
  HMAC_Final(ctx, out.data(), &len);
  HMAC_CTX_free(ctx);
  return out;
}

} // namespace

// The class bits sit between the method bits: class bit 0 lands at bit 4 and class bit 1 at bit 8,
// so the method's upper bits shift left by one or two to make room. Allocate (0x003) with class
// error (3) gives 0x003 | 0x010 | 0x100 = 0x113. decode undoes this with the mirrored masks.
std::uint16_t message_type(std::uint16_t m, Class cls) {
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                    ((c & 2) << 7));
}

// The pointer goes into the attributes vector, so it is good only while that vector is unchanged.
const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<Message> decode(std::span<const std::uint8_t> d) {
  // The size test must come first, as the fixed header offsets below are read without further
  // checks. A first byte of 64 or more has one of the top two bits set, which STUN keeps zero.
  if (d.size() < kHeaderSize || d[0] >= 64) return std::nullopt;
  if (be32(d.data() + 4) != kMagicCookie) return std::nullopt;
  if (be16(d.data() + 2) != d.size() - kHeaderSize) return std::nullopt;
  const std::uint16_t type = be16(d.data());
  Message m;
  m.method = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.transaction_id.data(), d.data() + 8, 12);
  m.bytes = d;
  std::size_t at = kHeaderSize;
  bool after_integrity = false;
  while (at < d.size()) {
    // Fewer than four bytes left cannot hold an attribute header. Passing this test also keeps the
    // subtraction in the padding check below from wrapping.
    if (d.size() - at < 4) return std::nullopt;
    const std::uint16_t t = be16(d.data() + at);
    const std::size_t len = be16(d.data() + at + 2);
    // Rounds up to a multiple of four: a length of 5 occupies 8 bytes. The value stored below
    // keeps the unpadded length.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (d.size() - at - 4 < padded) return std::nullopt;
    if (m.attributes.size() == kMaxAttributes) return std::nullopt;
    // Refusing repeats means find has one possible answer, so no later attribute can be shadowed
    // by an earlier one of its type.
    if (m.find(t) != nullptr) return std::nullopt;
    if (after_integrity && t != attr::fingerprint) return std::nullopt;
    if (t == attr::message_integrity) {
      if (len != kIntegritySize) return std::nullopt;
      after_integrity = true;
    }
    m.attributes.push_back({t, d.subspan(at + 4, len), at});
    if (t == attr::fingerprint) {
      // The padded end must be the datagram's end, which makes FINGERPRINT the last attribute.
      if (len != 4 || at + 4 + padded != d.size()) return std::nullopt;
      const auto head = covering_prefix(d, at, 4);
      // The CRC covers everything before the FINGERPRINT header, with bytes 0 to 3 taken from
      // head, hence the start at 4 and the size at - 4.
      const auto expected = crc32(head, d.subspan(4, at - 4)) ^ kFingerprintXor;
      if (expected != be32(d.data() + at + 4)) return std::nullopt;
    }
    at += 4 + padded;
  }
  return m;
}

// Expects a message from decode, which has already made sure the attribute value is 20 bytes, the
// size compared here. The datagram behind message.bytes must still be alive, because the hash is
// computed from it again.
bool integrity_matches(const Message& message, Key key) {
  const auto* mi = message.find(attr::message_integrity);
  if (mi == nullptr) return false;
  const auto head = covering_prefix(message.bytes, mi->offset, kIntegritySize);
  const auto mac = hmac_sha1(key, head, message.bytes.subspan(4, mi->offset - 4));
  return CRYPTO_memcmp(mac.data(), mi->value.data(), mac.size()) == 0;
}

std::optional<Endpoint> decode_xor_address(std::span<const std::uint8_t> v, const TransactionId& tid) {
  if (v.size() < 4) return std::nullopt;
  // The port is masked with the cookie's upper half, 0x2112: a wire value of 0x2C84 gives 0x0D96,
  // port 3478.
  const auto port = static_cast<std::uint16_t>(be16(v.data() + 2) ^ (kMagicCookie >> 16));
  if (v[1] == 1 && v.size() == 8) {
    const auto ip = be32(v.data() + 4) ^ kMagicCookie;
    return Endpoint(boost::asio::ip::address_v4(ip), port);
  }
  if (v[1] == 2 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type ip{};
    // IPv6 needs 16 mask bytes: the 4 of the cookie, then the 12 of the transaction id. The id
    // must therefore be that of the message that carried the value.
    std::uint8_t mask[16];
    put32(mask, kMagicCookie);
    std::memcpy(mask + 4, tid.data(), 12);
    for (int i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ mask[i];
    return Endpoint(boost::asio::ip::address_v6(ip), port);
  }
  return std::nullopt;
}

std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password) {
  std::array<std::uint8_t, 16> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, username.data(), username.size());
  EVP_DigestUpdate(ctx, ":", 1);
  EVP_DigestUpdate(ctx, realm.data(), realm.size());
  EVP_DigestUpdate(ctx, ":", 1);
  EVP_DigestUpdate(ctx, password.data(), password.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The vector starts as 20 zero bytes, so the length field already reads 0, which is right for a
// message without attributes.
Builder::Builder(std::uint16_t m, Class cls, const TransactionId& tid) : bytes_(kHeaderSize) {
  put16(bytes_.data(), message_type(m, cls));
  put32(bytes_.data() + 4, kMagicCookie);
  std::memcpy(bytes_.data() + 8, tid.data(), 12);
}

void Builder::set_length() { put16(bytes_.data() + 2, static_cast<std::uint16_t>(bytes_.size() - kHeaderSize)); }

// The attribute's own length excludes padding while the header's length includes it: a 5-byte
// value is written with length 5 but grows the message by 12. The value must not point into
// bytes_, as the resize may move the buffer.
Builder& Builder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + 4 + ((value.size() + 3) & ~std::size_t{3}), 0);
  put16(bytes_.data() + at, type);
  put16(bytes_.data() + at + 2, static_cast<std::uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(bytes_.data() + at + 4, value.data(), value.size());
  set_length();
  return *this;
}

Builder& Builder::add(std::uint16_t type, std::string_view value) {
  return add(type, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

Builder& Builder::add_u32(std::uint16_t type, std::uint32_t value) {
  std::uint8_t v[4];
  put32(v, value);
  return add(type, std::span<const std::uint8_t>(v, 4));
}

Builder& Builder::add_xor_address(std::uint16_t type, const Endpoint& address) {
  std::uint8_t v[20] = {};
  put16(v + 2, static_cast<std::uint16_t>(address.port() ^ (kMagicCookie >> 16)));
  if (address.address().is_v4()) {
    v[1] = 1;
    put32(v + 4, address.address().to_v4().to_uint() ^ kMagicCookie);
    return add(type, std::span<const std::uint8_t>(v, 8));
  }
  v[1] = 2;
  const auto ip = address.address().to_v6().to_bytes();
  std::uint8_t mask[16];
  put32(mask, kMagicCookie);
  // The transaction id is read back from the header, where the constructor put it at offset 8.
  std::memcpy(mask + 4, bytes_.data() + 8, 12);
  for (int i = 0; i < 16; ++i) v[4 + i] = ip[i] ^ mask[i];
  return add(type, std::span<const std::uint8_t>(v, 20));
}

Builder& Builder::add_error(unsigned code) {
  // The class and the number take one byte each: 438 becomes 4 and 38.
  const std::uint8_t v[4] = {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  return add(attr::error_code, std::span<const std::uint8_t>(v, 4));
}

Builder& Builder::add_integrity(Key key) {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + 4 + kIntegritySize, 0);
  put16(bytes_.data() + at, attr::message_integrity);
  put16(bytes_.data() + at + 2, kIntegritySize);
  // The length must count this attribute before the hash is taken, because integrity_matches
  // rebuilds the header that way. Call this before add_fingerprint: decode refuses a FINGERPRINT
  // that is not last.
  set_length();
  const std::span<const std::uint8_t> all(bytes_);
  const auto mac = hmac_sha1(key, all.first(4), all.subspan(4, at - 4));
  std::memcpy(bytes_.data() + at + 4, mac.data(), mac.size());
  return *this;
}

Builder& Builder::add_fingerprint() {
  const std::size_t at = bytes_.size();
  bytes_.resize(at + 8, 0);
  put16(bytes_.data() + at, attr::fingerprint);
  put16(bytes_.data() + at + 2, 4);
  // Set before the CRC, which covers the length field. Adding anything afterwards would change
  // that field and leave the stored CRC stale.
  set_length();
  const std::span<const std::uint8_t> all(bytes_);
  put32(bytes_.data() + at + 4, crc32(all.first(4), all.subspan(4, at - 4)) ^ kFingerprintXor);
  return *this;
}

} // namespace vorn::peerweave::friend_relay::stun
