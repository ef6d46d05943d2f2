/*
 * Converts DNS messages to packet bytes and back, and regroups queries and responses into packets
 * that keep to a size limit where their items allow it. Parsing moves one bounds-checked cursor
 * through the packet and drops the whole message at the first field that does not fit. Writing
 * appends big-endian fields to a byte vector and never compresses names, so a record takes the
 * same number of bytes wherever it lands; splitting and packing depend on that when they add up
 * sizes from trial encodings. No state is kept between calls.
 */
#include "peerweave/direct_lan/mdns_packet.h"

#include <algorithm>

namespace vorn::peerweave {
namespace {

// Borrows the packet, which must outlive the reader. A read that returns false may already have
// consumed part of its field (a u32 with only its high half present), so parsing has to stop
// there.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

  bool u8(std::uint8_t& out) {
    if (offset_ + 1 > packet_.size()) return false;
    out = packet_[offset_++];
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (offset_ + 2 > packet_.size()) return false;
    out = static_cast<std::uint16_t>(packet_[offset_] << 8 | packet_[offset_ + 1]);
    offset_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t high = 0, low = 0;
    if (!u16(high) || !u16(low)) return false;
    out = static_cast<std::uint32_t>(high) << 16 | low;
    return true;
  }
  bool bytes(std::size_t count, std::vector<std::uint8_t>& out) {
    // Subtracting cannot wrap, because no read moves the offset past the end of the packet.
    if (count > packet_.size() - offset_) return false;
    out.assign(packet_.begin() + static_cast<std::ptrdiff_t>(offset_),
               packet_.begin() + static_cast<std::ptrdiff_t>(offset_ + count));
    offset_ += count;
    return true;
  }
  // A name at the current offset; pointers must go strictly backwards, which
  // bounds the walk without a jump counter.
  bool name(std::string& out) {
    out.clear();
    std::size_t at = offset_;
    std::size_t limit = offset_;  // a pointer must land before this
    bool jumped = false;
    // Starts at 1 for the closing zero byte, so the 255 limit below covers the whole uncompressed
    // name, length bytes included.
    std::size_t wire_length = 1;
    for (;;) {
      if (at >= packet_.size()) return false;
      const std::uint8_t length = packet_[at];
      if ((length & 0xc0) == 0xc0) {
        if (at + 1 >= packet_.size()) return false;
        // The low 14 bits are an offset from the start of the packet: the bytes c0 0c point to 12,
        // just after the header.
        const std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | packet_[at + 1];
        // Only the first pointer sets where reading resumes. The field ends after its two bytes,
        // however far the rest of the name is followed elsewhere.
        if (!jumped) offset_ = at + 2;
        if (target >= limit || target >= at) return false;
        limit = target;
        at = target;
        jumped = true;
        continue;
      }
      // Top bits 01 and 10 mark neither a label nor a pointer. Past this check a length is at most
      // 63.
      if ((length & 0xc0) != 0) return false;
      if (length == 0) {
        if (!jumped) offset_ = at + 1;
        // The root name has no labels; put_name turns "." back into the single zero byte.
        if (out.empty()) out = ".";
        return true;
      }
      if (at + 1 + length > packet_.size()) return false;
      wire_length += length + 1;
      if (wire_length > 255) return false;
      out.append(reinterpret_cast<const char*>(packet_.data() + at + 1), length);
      out.push_back('.');
      at += 1 + length;
    }
  }
  std::size_t offset() const { return offset_; }
  void seek(std::size_t offset) { offset_ = offset; }
  std::size_t size() const { return packet_.size(); }

 private:
  std::span<const std::uint8_t> packet_;
  std::size_t offset_ = 0;
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

// A trailing dot makes no difference: "a.local" and "a.local." both become 1 a 5 local 0. Empty
// labels are skipped, since a zero length would end the name early.
void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // A length above 63 would set the top bits that mark a pointer, so longer labels are cut.
    const auto length = std::min<std::size_t>(dot - start, 63);
    if (length > 0) {
      out.push_back(static_cast<std::uint8_t>(length));
      out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(start + length));
    }
    start = dot + 1;
  }
  out.push_back(0);
}

constexpr std::size_t kHeaderBytes = 12;

void put_question(std::vector<std::uint8_t>& out, const DnsQuestion& q) {
  put_name(out, q.name);
  put16(out, q.type);
  put16(out, q.klass);
}

