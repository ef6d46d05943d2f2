#pragma once

// The rules by which the microphone pump decides, after every 10 ms frame,
// whether the Vexilor engine may keep running: three failed or bypassing
// frames in a row shed it; a block of 50 frames whose time, leaving out its
// slowest frame, reaches 6 ms a frame pauses it; more than 50 bypassed hops
// in a window of 1000 frames (10 s of audio) shed it. A single slow frame in
// an otherwise affordable block is reported as a stall and does not stop it.
//
// Lives on the microphone pump's thread; no locks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vorn::vexilor {

using Nanos = std::chrono::nanoseconds;

inline constexpr std::uint32_t kBlockFrames = 50;
inline constexpr std::uint32_t kWindowFrames = 1000;
inline constexpr Nanos kFrameBudget = std::chrono::milliseconds(6);
inline constexpr std::uint32_t kShedStreak = 3;
inline constexpr std::uint64_t kMaxWindowBypassed = 50;

inline constexpr std::string_view kShedFailuresText = "three consecutive processing failures";
inline constexpr std::string_view kShedBypassedText = "more than 50 bypassed frames in 10s of audio";

struct BypassFine {
  bool operator==(const BypassFine&) const = default;
};
// The mean time per frame of the block just closed, leaving out its slowest frame.
struct BypassTooSlow {
  Nanos per_frame{};
  bool operator==(const BypassTooSlow&) const = default;
};
struct BypassShed {
  std::string reason;
  bool operator==(const BypassShed&) const = default;
};
using BypassVerdict = std::variant<BypassFine, BypassTooSlow, BypassShed>;

class VexilorBypass {
 public:
  // One processed frame: the time the engine took, whether its hop reported
  // success, and how many hops it bypassed during the frame.
  [[nodiscard]] BypassVerdict note_frame(Nanos elapsed, bool ok, std::uint64_t bypassed);

  // The worst frame of the latest block that went over budget only because
  // of that frame; cleared by the read.
  [[nodiscard]] std::optional<Nanos> take_stall();

  // Back to the state at start.
  void zero() { *this = VexilorBypass{}; }

  [[nodiscard]] std::uint32_t window_frames() const { return window_frames_; }

 private:
  void clear_block();

  Nanos block_time_{};
  Nanos block_worst_{};
  std::optional<Nanos> last_stall_;
  std::uint64_t window_bypassed_ = 0;
  std::uint32_t block_frames_ = 0;
  std::uint32_t failure_streak_ = 0;
  std::uint32_t window_frames_ = 0;
};

} // namespace vorn::vexilor
