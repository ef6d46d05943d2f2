#include "app/single_instance.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "records/breadcrumbs.h"
#include "crash_report/scrub.h"
#include "crash_report/session.h"
#include "records/desktop_log.h"
#include "desktop/show_main_window.h"
#include "vorn/core/log.h"
#include "vorn/shell/paths.h"
#include "vorn/shell/single_instance.h"

namespace vorn {

namespace {

// The argument list as one JSON list, each entry scrubbed: links and flags may
// carry sign-in codes or tokens.
std::string scrubbed_list(const std::vector<std::string>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) list.push_back(scrub_report_text(item));
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

void single_instance_handler(shell::App& app, const std::vector<std::string>& argv, const std::string& cwd) {
  if (std::find(argv.begin(), argv.end(), kAutostartSwitch) != argv.end()) {
    VORN_INFO(kDesktopLogTarget, "Second instance from autostart while already running; ignored");
    append_breadcrumb("second instance: autostart duplicate ignored");
    return;
  }
  VORN_INFO(kDesktopLogTarget, "Second instance invoked; focusing existing window", {"argv", scrubbed_list(argv)},
            {"cwd", scrub_report_text(cwd)});
  if (session_state().engine_collapsed()) {
    append_breadcrumb("second instance: engine is dead, restarting instead of focusing");
    session_state().mark_exit_intent(kEngineCollapseRestartIntent);
    app.restart();
    return;
  }
  show_main_window(app);
}

shell::Plugin make_single_instance_plugin() {
  return shell::single_instance_plugin(std::string(shell::kAppIdentifier), single_instance_handler);
}

} // namespace vorn
