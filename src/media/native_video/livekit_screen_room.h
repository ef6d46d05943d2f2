#pragma once

// The screen share's room seam over our LiveKit room client: the "screen"
// track on the share's native video source, the "screen-audio" track on a
// 48 kHz stereo source, the local publications by source, muting, the
// senders' statistics and unpublishing.
//
// The room's publish and unpublish calls block on the server's answer, so
// they run on the runtime's blocking pool. A published source stays alive
// here until its track is unpublished or the room goes.

#include <memory>

#include <vorn/core/runtime.h>
#include <vorn/livekit_room/room.h>

#include "media/native_video/seams.h"

namespace vorn::native_video {

[[nodiscard]] ScreenRoomPtr livekit_screen_room(core::Runtime& runtime, livekit_room::RoomPtr room);

// One outbound-rtp entry of the kit's statistics, in the share's terms.
[[nodiscard]] OutboundRtpStats outbound_rtp_stats(const nlohmann::json& members);

} // namespace vorn::native_video
