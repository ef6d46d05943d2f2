#include "voice/commands.h"

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"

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

} // namespace

core::Expected<void, std::string> register_voice_commands(CommandBodies& bodies, const VoiceCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&native_voice_capability_body>("native_voice_capability");
  return bind.result();
}

} // namespace vorn
