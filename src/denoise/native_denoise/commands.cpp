/*
 * Connects the native denoise and voice effect command names to their bodies. The start, the
 * catalogue and the effect request answer by returning a value or an error text. The stop and the
 * device lookup instead hand a closure to the blocking pool, and that closure produces the answer.
 * Argument faults are worded by `invalid_args_text`, so they read like the bridge's own.
 */
#include "denoise/native_denoise/commands.h"

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "denoise/native_denoise/seams.h"
#include "denoise/native_denoise/start_options.h"
#include "denoise/native_denoise/stop_steps.h"
#include "denoise/native_denoise/voice_fx.h"

namespace vorn {

namespace {

using Deps = NativeDenoiseCommandDeps;
using Inv = CommandInvocation;

// The shell bound the window, the application and the manager; the keyed
// arguments are bound here, in their declared order.
core::Expected<std::nullptr_t, std::string> start_native_denoise_body(const Deps&, const Inv& inv) {
  // A bytes payload has no keys to look up, so its error names sampleRate, the one argument that
  // `bind_start_options` requires.
  if (const auto* payload = std::get_if<nlohmann::json>(&inv.request.payload)) {
    auto options = bind_start_options(*payload);
    if (!options) return core::unexpected(std::move(options).error());
  } else {
    return core::unexpected(invalid_args_text("sampleRate", kStartNativeDenoise,
                                              "command start_native_denoise expected a value for key sampleRate "
                                              "but the IPC call used a bytes payload"));
  }
  // Reached only once the options have bound, so a malformed request gets its argument error and
  // not this text.
  return core::unexpected(std::string(kWindowsOnlyText));
}

void stop_native_denoise_body(const Deps& d, const Inv& inv) {
  // The closure owns copies of the application and the callback, since it must not depend on `d`
  // or `inv` living until the pool runs it.
  answer_from_pool(inv, d.runtime, [app = app_of(d.app), after = d.after_stop] {
    try {
      // The explicit std::function gives both branches of the conditional one type.
      native_denoise_stop_step(app, after ? after : std::function<void(const shell::App&)>(after_native_voice_stop));
    } catch (const std::exception& error) {
      // Covers exceptions only: a missing manager aborts the process inside the step and never
      // arrives here.
      return CommandAnswer::error(std::string("Native voice stop task failed: ") + error.what());
    }
    return CommandAnswer::value(nullptr);
  });
}

void list_native_audio_input_devices_body(const Deps& d, const Inv& inv) {
  answer_from_pool(inv, d.runtime, [app = app_of(d.app)] {
    try {
      return binder_detail::to_answer_of(native_input_device_lookup(app));
    } catch (const std::exception& error) {
      return CommandAnswer::error(std::string("Native audio device lookup task failed: ") + error.what());
    }
  });
}

nlohmann::ordered_json voice_fx_catalog_body(const Deps&, const Inv&) { return voice_fx_catalog(); }

// No voice-effects processor here: a readable request is accepted without effect.
core::Expected<std::nullptr_t, std::string> set_voice_fx_body(const Deps&, const Inv&,
                                                              std::optional<nlohmann::json> params) {
  // An absent request and a null one both pass unread. Any other is read only for its errors, and
  // the result is dropped.
  if (params && !params->is_null()) {
    auto request = read_voice_fx_request(*params);
    if (!request) return core::unexpected(invalid_args_text("params", "set_voice_fx", request.error()));
  }
  return nullptr;
}

} // namespace

core::Expected<void, std::string> register_native_denoise_commands(CommandBodies& bodies,
                                                                   const NativeDenoiseCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  // A body with parameters beyond the first two lists their keys in its row, as set_voice_fx does
  // with `params`. The start lists none because it reads its keys itself.
  bind.row<&start_native_denoise_body>("start_native_denoise")
      .row<&stop_native_denoise_body>("stop_native_denoise")
      .row<&list_native_audio_input_devices_body>("list_native_audio_input_devices")
      .row<&voice_fx_catalog_body>("voice_fx_catalog")
      .row<&set_voice_fx_body>("set_voice_fx", {"params"});
  return bind.result();
}

} // namespace vorn
