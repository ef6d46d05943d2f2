#pragma once

// DNS messages as mDNS uses them (RFC 1035, RFC 6762): a bounded reader for
// packets from the network and a writer for our queries and answers. The
// reader refuses names longer than 255 bytes, labels longer than 63, and
// compression pointers that do not point strictly backwards (so no loop).
//
// A message we send is cut to a size (the interface's MTU, and never more
// than kMaxMdnsMessage): a query's known answers spread over as many packets
// as it takes, each but the last with the TC bit, and a response's records
// over as many responses.
//
// Thread-safety: pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::peerweave {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
inline constexpr std::uint16_t kDnsTypeAny = 255;
inline constexpr std::uint16_t kDnsClassIn = 1;
// The largest packet we take in, and the largest message we send: 9000 bytes
// with the IPv6 and UDP headers, which multicast DNS packets may never pass.
inline constexpr std::size_t kMaxMdnsPacket = 9'000;
inline constexpr std::size_t kMaxMdnsMessage = kMaxMdnsPacket - 40 - 8;
inline constexpr std::size_t kMaxMdnsRecords = 256;

struct DnsQuestion {
  std::string name;  // dotted, with the final dot
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIn;
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIn;  // without the cache-flush bit
  std::uint32_t ttl = 0;
  // PTR and SRV targets, expanded.
  std::string target;
  std::uint16_t port = 0;
  // A (4 bytes) or AAAA (16 bytes) data, or TXT data as sent.
  std::vector<std::uint8_t> data;
  // As read: whether the cache-flush bit was set. The writer sets it by its own rule.
  bool cache_flush = false;
};

struct DnsMessage {
  std::uint16_t id = 0;
  bool response = false;
  // TC: more known answers follow in the querier's next packet.
  bool truncated = false;
  // Unique records of a response carry the cache-flush bit; a reply to a
  // legacy unicast querier, which keeps no mDNS cache, must not.
  bool cache_flush = true;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> records;  // answers, authority and additional alike
  // How many of `records`, from the front, the reader took from the answer
  // section: a query's known answers.
  std::size_t answer_count = 0;
  // How many follow those from the authority section: a probe's proposals.
  std::size_t authority_count = 0;
  // Written as the authority section (a probe's proposed records) and the
  // additional section; the reader puts both into `records`, after the answers.
  std::vector<DnsRecord> authority;
  std::vector<DnsRecord> additional;
};

// None for anything malformed, truncated, oversized or looping.
[[nodiscard]] std::optional<DnsMessage> parse_dns_message(std::span<const std::uint8_t> packet);
[[nodiscard]] std::vector<std::uint8_t> write_dns_message(const DnsMessage& message);

// A query as packets of at most `limit` bytes: questions and the authority
// section in the first (as far as they fit), then the known answers; while
// known answers follow, a packet has TC set. Every packet has the query's id.
[[nodiscard]] std::vector<DnsMessage> split_dns_query(const DnsMessage& query, std::size_t limit = kMaxMdnsMessage);

// Responses of at most `limit` bytes holding `parts` (each one instance's
// answers and additional records, for instance) in order: parts share a
// packet while they fit, and a part too large for one packet is spread record
// by record, its answers first, leaving out the additional records that no
// longer fit (an answer is never left out). Every packet takes the id,
// questions and cache-flush rule of the first part.
[[nodiscard]] std::vector<DnsMessage> pack_dns_responses(const std::vector<DnsMessage>& parts,
                                                         std::size_t limit = kMaxMdnsMessage);

} // namespace vorn::peerweave