void put_record(std::vector<std::uint8_t>& out, const DnsRecord& r, bool flush) {
  put_name(out, r.name);
  put16(out, r.type);
  // The top class bit asks receivers to flush cached copies: class 1 goes out as 0x8001.
  put16(out, static_cast<std::uint16_t>(r.klass | (flush && r.type != kDnsTypePtr ? 0x8000 : 0)));
  put32(out, r.ttl);
  // Built apart from the packet because the length field precedes the data and a name's encoded
  // size is not known beforehand.
  std::vector<std::uint8_t> data;
  if (r.type == kDnsTypePtr) {
    put_name(data, r.target);
  } else if (r.type == kDnsTypeSrv) {
    put16(data, 0);
    put16(data, 0);
    put16(data, r.port);
    put_name(data, r.target);
  } else {
    data = r.data;
  }
  put16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

std::size_t question_size(const DnsQuestion& q) {
  std::vector<std::uint8_t> out;
  put_question(out, q);
  return out.size();
}

// The flush bit sits inside the class field, so passing false here gives the right size for
// flushed records too.
std::size_t record_size(const DnsRecord& r) {
  std::vector<std::uint8_t> out;
  put_record(out, r, false);
  return out.size();
}

} // namespace

std::optional<DnsMessage> parse_dns_message(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12 || packet.size() > kMaxMdnsPacket) return std::nullopt;
  Reader reader(packet);
  DnsMessage message;
  std::uint16_t flags = 0, questions = 0, answers = 0, authority = 0, additional = 0;
  if (!reader.u16(message.id) || !reader.u16(flags) || !reader.u16(questions) || !reader.u16(answers) ||
      !reader.u16(authority) || !reader.u16(additional))
    return std::nullopt;
  message.response = (flags & 0x8000) != 0;
  message.truncated = (flags & 0x0200) != 0;
  // Records of all three sections go into one list in wire order; these two counts are what tells
  // answers, authority and additional records apart.
  message.answer_count = answers;
  message.authority_count = authority;
  const std::size_t record_count = std::size_t{answers} + authority + additional;
  // Checked before any entry is read, so the header's counts alone cannot start a long loop.
  if (questions + record_count > kMaxMdnsRecords) return std::nullopt;
  for (std::uint16_t i = 0; i < questions; ++i) {
    DnsQuestion question;
    if (!reader.name(question.name) || !reader.u16(question.type) || !reader.u16(question.klass)) return std::nullopt;
    question.klass &= 0x7fff;  // the unicast-response bit
    message.questions.push_back(std::move(question));
  }
  for (std::size_t i = 0; i < record_count; ++i) {
    DnsRecord record;
    std::uint16_t length = 0;
    if (!reader.name(record.name) || !reader.u16(record.type) || !reader.u16(record.klass) || !reader.u32(record.ttl) ||
        !reader.u16(length))
      return std::nullopt;
    record.cache_flush = (record.klass & 0x8000) != 0;
    record.klass &= 0x7fff;
    const std::size_t end = reader.offset() + length;
    if (end > reader.size()) return std::nullopt;
    switch (record.type) {
      case kDnsTypePtr:
        // The name must end exactly where the record's length says. This holds for compressed
        // names too, as the cursor stops just after the first pointer.
        if (!reader.name(record.target) || reader.offset() != end) return std::nullopt;
        break;
      case kDnsTypeSrv: {
        std::uint16_t priority = 0, weight = 0;
        if (!reader.u16(priority) || !reader.u16(weight) || !reader.u16(record.port) || !reader.name(record.target) ||
            reader.offset() != end)
          return std::nullopt;
        break;
      }
      case kDnsTypeA:
      case kDnsTypeAaaa:
        if (length != (record.type == kDnsTypeA ? 4 : 16) || !reader.bytes(length, record.data)) return std::nullopt;
        break;
      default:
        // Other types keep their data as raw bytes, with nothing inside them decoded.
        if (!reader.bytes(length, record.data)) return std::nullopt;
        break;
    }
    message.records.push_back(std::move(record));
  }
  return message;
}

