#pragma once

// The LAN frame: one opaque payload of the web interface per TCP connection,
// behind a 24-byte header ("VPs1", the sender's 16-byte local tag, a 32-bit
// big-endian length of 1 to 16,408). Also the inbound byte budget and the
// records of a LAN service's `events` channel.
//
// The tag is announced in clear as the sender's mDNS instance name and the
// receiver does not authenticate the source, so anyone on the local network
// can inject a frame under a known tag: the page must authenticate LAN
// payloads itself. The receiver only limits who may connect (its subnets).
//
// Thread-safety: pure functions; a budget is guarded by its owner's mutex.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::peerweave {

inline constexpr std::string_view kLanUnavailable = "Peerweave LAN unavailable";
inline constexpr std::array<std::uint8_t, 4> kLanMagic = {'V', 'P', 's', '1'};
inline constexpr std::size_t kLanHeaderBytes = 24;
inline constexpr std::size_t kLanMaxPayload = 16'408;
inline constexpr std::uint64_t kLanBudgetBytes = 16 * kLanMaxPayload;  // 262,528 a second

using LanTag = std::array<std::uint8_t, 16>;

// Exactly 32 lower-case hexadecimal digits.
[[nodiscard]] std::optional<LanTag> parse_lan_tag(std::string_view text);
[[nodiscard]] std::string lan_tag_hex(const LanTag& tag);

// The whole frame in one buffer of 24 + payload bytes; the caller checked the length.
[[nodiscard]] std::vector<std::uint8_t> encode_lan_frame(const LanTag& local_tag, std::span<const std::uint8_t> payload);

struct LanFrameHeader {
  LanTag tag{};
  std::uint32_t length = 0;
};

// The 24 header bytes: none for another magic or a length outside 1..16,408.
[[nodiscard]] std::optional<LanFrameHeader> parse_lan_header(std::span<const std::uint8_t> header);

// Payload bytes accepted over all peers of one service in one-second windows.
class LanInboundBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LanInboundBudget(Clock::time_point start = Clock::now()) : window_start_(start) {}
  // Counts `length` bytes when they fit in the current window.
  [[nodiscard]] bool admit(std::uint64_t length, Clock::time_point now);

 private:
  Clock::time_point window_start_;
  std::uint64_t bytes_ = 0;
};

// {"type":"packet","tag":…,"bytes":[…]}
[[nodiscard]] std::string packet_lan_event(const LanTag& tag, std::span<const std::uint8_t> bytes);
// {"type":"found","tag":…}
[[nodiscard]] nlohmann::ordered_json found_lan_event(const LanTag& tag);

} // namespace vorn::peerweave
