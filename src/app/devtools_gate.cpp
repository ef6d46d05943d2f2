#include "app/devtools_gate.h"

#include <sys/stat.h>

#include "vorn/core/log.h"

namespace vorn {

namespace {

constexpr const char* kLogTarget = "vorn_desktop";

} // namespace

bool devtools_marker_present(const std::filesystem::path& app_data_dir) {
  struct stat info {};
  const std::filesystem::path marker = app_data_dir / kDevtoolsMarkerFileName;
  return ::stat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void DevtoolsGate::init(const std::optional<std::filesystem::path>& app_data_dir) {
  const bool unlocked = app_data_dir && devtools_marker_present(*app_data_dir);
  marker_.store(unlocked);
  if (unlocked) {
    VORN_INFO(kLogTarget, "DevTools unlocked by the enable-devtools file");
  }
}

void DevtoolsGate::on_webview_created(DevtoolsWebview& webview) const {
  if (effective()) {
    webview.set_developer_extras(true);
  }
}

bool DevtoolsGate::open_devtools(DevtoolsWebview& caller) const {
  if (!effective()) {
    return false;
  }
  caller.set_developer_extras(true);
  caller.show_inspector();
  return true;
}

bool DevtoolsGate::set_devtools_access(bool staff, const ApplyToAllWebviews& apply_to_all) {
  const bool marker = marker_.load();
  const bool before = access_.exchange(staff) || marker;
  const bool after = staff || marker;
  if (after != before) {
    if (apply_to_all) {
      apply_to_all(after);
    }
    VORN_INFO(kLogTarget, "DevTools access changed", {"allowed", after});
  }
  return after;
}

DevtoolsGate& process_devtools_gate() {
  static DevtoolsGate gate;
  return gate;
}

} // namespace vorn