std::vector<std::uint8_t> write_dns_message(const DnsMessage& message) {
  std::vector<std::uint8_t> out;
  put16(out, message.id);
  // 0x8400 marks an authoritative response; 0x0200 is the truncation bit.
  put16(out, static_cast<std::uint16_t>((message.response ? 0x8400 : 0) | (message.truncated ? 0x0200 : 0)));
  put16(out, static_cast<std::uint16_t>(message.questions.size()));
  put16(out, static_cast<std::uint16_t>(message.records.size()));
  put16(out, static_cast<std::uint16_t>(message.authority.size()));
  put16(out, static_cast<std::uint16_t>(message.additional.size()));
  for (const auto& q : message.questions) put_question(out, q);
  // Our unique records (SRV, TXT, addresses) flush caches; the shared PTR does
  // not, nor does anything a probe proposes or a query lists as known.
  const bool flush = message.response && message.cache_flush;
  for (const auto& r : message.records) put_record(out, r, flush);
  for (const auto& r : message.authority) put_record(out, r, false);
  for (const auto& r : message.additional) put_record(out, r, flush);
  return out;
}

std::vector<DnsMessage> split_dns_query(const DnsMessage& query, std::size_t limit) {
  std::vector<DnsMessage> out;
  std::size_t size = 0;
  // Call before adding an item: it opens a new packet when the item would overflow the current
  // one. With a limit of 100, two 50-byte items give 12 + 50 = 62, then 112, so the second starts
  // a new packet. An item larger than the limit still goes out, alone.
  const auto room_for = [&](std::size_t bytes) {
    if (out.empty() || (size + bytes > limit && size > kHeaderBytes)) {
      out.emplace_back().id = query.id;
      size = kHeaderBytes;
    }
    size += bytes;
  };
  for (const auto& q : query.questions) {
    room_for(question_size(q));
    out.back().questions.push_back(q);
  }
  for (const auto& r : query.authority) {
    room_for(record_size(r));
    out.back().authority.push_back(r);
  }
  // The last packet opened before the known answers, which may share it or start in the next one.
  const std::size_t first_known = out.empty() ? 0 : out.size() - 1;
  for (const auto& r : query.records) {
    room_for(record_size(r));
    out.back().records.push_back(r);
  }
  if (out.empty()) out.emplace_back().id = query.id;
  // Truncation tells the receiver that more known answers follow, so the final packet stays
  // unmarked. If questions fill packets 0 and 1 and known answers reach packet 3, packets 1 and 2
  // are marked.
  for (std::size_t i = first_known; i + 1 < out.size(); ++i) out[i].truncated = !query.records.empty();
  return out;
}

std::vector<DnsMessage> pack_dns_responses(const std::vector<DnsMessage>& parts, std::size_t limit) {
  std::vector<DnsMessage> out;
  if (parts.empty()) return out;
  // The cost of an empty packet: the header plus the questions, which every packet repeats. The
  // id, questions and flush setting come from the first part alone.
  std::size_t fixed = kHeaderBytes;
  for (const auto& q : parts.front().questions) fixed += question_size(q);
  std::size_t size = 0;
  const auto fresh = [&] {
    auto& packet = out.emplace_back();
    packet.id = parts.front().id;
    packet.response = true;
    packet.cache_flush = parts.front().cache_flush;
    packet.questions = parts.front().questions;
    size = fixed;
  };
  for (const auto& part : parts) {
    std::size_t whole = 0;
    for (const auto& r : part.records) whole += record_size(r);
    for (const auto& r : part.additional) whole += record_size(r);
    // A part moves to a new packet rather than being divided, which keeps its answers and
    // additional records together. Comparing with fixed avoids leaving behind a packet without
    // records.
    if (out.empty() || (size + whole > limit && size > fixed)) fresh();
    if (size + whole <= limit) {
      auto& packet = out.back();
      packet.records.insert(packet.records.end(), part.records.begin(), part.records.end());
      packet.additional.insert(packet.additional.end(), part.additional.begin(), part.additional.end());
      size += whole;
      continue;
    }
    // Larger than a packet: record by record, the answers first.
    for (const auto& r : part.records) {
      const std::size_t bytes = record_size(r);
      if (size + bytes > limit && size > fixed) fresh();
      out.back().records.push_back(r);
      size += bytes;
    }
    for (const auto& r : part.additional) {
      const std::size_t bytes = record_size(r);
      // Additional records are optional, so one that does not fit is dropped and smaller ones
      // after it are still tried. With a limit of 100 and 72 bytes used, a 40-byte record is
      // skipped and a following 20-byte one is kept.
      if (size + bytes > limit) continue;
      out.back().additional.push_back(r);
      size += bytes;
    }
  }
  return out;
}

} // namespace vorn::peerweave
