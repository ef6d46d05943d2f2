/*
 * Binds the three broadcast commands to one `OperationBroadcasts` object. A body checks the
 * calling window, gathers the services, and hands the operation's coroutine to `answer_task`, with
 * `as_null` turning a success without a value into a null answer and passing an error text
 * through.
 */
#include "media/native_operation_broadcast/commands.h"

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"

namespace vorn {

namespace {

using Deps = OperationBroadcastCommandDeps;
using Inv = CommandInvocation;
namespace ob = operation_broadcast;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kMainWindowOnly = "video is owned by the main window";

// Built anew for each command and passed by value, so a running operation keeps its clock and
// voice session alive through its own copy. That matters for a clock created here, which has no
// other owner at first.
ob::BroadcastServices services_of(const Deps& d) {
  ob::BroadcastServices services;
  services.runtime = d.runtime;
  services.clock = d.clock ? d.clock : std::make_shared<core::SteadyClock>();
  services.voice = d.voice;
  services.connect = d.connect;
  services.emit = d.emit;
  return services;
}

boost::asio::awaitable<core::Expected<std::nullptr_t, std::string>> as_null(
    boost::asio::awaitable<core::Expected<void, std::string>> task) {
  auto done = co_await std::move(task);
  if (!done) co_return core::unexpected(std::move(done).error());
  co_return nullptr;
}

// A false result means the refusal has already been sent, so the caller must return without
// answering again.
bool main_only(const Inv& inv) {
  if (calling_window_label(inv) == kMainWindow) return true;
  inv.reply.send(CommandAnswer::error(std::string(kMainWindowOnly)));
  return false;
}

void connect_body(const Deps& d, const Inv& inv, std::uint64_t generation, std::uint64_t revision, std::string url,
                  std::string token, bool publishing) {
  if (!main_only(inv)) return;
  answer_task<std::nullptr_t>(inv, d.runtime,
                              as_null(d.broadcasts->connect(services_of(d), generation, revision, std::move(url),
                                                            std::move(token), publishing)),
                              kInterruptedText);
}

void activate_body(const Deps& d, const Inv& inv, std::uint64_t generation, std::uint64_t revision) {
  if (!main_only(inv)) return;
  answer_task<std::nullptr_t>(inv, d.runtime, as_null(d.broadcasts->activate(services_of(d), generation, revision)),
                              kInterruptedText);
}

void stop_body(const Deps& d, const Inv& inv, std::uint64_t revision, bool resume_main) {
  if (!main_only(inv)) return;
  answer_task<std::nullptr_t>(inv, d.runtime, as_null(d.broadcasts->stop(services_of(d), revision, resume_main)),
                              kInterruptedText);
}

} // namespace

core::Expected<void, std::string> register_operation_broadcast_commands(CommandBodies& bodies,
                                                                        OperationBroadcastCommandDeps deps) {
  // Filled in before binding, because the commands must share one slot and one revision counter.
  // With a separate object for each, `activate` would never find what `connect` stored.
  if (!deps.broadcasts) deps.broadcasts = std::make_shared<ob::OperationBroadcasts>();
  CommandBinder<Deps> bind(bodies, std::move(deps));
  // The names stand in the order of the body's parameters after `inv`; changing one side means
  // changing the other.
  bind.row<&connect_body>("native_operation_connect", {"generation", "revision", "url", "token", "publishing"});
  bind.row<&activate_body>("native_operation_activate", {"generation", "revision"});
  bind.row<&stop_body>("native_operation_stop", {"revision", "resumeMain"});
  return bind.result();
}

} // namespace vorn
