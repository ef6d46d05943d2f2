#pragma once

// Small vocabulary shared by the command table, its binding and its
// dispatcher. Plain constants; any thread.

#include <cstdint>
#include <string_view>

namespace vorn {

// Index of a command in the declaration list (0 .. kCommandCount - 1).
using CommandId = std::uint16_t;

// How the dispatcher hands a call to a command's routine.
enum class RoutineKind : std::uint8_t {
  synchronous,               // binds, runs and answers before dispatch returns
  blocking,                  // synchronous, but run on the blocking pool: it waits on
                             // files, /proc, the keyring or the X server
  constant,                  // answers JSON false without reading the payload
  inline_synchronous,        // bound by the dispatcher itself
  asynchronous,              // a task binds, runs and answers later
  no_argument_asynchronous,  // a task without arguments, started at once
};

// Objects registered as managed state while the application is assembled.
enum class ManagedState : std::uint8_t {
  native_voice_manager,
  media_publisher,
  obs_ingest,
  native_denoise_manager,
  pending_package,
};

[[nodiscard]] std::string_view managed_state_name(ManagedState state);

} // namespace vorn
