#pragma once

// Peerweave packets: whole packets over a byte stream, each framed as a 4-byte
// big-endian payload length N followed by the N payload bytes. No magic, no
// version, no padding; integrity comes from the TLS stream or the onion
// circuit underneath.
//
// N lies in 1..the channel's maximum. The reader refuses anything else before
// it allocates, so a peer can never make it hold more than the maximum; after
// such a refusal the stream is off its frame boundary and the caller closes
// it. The writer does not check sizes: callers keep payloads within their
// channel's limit.
//
// Each direction of a stream has one user at a time; a frame is written whole
// (header, payload, flush) before the next one starts. Runs on the async
// runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>

#include "peerweave/tor/byte_stream.h"

namespace vorn::peerweave {

// Onion socket packets, both directions: 256 KiB plus 76 bytes.
inline constexpr std::size_t kOnionSocketMaxPacket = 262'220;
// A request to an onion holder.
inline constexpr std::size_t kHolderRequestMaxPacket = 131'072;
// An onion holder's answer.
inline constexpr std::size_t kHolderAnswerMaxPacket = 327'680;

inline constexpr std::size_t kFrameHeaderBytes = 4;

// The invalid-data message of a length of 0 or above the maximum.
inline constexpr std::string_view kPacketSizeError = "Peerweave packet size";

// One payload of 1..max_payload bytes. Errors: invalid_data "Peerweave packet
// size" (nothing of the payload read), unexpected_eof when the stream ends
// inside the header or the payload, or the stream's own error.
[[nodiscard]] boost::asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_packet(
    ByteStream& stream, std::size_t max_payload);

// Header, payload, then a flush. A payload longer than 32 bits can express is
// a caller's error (asserted).
[[nodiscard]] boost::asio::awaitable<IoResult<void>> write_packet(
    ByteStream& stream, std::span<const std::uint8_t> payload);

// The same under a deadline on `clock`: timed_out when it passes first, the
// pending operation then dropped (the caller closes the stream).
[[nodiscard]] boost::asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_packet_within(
    core::Clock& clock, core::Clock::duration timeout, ByteStream& stream, std::size_t max_payload);
[[nodiscard]] boost::asio::awaitable<IoResult<void>> write_packet_within(
    core::Clock& clock, core::Clock::duration timeout, ByteStream& stream,
    std::span<const std::uint8_t> payload);

} // namespace vorn::peerweave
