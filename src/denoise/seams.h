#pragma once

// Noise suppression runtimes: the operations start-up and the shell hooks reach.
//
// Thread-safety: those taking the application run on the main thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include <vorn/shell/app.h>

namespace vorn {

// Completes a Maxine runtime uninstall that was deferred because its files
// were in use (see denoise/maxine_runtime/uninstall.h). Blocks briefly on disk.
void finish_deferred_uninstall(const shell::App& app);

} // namespace vorn
