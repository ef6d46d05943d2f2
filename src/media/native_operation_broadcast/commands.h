#pragma once

// The operation broadcast commands: connect, activate and stop. Only the
// main window may call them.

#include <memory>

#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "media/native_operation_broadcast/broadcast.h"

namespace vorn {

struct OperationBroadcastCommandDeps {
  core::Runtime* runtime = nullptr;
  core::ClockPtr clock;  // the steady clock when null
  std::shared_ptr<operation_broadcast::OperationBroadcasts> broadcasts;  // a fresh slot when null
  // Until the voice session offers its side, connect answers "Voice
  // session ended", activate "Broadcast ended" and stop null.
  std::shared_ptr<operation_broadcast::BroadcastVoice> voice;
  operation_broadcast::OperationRoomConnector connect;
  operation_broadcast::BroadcastEmitter emit;
};

[[nodiscard]] core::Expected<void, std::string> register_operation_broadcast_commands(
    CommandBodies& bodies, OperationBroadcastCommandDeps deps);

} // namespace vorn
