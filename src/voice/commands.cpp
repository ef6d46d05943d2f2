/*
 * Holds the bodies of the voice commands that need no voice session and registers them by name.
 * Each body takes the shared dependencies and the invocation, then its own arguments. The level
 * setters store a sanitised value in process-wide state, the clip commands pass the one-shot
 * registry and the session callbacks on, and the device list is answered from the runtime's pool.
 */
#include "voice/commands.h"

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "voice/audio_devices.h"
#include "voice/oneshot_sounds.h"
#include "denoise/vexilor_runtime/stage.h"
#include "voice/voice_levels.h"

namespace vorn {

namespace {

using Deps = VoiceCommandDeps;
using Inv = CommandInvocation;

nlohmann::ordered_json native_voice_capability_body(const Deps&, const Inv&) {
  return {{"available", true},
          {"platform", "linux"},
          {"incoming_voice_balance", true},
          {"native_video", true},
          {"native_screen_audio", true},
          {"native_screen_audio_selection", true},
          {"per_person_outputs", true},
          {"native_camera", true},
          {"native_media_share", true}};
}

std::nullptr_t set_vexilor_strength_body(const Deps&, const Inv&, float strength) {
  live_vexilor_strength().store(vexilor::sanitized_strength(strength));
  return nullptr;
}

std::nullptr_t set_input_gate_threshold_body(const Deps&, const Inv&, float rms) {
  input_gate_threshold().store(sanitized_gate_threshold(rms));
  return nullptr;
}

audio::HostPtr host_of(const Deps& d) { return d.host ? d.host : audio::alsa_host(); }

// Enumeration opens every PCM: it runs on the blocking pool.
void native_voice_list_devices_body(const Deps& d, const Inv& inv) {
  // The job captures its own host pointer instead of a reference to `d`, so it does not depend on
  // how long `d` lives once this body has returned.
  answer_from_pool(inv, d.runtime, [host = host_of(d)] {
    return binder_detail::to_answer_of(list_audio_devices(*host));
  });
}

// A session clip goes to the session of its generation through the player the
// composition root hands over; without one, no session clip finds its session.
core::Expected<void, std::string> native_voice_play_clip_body(const Deps& d, const Inv& inv) {
  auto bytes = clip_body_bytes(inv.request.payload);
  if (!bytes) return core::unexpected(std::string(kClipNeedsBinary));
  return dispatch_clip(host_of(d), oneshot_registry(), d.session_clips, *bytes);
}

std::nullptr_t native_voice_stop_clips_body(const Deps& d, const Inv&, std::uint64_t generation,
                                            std::optional<nlohmann::json> ids) {
  std::optional<std::vector<std::uint32_t>> wanted;
  // An absent or non-array `ids` leaves `wanted` unset, which is distinct from an empty array,
  // which gives an empty list. An element of the wrong type, such as a string, makes the
  // conversion throw.
  if (ids && ids->is_array()) wanted = ids->get<std::vector<std::uint32_t>>();
  stop_oneshot_sounds(oneshot_registry(), d.session_clip_stops, generation, wanted);
  return nullptr;
}

} // namespace

core::Expected<void, std::string> register_voice_commands(CommandBodies& bodies, const VoiceCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  // The braced names follow the order of the body's parameters after the first two, so a change to
  // a signature must be matched here.
  bind.row<&native_voice_capability_body>("native_voice_capability")
      .row<&native_voice_list_devices_body>("native_voice_list_devices")
      .row<&native_voice_play_clip_body>("native_voice_play_clip")
      .row<&native_voice_stop_clips_body>("native_voice_stop_clips", {"generation", "ids"})
      .row<&set_vexilor_strength_body>("set_vexilor_strength", {"strength"})
      .row<&set_input_gate_threshold_body>("set_input_gate_threshold", {"rms"});
  return bind.result();
}

} // namespace vorn
