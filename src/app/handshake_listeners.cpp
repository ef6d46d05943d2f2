#include "app/handshake_listeners.h"

#include <string>
#include <system_error>

#include "app_context/app_config.h"
#include "general/webview_management.h"
#include "records/app_data_dir.h"
#include "records/breadcrumbs.h"
#include "crash_report/render_policy.h"
#include "crash_report/session.h"
#include "records/desktop_log.h"
#include "vorn/core/log.h"

namespace vorn {

FrontendReadyServices frontend_ready_services() {
  FrontendReadyServices services;
  services.gpu_trial_pending = [] { return nvidia_render_policy().mode() == NvidiaRenderMode::kGpuForced; };
  services.diagnostics_dir = [] { return app_data_dir(); };
  services.mark_frontend_ready = [] { session_state().mark_frontend_ready(); };
  return services;
}

void on_frontend_ready(std::atomic<bool>& handshake_received, const FrontendReadyServices& services) {
  if (services.gpu_trial_pending()) {
    if (auto dir = services.diagnostics_dir()) {
      std::error_code ignored;  // already gone after an earlier handshake
      std::filesystem::remove(*dir / kNvidiaGpuPendingFileName, ignored);
    }
  }
  services.mark_frontend_ready();
  handshake_received.store(true);
  append_breadcrumb("frontend_ready: handshake received, sentinels cleared");
  VORN_INFO(kDesktopLogTarget, "Received frontend-ready handshake");
}

void on_frontend_ready(std::atomic<bool>& handshake_received) {
  on_frontend_ready(handshake_received, frontend_ready_services());
}

void listen_frontend_ready(const shell::App& app, std::shared_ptr<std::atomic<bool>> handshake_received) {
  (void)app.listen(std::string(kFrontendReadyEvent),
                   [received = std::move(handshake_received)](const shell::Event& event) {
                     // Only the main window's page starts the interface; pop-outs and other
                     // pages may emit the event too, and must neither satisfy the handshake
                     // nor make the host repeat its work for them.
                     if (event.source_webview != kMainWindowLabel) return;
                     on_frontend_ready(*received);
                   });
}

void on_reload_shortcut(const shell::App& app, std::string_view shortcut, ShortcutState state) {
  if (state == ShortcutState::released) return;
  auto main = app.window(kMainWindowLabel);
  auto focused = main ? main->is_focused() : shell::Result<bool>(shell::Error{"no main window"});
  if (focused && *focused) {
    VORN_INFO(kDesktopLogTarget, "Global shortcut: reload main webview", {"shortcut", shortcut});
    reload_main_webview(app);
    return;
  }
  VORN_DEBUG(kDesktopLogTarget, "Global reload shortcut ignored — main window not focused", {"shortcut", shortcut});
}

} // namespace vorn
