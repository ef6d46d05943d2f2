#pragma once

// Short sounds the web interface plays through the native audio path. A clip
// arrives as bytes in the binary clip format (little-endian):
//   0  u64 generation (0: a standalone sound; else the session's)
//   8  f32 volume
//   12 u32 clip id
//   16 u32 device id length N (standalone only, at most 512)
//   20 N bytes of UTF-8 device id (device_id.h), padded to a multiple of 4
//      (standalone only)
//   then interleaved stereo i16 samples at 48 kHz, whole frames, at most 10 s
// A standalone sound gets a thread and an output stream of its own; at most
// eight play at once and a ninth stops the oldest.
//
// Thread-safety: the registry is guarded by its own lock, held only for list
// edits; stop flags are atomics shared with each sound's thread and callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/audio_host/audio_host.h>
#include <vorn/core/expected.h>

namespace vorn {

inline constexpr std::string_view kMalformedClip = "malformed clip";
inline constexpr std::string_view kClipNeedsBinary = "a clip needs binary audio";
inline constexpr std::string_view kVoiceSessionEnded = "voice session ended";
inline constexpr std::size_t kMaxClipSampleBytes = 1'920'000;
inline constexpr std::size_t kMaxClipBodyBytes = 1'920'532;
inline constexpr std::size_t kMaxOneshotSounds = 8;

struct ParsedClip {
  std::optional<std::string> device_id;
  float volume = 1.0F;
  std::uint32_t clip_id = 0;
  std::vector<std::int16_t> samples;
};

// Little-endian 16-bit samples; a trailing odd byte is ignored.
[[nodiscard]] std::vector<std::int16_t> decode_pcm16_le(std::span<const std::uint8_t> bytes);

[[nodiscard]] core::Expected<ParsedClip, std::string> parse_clip(std::span<const std::uint8_t> bytes);

// A play command's body as bytes: raw bytes as they are, a JSON array of
// integers 0..255 (its first 1,920,532 elements); anything else refused.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> clip_body_bytes(
    const std::variant<nlohmann::json, std::vector<std::uint8_t>>& body);

class OneShotRegistry {
 public:
  using StopFlag = std::shared_ptr<std::atomic<bool>>;

  // Registers a sound, stopping and removing the oldest when eight are in.
  StopFlag enter(std::uint32_t clip_id);
  // Removes the entries that carry this stop flag.
  void leave(const StopFlag& flag);
  // Sets the stop flag of every sound, or of those whose id is listed.
  void stop(const std::optional<std::vector<std::uint32_t>>& ids);
  [[nodiscard]] std::vector<std::uint32_t> ids() const;

 private:
  struct Entry {
    std::uint32_t clip_id;
    StopFlag stop;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_, oldest first
};

// The process's registry of standalone sounds.
OneShotRegistry& oneshot_registry();

// Plays a clip on its own output stream until its deadline (clip duration
// plus 250 ms) or its stop flag; the body of one "vorn-oneshot-sound" thread.
[[nodiscard]] core::Expected<void, std::string> open_output_device(const audio::Host& host,
                                                                   const std::optional<std::string>& device_id,
                                                                   std::vector<std::int16_t> samples,
                                                                   std::shared_ptr<std::atomic<bool>> stop,
                                                                   float volume);

// Registers and starts a standalone sound; never reports an error.
void play_oneshot_sound(audio::HostPtr host, OneShotRegistry& registry, std::uint32_t clip_id,
                        std::optional<std::string> device_id, std::vector<std::int16_t> samples, float volume);

// Plays a session clip in the session of that generation; false when that
// session is not running.
using SessionClipPlayer =
    std::function<bool(std::uint64_t generation, std::vector<std::int16_t> samples, std::uint32_t clip_id, float volume)>;

// The play command's dispatch over a clip body.
[[nodiscard]] core::Expected<void, std::string> dispatch_clip(const audio::HostPtr& host, OneShotRegistry& registry,
                                                              const SessionClipPlayer& session_player,
                                                              std::span<const std::uint8_t> body);

// Removes session clips of a running session's clip queue (any generation but 0).
using SessionClipStopper = std::function<void(std::uint64_t generation, const std::optional<std::vector<std::uint32_t>>& ids)>;

void stop_oneshot_sounds(OneShotRegistry& registry, const SessionClipStopper& session_stopper, std::uint64_t generation,
                         const std::optional<std::vector<std::uint32_t>>& ids);

} // namespace vorn
