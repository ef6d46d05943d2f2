#include "mini_browser/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void mini_browser_page_load_hook(const shell::App&) { log_absent_service("mini browser"); }
void mini_browser_window_hook(const shell::App&, std::string_view) { log_absent_service("mini browser"); }
void mini_browser_tray_hook(const shell::App&, std::string_view) { log_absent_service("mini browser"); }
void mini_browser_window_state_hook(const shell::App&, std::string_view) { log_absent_service("mini browser"); }
void watch_browser_focus_clicks(const shell::App&) { log_absent_service("browser focus clicks"); }

} // namespace vorn
