#pragma once

// The page-load steps of the main window that the shell hooks call, in this
// order: emit_service_changed (the service beacon's epoch and event), then
// reset_update_policy (the per-page update policy).
//
// Thread-safety: called on the main thread; neither blocks for long.

#include <vorn/shell/app.h>

namespace vorn {

void emit_service_changed(const shell::App& app);
void reset_update_policy();

} // namespace vorn
