#pragma once

// The native denoise and voice effect commands. On this platform:
//   start_native_denoise  binds and checks its 24 arguments, then answers
//                         "Native denoise is only available on Windows.";
//   stop_native_denoise   logs its stop step on the blocking pool and answers null;
//   list_native_audio_input_devices  answers [];
//   voice_fx_catalog      answers the 29 catalogue entries;
//   set_voice_fx          checks the request and answers null.
// None touches the native voice session or its Vexilor engine.
//
// Registered on the main thread before the event loop runs; the bodies run
// where their declarations say.

#include <functional>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>
#include <vorn/shell/app.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"

namespace vorn {

struct NativeDenoiseCommandDeps {
  core::Runtime* runtime = nullptr;
  std::shared_ptr<AppHandleSlot> app;
  // Run at the end of a stop; empty means the stand-in of seams.h.
  std::function<void(const shell::App&)> after_stop;
};

[[nodiscard]] core::Expected<void, std::string> register_native_denoise_commands(
    CommandBodies& bodies, const NativeDenoiseCommandDeps& deps);

} // namespace vorn
