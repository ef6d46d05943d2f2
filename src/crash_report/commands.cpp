#include "crash_report/commands.h"

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "crash_report/previous_run.h"
#include "crash_report/report_text.h"
#include "crash_report/session.h"
#include "general/commands.h"

namespace vorn {

namespace {

using Deps = CrashCommandDeps;
using Inv = CommandInvocation;

std::optional<nlohmann::ordered_json> previous_crash_body(const Deps&, const Inv&) {
  auto record = previous_run().previous_crash();
  if (!record) return std::nullopt;
  return crash_record_json(*record);
}

std::nullptr_t dismiss_crash_report_body(const Deps&, const Inv&) {
  previous_run().dismiss_crash_report();
  return nullptr;
}

std::nullptr_t mark_exit_intent_body(const Deps&, const Inv&, std::string kind) {
  session_state().mark_exit_intent(kind);
  return nullptr;
}

std::nullptr_t clear_exit_intent_body(const Deps&, const Inv&) {
  session_state().clear_exit_intent();
  return nullptr;
}

[[nodiscard]] ShellDiagnosticsText shell_text_of(std::optional<shell::App> app) {
  return [app = std::move(app)]() -> std::optional<std::string> {
    return shell_diagnostics_pretty(collect_system_report(report_inputs_of(app)));
  };
}

// The report with its members in the order the page reads them.
boost::asio::awaitable<core::Expected<nlohmann::ordered_json, std::string>> crash_report_json(
    core::Runtime& runtime, ShellDiagnosticsText shell_text) {
  auto pending_result = collect_crash_report(runtime, std::move(shell_text));
  auto result = co_await std::move(pending_result);
  if (!result) co_return core::unexpected(std::move(result).error());
  co_return crash_report_result_json(result.value());
}

void collect_crash_report_body(const Deps& d, const Inv& inv) {
  if (d.runtime == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoRuntimeText)));
  answer_task<nlohmann::ordered_json>(inv, d.runtime, crash_report_json(*d.runtime, shell_text_of(app_of(d.app))),
                                      kInterruptedText);
}

nlohmann::ordered_json collect_diagnostics_report_body(const Deps& d, const Inv&) {
  return crash_report_result_json(collect_diagnostics_report(shell_text_of(app_of(d.app))));
}

} // namespace

core::Expected<void, std::string> register_crash_report_commands(CommandBodies& bodies,
                                                                 const CrashCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&previous_crash_body>("previous_crash")
      .row<&dismiss_crash_report_body>("dismiss_crash_report")
      .row<&mark_exit_intent_body>("mark_exit_intent", {"kind"})
      .row<&clear_exit_intent_body>("clear_exit_intent")
      .row<&collect_crash_report_body>("collect_crash_report")
      .row<&collect_diagnostics_report_body>("collect_diagnostics_report");
  return bind.result();
}

} // namespace vorn
