#pragma once

// Attenuation of other applications as start-up and the shell hooks reach it:
// the process's one attenuation worker (voice/attenuation/service.h).
//
// Thread-safety: any thread; start_attenuation runs on the main thread at
// setup, stop_attenuation on the exit path.

#include <vorn/shell/app.h>

namespace vorn {

// Releases everything a running worker lowered (a page load of `main`, the
// end of a call); never starts a worker.
void attenuation_end();
// A speaking message for the attenuation worker; never starts one.
void attenuation_signal(bool speaking);
// At setup: starts the worker only when a journal of an earlier run exists in
// the application data directory, so its volumes are put back.
void start_attenuation(const shell::App& app);
// At exit: restores every lowered volume, waiting at most 800 ms.
void stop_attenuation();

} // namespace vorn
