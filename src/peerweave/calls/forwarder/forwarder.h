#pragma once

// The private call forwarder: joins a lane's loopback ICE-TCP connection to
// its private call stream, both carrying the same frames (a 16-bit big-endian
// length, then that many bytes: RFC 4571), copied unchanged both ways.
//
// Each direction reads whole frames and hands them to its writer through a
// queue of 4. Media (a first payload byte 0x80 to 0xBF: RTP and RTCP) never
// waits: a media frame finding the queue full is dropped, and one that could
// not start its write within 150 ms of being read is dropped too, so a slow
// Tor stream never delays fresh media behind stale. Every other frame (STUN,
// DTLS, empty, anything else) waits for room instead and so slows the reader.
// A write that has started is always finished, so neither stream ever
// carries a cut frame. Every frame is flushed on its own.
//
// The end of a source between two frames ends that direction in order (the
// queued frames go out, then the destination's sending side is shut); an
// end inside a frame, and any read or write error, ends the whole
// forwarding. A stop signal ends it at once, mid-frame if need be.
//
// Thread-safety: one forwarding runs inside one task; its loops are
// concurrent operations of that task and take turns on its strand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peerweave/tor/byte_stream.h"
#include "vorn/core/clock.h"

namespace vorn::peerweave {

inline constexpr std::size_t kForwardQueueFrames = 4;
inline constexpr std::chrono::milliseconds kMediaFrameDeadline{150};
inline constexpr std::size_t kMaxFramePayload = 65'535;

// One frame: its two length bytes as received, then the payload; media
// frames carry the instant after which they are no longer written.
struct ForwardFrame {
  std::vector<std::uint8_t> bytes;
  std::optional<core::Clock::time_point> deadline;
};

[[nodiscard]] constexpr bool is_media_frame(std::span<const std::uint8_t> frame) {
  return frame.size() > 2 && frame[2] >= 0x80 && frame[2] <= 0xBF;
}

// Reads whole frames from one source, several per read when they arrive
// together.
class FrameReader {
 public:
  FrameReader(ByteStream& source, core::Clock& clock) : source_(source), clock_(clock) {}

  // The next frame, nothing at an orderly end (the source ended between two
  // frames), or the error; an end inside a frame is unexpected_eof.
  [[nodiscard]] boost::asio::awaitable<IoResult<std::optional<ForwardFrame>>> next();

 private:
  [[nodiscard]] boost::asio::awaitable<IoResult<std::size_t>> fill();

  ByteStream& source_;
  core::Clock& clock_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(16 * 1024);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Moves frames from `source` to `destination` until the source ends (then
// shuts the destination's sending side) or something fails.
[[nodiscard]] boost::asio::awaitable<IoResult<void>> pump_frames(ByteStream& source, ByteStream& destination,
                                                                core::Clock& clock);

enum class ForwardOutcome {
  stopped,   // a stop signal ended it
  finished,  // both directions ended in order
  failed,    // a direction failed
};

struct ForwardResult {
  ForwardOutcome outcome = ForwardOutcome::finished;
  std::optional<IoError> error;
};

// Both directions between the private call stream and the loopback
// connection, raced against `stop` (checked first). The streams are released
// when it returns.
[[nodiscard]] boost::asio::awaitable<ForwardResult> forward_private_call_stream(
    std::unique_ptr<ByteStream> call_stream, std::unique_ptr<ByteStream> loopback, core::Clock& clock,
    boost::asio::awaitable<void> stop);

} // namespace vorn::peerweave
