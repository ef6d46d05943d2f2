#pragma once

// The operation room over our LiveKit room client: its events in the
// broadcast's terms, the "operation" track on a 48 kHz mono source that the
// microphone pump feeds, publishing it as a microphone, and closing. Joins,
// publishing and closing block, so they run on the runtime's blocking pool.

#include <vorn/core/runtime.h>
#include <vorn/livekit_room/room.h>

#include "media/native_operation_broadcast/seams.h"

namespace vorn::operation_broadcast {

[[nodiscard]] OperationRoomPtr livekit_operation_room(core::Runtime& runtime, livekit_room::RoomPtr room);

// Joins operation rooms with our room client; `network_ignore_mask` keeps
// ICE to the interfaces a caller allows (tests: loopback).
[[nodiscard]] OperationRoomConnector livekit_operation_connector(core::Runtime& runtime, int network_ignore_mask = 0);

} // namespace vorn::operation_broadcast
