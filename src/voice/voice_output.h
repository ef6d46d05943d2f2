#pragma once

// The shared state of one voice output and the mixer that turns the remote
// voices and queued clips into 10 ms blocks of interleaved stereo at 48 kHz.
//
// Producers put one `IncomingVoice` per remote audio source into the list of
// incoming voices and push 16-bit frames into its lock-free queue. Once per
// block the playback callback calls mix_voices, then mix_clips: voices are
// drained, kept near real time, balanced, scaled by their volumes, routed to
// separate outputs and limited with a soft knee.
//
// Thread-safety: the mixer runs on the playback stream's real-time thread and
// only ever tries its locks (a contended block is silence, or keeps the last
// volumes); everything else takes them normally. Lock order inside
// `VoiceOutputShared`: the route state lock before the output table lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <vorn/core/ring_queue.h>
#include <vorn/media_bindings/audio.h>

#include "voice/incoming_voice_balance.h"
#include "voice/recording_consent.h"
#include "voice/voice_records.h"

namespace vorn {

using VoiceInstant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kBlockFrames = 480;           // 10 ms at 48 kHz
inline constexpr std::size_t kBlockSamples = 960;          // stereo
inline constexpr std::size_t kRouteQueueBlocks = 24;
inline constexpr float kMaxVoiceGain = 5.0F;

// The soft limiter of every mix: linear up to 0.8, then approaching 1.
[[nodiscard]] float soft_knee(float x);

struct VoiceFrame {
  VoiceInstant captured_at;
  std::vector<std::int16_t> samples;  // interleaved stereo, 48 kHz
};

using VoiceFrameQueue = core::RingQueue<VoiceFrame>;

struct IncomingVoice {
  std::shared_ptr<VoiceFrameQueue> frames;
  std::string identity;
  std::vector<std::int16_t> current;  // the frame being played
  std::size_t position = 0;           // read position in `current`
  std::optional<VoiceInstant> behind_since;
  std::optional<IncomingVoiceBalance> balance;  // none: never balanced
  float volume = 1.0F;
  bool stream = false;  // the sound of a shared screen
  bool media = false;   // identity ends with ":media"
  bool person = false;  // a person's voice
  std::string source_id;  // the feed; voices are replaced and removed by it
};

struct IncomingVoices {
  std::mutex mutex;
  std::vector<IncomingVoice> voices;  // guarded by mutex
};

struct ClipPlayback {
  ClipPlayback(std::vector<std::int16_t> clip, VoiceInstant due, std::uint32_t id, float gain)
      : samples(std::move(clip)), deadline(due), clip_id(id), volume(gain) {}
  std::vector<std::int16_t> samples;  // interleaved stereo
  VoiceInstant deadline;
  std::atomic<std::size_t> position{0};
  std::uint32_t clip_id;
  float volume;
  [[nodiscard]] bool finished() const { return position.load() >= samples.size(); }
};

// Shared by a separate output's stream callback and the mixer.
struct RouteShared {
  explicit RouteShared(std::uint16_t channel_count)
      : channels(channel_count == 0 ? 1 : channel_count), filled(kRouteQueueBlocks), free(kRouteQueueBlocks) {}
  const std::uint16_t channels;
  core::RingQueue<std::vector<float>> filled;
  core::RingQueue<std::vector<float>> free;
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> silence{false};
};

struct OutputSlot {
  std::vector<float> mix;  // 480 frames of the output's channel count
  std::shared_ptr<RouteShared> route;
};

struct SlotRoute {
  std::size_t slot = 0;
  std::optional<std::uint16_t> channel;  // none: all channels
  bool keep_in_main = false;
};

struct RouteState;
struct RoutesWake;

class VoiceOutputShared {
 public:
  VoiceOutputShared(std::uint64_t generation, bool muted, bool deafened, OutputSide side, float input_volume,
                    float output_volume, ProcessingOptions processing, std::map<std::string, float> user_volumes);
  ~VoiceOutputShared();

  const std::uint64_t generation;
  const ProcessingOptions processing;

  std::mutex media_mutex;
  std::map<std::string, float> media_volumes;  // guarded by media_mutex
  float media_default = 0.0F;                  // guarded by media_mutex

  std::mutex clip_mutex;
  std::vector<std::unique_ptr<ClipPlayback>> clips;  // guarded by clip_mutex

  // Separate outputs (separate_outputs.h); taken before output_mutex.
  std::mutex route_mutex;
  std::unique_ptr<RouteState> routes;  // guarded by route_mutex

  std::mutex wake_mutex;
  std::shared_ptr<RoutesWake> wake;  // guarded by wake_mutex; the manager thread's wake-up

  std::mutex output_mutex;
  std::vector<OutputSlot> slots;                // guarded by output_mutex
  std::map<std::string, SlotRoute> slot_routes;  // guarded by output_mutex
  std::set<std::string> separate_output_peers;   // guarded by output_mutex

  std::mutex user_volumes_mutex;
  std::map<std::string, float> user_volumes;  // guarded by user_volumes_mutex
  std::mutex stream_volumes_mutex;
  std::map<std::string, float> stream_volumes;  // guarded by stream_volumes_mutex

  std::mutex consent_mutex;
  RecordingConsent consent;  // guarded by consent_mutex

  // The room's active speakers as it last named them: the snapshot's
  // speaking flags come from the same list as the speakers event.
  std::mutex speakers_mutex;
  std::vector<std::string> speakers;  // guarded by speakers_mutex

  // A source that takes the microphone's frames while present (an operation
  // broadcast); the pump holds this lock across one capture.
  std::mutex replacement_mutex;
  std::shared_ptr<media_bindings::NativeAudioSource> replacement_source;  // guarded by replacement_mutex
  std::uint64_t replacement_revision = 0;  // guarded by replacement_mutex; the broadcast's that set it

  std::atomic<std::uint64_t> mic_epoch{0};
  std::atomic<float> input_volume{1.0F};
  std::atomic<float> output_volume{1.0F};
  std::atomic<std::uint32_t> output_side{0};
  std::atomic<std::uint32_t> output_latency_ms{0};
  std::atomic<std::uint32_t> input_latency_ms{0};
  std::atomic<bool> restore_pending{false};
  std::atomic<bool> muted{false};
  std::atomic<bool> deafened{false};
  std::atomic<bool> balance_incoming_voices{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> separate_output_allowed{false};
  std::atomic<bool> state_dirty{false};
  // The one permit of the voice state publisher: held while it publishes.
  std::atomic<bool> publishing{false};
};

// Input volume: non-finite 1.0, else 0..4. Output volume: non-finite 1.0, else 0..2.
[[nodiscard]] float sanitized_input_volume(float volume);
[[nodiscard]] float sanitized_output_volume(float volume);

// The voice state text published as the local participant's metadata.
[[nodiscard]] std::string voice_state_json(VoiceOutputShared& shared);

// Fills `out` with the mix of every voice and feeds the separate outputs;
// true when a voice reached the main mix. `now` is the block's instant.
bool mix_voices(IncomingVoices& voices, VoiceOutputShared& shared, std::span<float> scratch, std::span<float> out,
                VoiceInstant now);

// Adds the session's queued clips to `out`.
void mix_clips(VoiceOutputShared& shared, std::span<float> out, VoiceInstant now);

// Puts a clip into the running session's clip queue (at most 8 play at once).
void queue_session_clip(VoiceOutputShared& shared, std::uint32_t clip_id, std::vector<std::int16_t> clip, float volume,
                        VoiceInstant now);

} // namespace vorn
