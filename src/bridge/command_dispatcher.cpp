#include "bridge/command_dispatcher.h"

#include <memory>

#include "bridge/command_binding.h"
#include "bridge/command_lookup.h"

namespace vorn {

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void run_command(CommandId id, CommandCall call, const CommandBodies& bodies) {
  auto bound = bind_arguments(id, call.request);
  if (!bound) {
    call.reply.send(CommandAnswer::error(std::move(bound).error()));
    return;
  }
  const CommandBody* body = bodies.body_for(id);
  if (body == nullptr) {
    call.reply.send(CommandAnswer::error(not_available_text(command_decl(id).name)));
    return;
  }
  CommandInvocation invocation{id, std::move(call.request), std::move(*bound), call.reply,
                               std::move(call.grants)};
  (*body)(invocation);
}

bool CommandDispatcher::dispatch(CommandCall call) const {
  const auto id = find_command(call.request.command);
  if (!id) return false;  // the call record is released unanswered
  switch (command_decl(*id).kind) {
    case RoutineKind::constant:
      call.reply.send(CommandAnswer::value(false));
      return true;
    case RoutineKind::synchronous:
    case RoutineKind::inline_synchronous:
      run_command(*id, std::move(call), bodies_);
      return true;
    case RoutineKind::blocking: {
      if (spawn_blocking_) {
        auto held = std::make_shared<CommandCall>(std::move(call));
        const CommandBodies& bodies = bodies_;
        const CommandId command = *id;
        spawn_blocking_([held, command, &bodies] { run_command(command, std::move(*held), bodies); });
        return true;
      }
      run_command(*id, std::move(call), bodies_);
      return true;
    }
    case RoutineKind::asynchronous:
    case RoutineKind::no_argument_asynchronous: {
      // A task without arguments keeps the reply alone; the request goes now.
      if (command_decl(*id).kind == RoutineKind::no_argument_asynchronous) {
        call.request.payload = nlohmann::json::object();
        call.request.headers.clear();
        call.grants.reset();
      }
      auto held = std::make_shared<CommandCall>(std::move(call));
      const CommandBodies& bodies = bodies_;
      const CommandId command = *id;
      spawn_([held, command, &bodies] { run_command(command, std::move(*held), bodies); });
      return true;
    }
  }
  return false;
}

} // namespace vorn
