#pragma once

// The voice session's side of the operation broadcast: the session's flags
// and microphone tap as the broadcast reads and sets them (the tap is the
// pump's replacement source; a held microphone is its pending restore), the
// connected flag, and the playback of a listened broadcast through the voice
// output.

#include <functional>
#include <memory>

#include "media/native_operation_broadcast/seams.h"
#include "voice/native_voice/manager.h"

namespace vorn {

// The manager is looked up at every call (none: no voice session at all).
[[nodiscard]] std::shared_ptr<operation_broadcast::BroadcastVoice> voice_broadcast_side(
    std::function<NativeVoiceManager*()> manager);

} // namespace vorn
