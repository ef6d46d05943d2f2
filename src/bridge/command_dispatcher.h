#pragma once

// The single entry through which admitted invokes of application commands
// reach native code. It finds the command by exact name and hands the call to
// its routine according to the routine's kind; a name it does not know is
// released unanswered (false) so that the shell answers
// "Command <name> not found". Called on the main thread; holds no state of
// its own beyond references fixed at start-up.

#include <functional>
#include <string>
#include <string_view>

#include "vorn/core/threads.h"
#include "bridge/command_bodies.h"
#include "bridge/command_call.h"

namespace vorn {

// Starts a detached task on the async runtime; nothing waits for it.
using core::TaskSpawner;

class CommandDispatcher {
 public:
  // Both must outlive the dispatcher; the bodies are complete before the first invoke.
  // `spawn_blocking` runs the bodies declared to run on the blocking pool;
  // without it they run on the calling thread like the others.
  CommandDispatcher(const CommandBodies& bodies, TaskSpawner spawn, TaskSpawner spawn_blocking = {})
      : bodies_(bodies), spawn_(std::move(spawn)), spawn_blocking_(std::move(spawn_blocking)) {}

  // True when a routine took the call (it answers now or later, success or
  // error); false when no command has this name.
  [[nodiscard]] bool dispatch(CommandCall call) const;

 private:
  const CommandBodies& bodies_;
  TaskSpawner spawn_;
  TaskSpawner spawn_blocking_;
};

// "Command <name> not found", the shell's answer when dispatch returns false.
[[nodiscard]] std::string command_not_found_text(std::string_view name);

// Binds and runs one command to its answer on the calling thread: the work of
// a synchronous wrapper, an inline routine, or an asynchronous task once it runs.
void run_command(CommandId id, CommandCall call, const CommandBodies& bodies);

} // namespace vorn
