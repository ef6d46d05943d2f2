#include "peerweave/direct_lan/lan_frame.h"

#include <algorithm>

#include "vorn/core/hex.h"
#include "vorn/core/json_bytes.h"

namespace vorn::peerweave {

std::optional<LanTag> parse_lan_tag(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  LanTag tag{};
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const int high = core::lower_hex_digit_value(text[2 * i]);
    const int low = core::lower_hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    tag[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return tag;
}

std::string lan_tag_hex(const LanTag& tag) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto byte : tag) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::vector<std::uint8_t> encode_lan_frame(const LanTag& local_tag, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(kLanHeaderBytes + payload.size());
  frame.insert(frame.end(), kLanMagic.begin(), kLanMagic.end());
  frame.insert(frame.end(), local_tag.begin(), local_tag.end());
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::optional<LanFrameHeader> parse_lan_header(std::span<const std::uint8_t> header) {
  if (header.size() != kLanHeaderBytes) return std::nullopt;
  if (!std::equal(kLanMagic.begin(), kLanMagic.end(), header.begin())) return std::nullopt;
  LanFrameHeader parsed;
  std::copy_n(header.begin() + 4, parsed.tag.size(), parsed.tag.begin());
  for (std::size_t i = 20; i < 24; ++i) parsed.length = (parsed.length << 8) | header[i];
  if (parsed.length == 0 || parsed.length > kLanMaxPayload) return std::nullopt;
  return parsed;
}

bool LanInboundBudget::admit(std::uint64_t length, Clock::time_point now) {
  if (now >= window_start_ && now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    bytes_ = 0;
  }
  const std::uint64_t total = bytes_ + length;
  if (total > kLanBudgetBytes) return false;
  bytes_ = total;
  return true;
}

std::string packet_lan_event(const LanTag& tag, std::span<const std::uint8_t> bytes) {
  // Written by hand: a tree of one node per byte cost milliseconds a frame.
  // The tag is lower-case hex and needs no escaping.
  std::string event = R"({"type":"packet","tag":")" + lan_tag_hex(tag) + R"(","bytes":)";
  core::append_byte_array_json(event, bytes);
  event.push_back('}');
  return event;
}

nlohmann::ordered_json found_lan_event(const LanTag& tag) {
  nlohmann::ordered_json event;
  event["type"] = "found";
  event["tag"] = lan_tag_hex(tag);
  return event;
}

} // namespace vorn::peerweave
