#pragma once

// Everything the voice engine tells the web interface outside command
// results: one `native-voice` event per moment, with the session generation
// and the fields of its kind. Emitting also keeps the voice phase current.
//
// Thread-safety: emit_native_voice_event may be called from any thread,
// device callbacks included; events of one thread keep their order.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>
#include <vorn/shell/app.h>

#include "voice/voice_phase.h"
#include "voice/voice_records.h"

namespace vorn {

inline constexpr std::string_view kNativeVoiceEvent = "native-voice";
inline constexpr std::string_view kVoiceLogTarget = "vorn_desktop_lib::native_voice::imp";

struct NativeVoiceEvent {
  enum class Kind : std::uint8_t { state, participants, speakers, local_level, audio_device_ready, engine, error };

  Kind kind = Kind::state;
  std::uint64_t generation = 0;
  // state: the state; audio_device_ready and error: the kind word; engine: the engine.
  const char* word = "";
  std::optional<std::string> reason;  // state
  std::string text;                   // engine: detail; error: message
  std::vector<VoiceParticipant> participants;
  std::vector<std::string> identities;
  float level = 0.0F;

  [[nodiscard]] static NativeVoiceEvent state(std::uint64_t generation, const char* state,
                                              std::optional<std::string> reason = std::nullopt);
  [[nodiscard]] static NativeVoiceEvent device_ready(std::uint64_t generation, const char* kind);
  [[nodiscard]] static NativeVoiceEvent error(std::uint64_t generation, const char* kind, std::string message);
  [[nodiscard]] static NativeVoiceEvent engine(std::uint64_t generation, const char* engine, std::string detail);
  [[nodiscard]] static NativeVoiceEvent local_level(std::uint64_t generation, float level);
  [[nodiscard]] static NativeVoiceEvent speakers(std::uint64_t generation, std::vector<std::string> identities);
  [[nodiscard]] static NativeVoiceEvent participants_of(std::uint64_t generation,
                                                        std::vector<VoiceParticipant> participants);
};

// The JSON form: "type", "generation", then the kind's fields in order; a
// non-finite level is null.
[[nodiscard]] std::string native_voice_event_json(const NativeVoiceEvent& event);

// Hands an event's name and JSON text to the web interface.
using VoiceEventEmitter = std::function<core::Expected<void, std::string>(std::string_view name,
                                                                          const std::string& json)>;

// Emits to every window the shell serves.
[[nodiscard]] VoiceEventEmitter shell_voice_emitter(shell::App app);

// Generation 0 is dropped silently; otherwise the phase bookkeeping runs
// first, then the event is emitted (a failure is logged and lost).
void emit_native_voice_event(const VoiceEventEmitter& emitter, VoicePhaseLog& phase, NativeVoiceEvent event);
void emit_native_voice_event(const VoiceEventEmitter& emitter, NativeVoiceEvent event);

} // namespace vorn
