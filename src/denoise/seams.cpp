/*
 * Bridges the application to the Maxine uninstaller through a host whose directory lookup runs on
 * demand and passes errors through.
 */
#include "denoise/seams.h"

#include "denoise/maxine_runtime/uninstall.h"

namespace vorn {

void finish_deferred_uninstall(const shell::App& app) {
  maxine::MaxineHost host;
  host.app_data_dir = [paths = app.path()]() -> core::DirResult {
    auto dir = paths.app_data_dir();
    if (!dir) return core::unexpected(dir.error());
    return dir.value();
  };
  maxine::finish_deferred_uninstall(host);
}

} // namespace vorn
