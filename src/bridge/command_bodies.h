#pragma once

// The bodies of the declared commands, kept as data: a table of function
// bodies, one slot per command, filled at start-up by explicit calls from
// each subsystem (never by self-registering static objects, which a static
// library would drop). A command whose body is not registered answers
// "<name> is not available yet". Filled on the main thread before the event
// loop runs; read-only afterwards, from any thread.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>

#include "bridge/command_binding.h"
#include "bridge/command_call.h"
#include "bridge/command_declarations.h"

namespace vorn {

// Everything a body receives: the bound arguments in declaration order, the
// request (call site, payload, headers), the grants and the answer channel.
// A body answers through `reply` exactly once; a synchronous body before it
// returns, an asynchronous one whenever its work is done.
struct CommandInvocation {
  CommandId id = 0;
  CommandRequest request;
  BoundArgs args;
  Reply reply;
  std::optional<std::vector<AccessEntry>> grants;
};

// A body answers its invoke; modules make them from typed functions with
// CommandBinder (bridge/command_binder.h), which carries their dependencies.
using CommandBody = std::function<void(CommandInvocation& invocation)>;

class CommandBodies {
 public:
  // Fails when the name is not declared or the command already has a body.
  [[nodiscard]] core::Expected<void, std::string> register_body(std::string_view name, CommandBody body);

  // The body that answers this command (a command may answer through
  // another's body), or null when none is registered yet.
  [[nodiscard]] const CommandBody* body_for(CommandId id) const noexcept;

  // Declared commands still without a body, in declaration order. Commands of
  // the constant kind need none and are never listed.
  [[nodiscard]] std::vector<std::string_view> missing_bodies() const;

 private:
  std::array<CommandBody, kCommandCount> bodies_{};
};

// "<name> is not available yet"
[[nodiscard]] std::string not_available_text(std::string_view name);

} // namespace vorn
