#include "voice/voice_event.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vorn/core/log.h>

namespace vorn {

NativeVoiceEvent NativeVoiceEvent::state(std::uint64_t generation, const char* state, std::optional<std::string> reason) {
  NativeVoiceEvent event;
  event.kind = Kind::state;
  event.generation = generation;
  event.word = state;
  event.reason = std::move(reason);
  return event;
}

NativeVoiceEvent NativeVoiceEvent::device_ready(std::uint64_t generation, const char* kind) {
  NativeVoiceEvent event;
  event.kind = Kind::audio_device_ready;
  event.generation = generation;
  event.word = kind;
  return event;
}

NativeVoiceEvent NativeVoiceEvent::error(std::uint64_t generation, const char* kind, std::string message) {
  NativeVoiceEvent event;
  event.kind = Kind::error;
  event.generation = generation;
  event.word = kind;
  event.text = std::move(message);
  return event;
}

NativeVoiceEvent NativeVoiceEvent::engine(std::uint64_t generation, const char* engine, std::string detail) {
  NativeVoiceEvent event;
  event.kind = Kind::engine;
  event.generation = generation;
  event.word = engine;
  event.text = std::move(detail);
  return event;
}

NativeVoiceEvent NativeVoiceEvent::local_level(std::uint64_t generation, float level) {
  NativeVoiceEvent event;
  event.kind = Kind::local_level;
  event.generation = generation;
  event.level = level;
  return event;
}

NativeVoiceEvent NativeVoiceEvent::speakers(std::uint64_t generation, std::vector<std::string> identities) {
  NativeVoiceEvent event;
  event.kind = Kind::speakers;
  event.generation = generation;
  event.identities = std::move(identities);
  return event;
}

NativeVoiceEvent NativeVoiceEvent::participants_of(std::uint64_t generation,
                                                   std::vector<VoiceParticipant> participants) {
  NativeVoiceEvent event;
  event.kind = Kind::participants;
  event.generation = generation;
  event.participants = std::move(participants);
  return event;
}

namespace {

const char* type_of(NativeVoiceEvent::Kind kind) {
  using K = NativeVoiceEvent::Kind;
  switch (kind) {
    case K::state: return "state";
    case K::participants: return "participants";
    case K::speakers: return "speakers";
    case K::local_level: return "local_level";
    case K::audio_device_ready: return "audio_device_ready";
    case K::engine: return "engine";
    case K::error: return "error";
  }
  return "state";
}

nlohmann::ordered_json event_value(const NativeVoiceEvent& event) {
  using K = NativeVoiceEvent::Kind;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = type_of(event.kind);
  out["generation"] = event.generation;
  switch (event.kind) {
    case K::state:
      out["state"] = event.word;
      out["reason"] = event.reason ? nlohmann::ordered_json(*event.reason) : nlohmann::ordered_json(nullptr);
      break;
    case K::participants: out["participants"] = core::json_encode(event.participants); break;
    case K::speakers: out["identities"] = event.identities; break;
    case K::local_level:
      out["level"] = std::isfinite(event.level) ? nlohmann::ordered_json(event.level) : nlohmann::ordered_json(nullptr);
      break;
    case K::audio_device_ready: out["kind"] = event.word; break;
    case K::engine:
      out["engine"] = event.word;
      out["detail"] = event.text;
      break;
    case K::error:
      out["kind"] = event.word;
      out["message"] = event.text;
      break;
  }
  return out;
}

} // namespace

std::string native_voice_event_json(const NativeVoiceEvent& event) {
  return event_value(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

VoiceEventEmitter shell_voice_emitter(shell::App app) {
  return [app = std::move(app)](std::string_view name, const std::string& json) -> core::Expected<void, std::string> {
    // Parsed keeping the order it was written in, so the page gets it so.
    auto sent = app.emit_ordered(name, nlohmann::ordered_json::parse(json));
    if (!sent) return core::unexpected(sent.error());
    return {};
  };
}

void emit_native_voice_event(const VoiceEventEmitter& emitter, VoicePhaseLog& phase, NativeVoiceEvent event) {
  using K = NativeVoiceEvent::Kind;
  if (event.generation == 0) return;
  switch (event.kind) {
    case K::state: phase.set_phase(event.generation, event.word, event.reason.value_or("")); break;
    case K::audio_device_ready:
      phase.breadcrumb(event.generation, fmt::format("audio callbacks resumed ({})", event.word));
      break;
    case K::engine: phase.breadcrumb(event.generation, fmt::format("engine {}: {}", event.word, event.text)); break;
    case K::error: phase.breadcrumb(event.generation, fmt::format("error ({}): {}", event.word, event.text)); break;
    case K::participants:
    case K::speakers:
    case K::local_level: break;
  }
  if (!emitter) return;
  auto sent = emitter(kNativeVoiceEvent, native_voice_event_json(event));
  if (!sent) VORN_WARN(kVoiceLogTarget, "native voice: failed to emit event", {"error", sent.error()});
}

void emit_native_voice_event(const VoiceEventEmitter& emitter, NativeVoiceEvent event) {
  emit_native_voice_event(emitter, process_voice_phase(), std::move(event));
}

} // namespace vorn
