#pragma once

// The bodies of the declared commands, kept as data: a table of function
// pointers, one slot per command, filled at start-up by explicit calls from
// each subsystem (never by self-registering static objects, which a static
// library would drop). A command whose body is not registered answers
// "<name> is not available yet". Filled on the main thread before the event
// loop runs; read-only afterwards, from any thread.

#include <array>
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

using CommandBody = void (*)(CommandInvocation& invocation);

// Where the dispatcher runs a synchronous body. Bodies that wait on files, the
// keyring, other processes or the X server go to the blocking pool, so that the
// main thread's event loop never waits on them; they answer from there.
enum class BodyThread { caller, blocking_pool };

class CommandBodies {
 public:
  // Fails when the name is not declared or the command already has a body.
  [[nodiscard]] core::Expected<void, std::string> register_body(
      std::string_view name, CommandBody body, BodyThread thread = BodyThread::caller);

  // The body that answers this command (a command may answer through
  // another's body), or null when none is registered yet.
  [[nodiscard]] CommandBody body_for(CommandId id) const noexcept;
  [[nodiscard]] BodyThread thread_for(CommandId id) const noexcept;

  // Declared commands still without a body, in declaration order. Commands of
  // the constant kind need none and are never listed.
  [[nodiscard]] std::vector<std::string_view> missing_bodies() const;

 private:
  std::array<CommandBody, kCommandCount> bodies_{};
  std::array<BodyThread, kCommandCount> threads_{};
};

// "<name> is not available yet"
[[nodiscard]] std::string not_available_text(std::string_view name);

// Registers the bodies whose answer is fixed on this platform
// (`native_voice_capability`, `user_notification_state`, `list_capture_windows`,
// `compact_shell_heaps`, `detect_performance_gpu_adapters`, `detect_gpu_capabilities`).
void register_fixed_answer_bodies(CommandBodies& bodies);

} // namespace vorn
