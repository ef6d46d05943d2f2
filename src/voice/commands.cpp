#include "voice/commands.h"

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "voice/seams.h"
#include "voice/voice_levels.h"

namespace vorn {

namespace {

using Deps = VoiceCommandDeps;
using Inv = CommandInvocation;

nlohmann::ordered_json native_voice_capability_body(const Deps&, const Inv&) {
  return {{"platform", "linux"},
          {"available", true},
          {"incoming_voice_balance", true},
          {"native_video", true},
          {"native_screen_audio", true},
          {"native_screen_audio_selection", true},
          {"per_person_outputs", true},
          {"native_camera", true},
          {"native_media_share", true}};
}

// Attenuation messages go to a running worker only; neither starts one.
std::nullptr_t attenuation_end_body(const Deps&, const Inv&) {
  attenuation_end();
  return nullptr;
}

std::nullptr_t attenuation_signal_body(const Deps&, const Inv&, bool speaking) {
  attenuation_signal(speaking);
  return nullptr;
}

std::nullptr_t set_vexilor_strength_body(const Deps&, const Inv&, float strength) {
  live_vexilor_strength().store(sanitized_vexilor_strength(strength));
  return nullptr;
}

std::nullptr_t set_input_gate_threshold_body(const Deps&, const Inv&, float rms) {
  input_gate_threshold().store(sanitized_gate_threshold(rms));
  return nullptr;
}

} // namespace

core::Expected<void, std::string> register_voice_commands(CommandBodies& bodies, const VoiceCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&native_voice_capability_body>("native_voice_capability")
      .row<&attenuation_end_body>("attenuation_end")
      .row<&attenuation_signal_body>("attenuation_signal", {"speaking"})
      .row<&set_vexilor_strength_body>("set_vexilor_strength", {"strength"})
      .row<&set_input_gate_threshold_body>("set_input_gate_threshold", {"rms"});
  return bind.result();
}

} // namespace vorn
