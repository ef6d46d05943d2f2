/*
 * Connects the `native_voice_*` bridge commands to NativeVoiceManager. Quick commands call the
 * manager directly and return a value; those that may wait go through answer_voice, which has a
 * coroutine run on the runtime and its result sent as the reply. Commands that change a running
 * session carry its generation, and the manager decides whether that still applies. Restarting
 * audio and changing devices hold the manager's join lock while one audio thread replaces another.
 * Registration at the end ties command and argument names to the bodies.
 */
#include "voice/native_voice/commands.h"

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "voice/oneshot_sounds.h"
#include "voice/separate_outputs.h"

namespace vorn {

namespace {

using Deps = NativeVoiceCommandDeps;
using Inv = CommandInvocation;
using Awaitable = boost::asio::awaitable<core::Expected<std::nullptr_t, std::string>>;

constexpr std::string_view kNoVoiceState = "state not managed for field `state` on command: NativeVoiceManager";

// A manager given in the deps wins over the one in the app's state. The result is null when
// neither exists, and each caller decides whether that is an error or a quiet null answer.
NativeVoiceManager* manager_of(const Deps& d) {
  if (d.manager != nullptr) return d.manager;
  auto app = app_of(d.app);
  return app ? app->try_state<NativeVoiceManager>() : nullptr;
}

// Builds the context anew for each command, so an emitter that was missing earlier is picked up
// once the app exists. The order is the given emitter, then the shell's, then one that drops
// events and reports success.
VoiceContext context_of(const Deps& d) {
  VoiceContext context;
  context.runtime = d.runtime;
  context.host = d.host ? d.host : audio::alsa_host();
  context.clock = d.clock ? d.clock : std::make_shared<core::SteadyClock>();
  context.emitter = d.emitter;
  if (!context.emitter) {
    if (auto app = app_of(d.app)) context.emitter = shell_voice_emitter(*app);
  }
  if (!context.emitter) {
    // Before the shell is built nobody can listen: events are dropped.
    context.emitter = [](std::string_view, const std::string&) -> core::Expected<void, std::string> { return {}; };
  }
  context.connect = d.connect;
  context.network_ignore_mask = d.network_ignore_mask;
  return context;
}

// Answers a voice task; a manager that is not managed is the bridge's error.
template <typename T>
void answer_voice(const Deps& d, const Inv& inv,
                  std::function<boost::asio::awaitable<core::Expected<T, std::string>>(NativeVoiceManager&)> task) {
  // Both checks reply on the spot: without a manager there is nothing to act on, and without a
  // runtime nothing would drive the task.
  auto* manager = manager_of(d);
  if (manager == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoVoiceState)));
  if (d.runtime == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoRuntimeText)));
  // `task` is called here but its coroutine may finish long after this function and the lambda are
  // gone. That is why the task functions take the context and arguments by value; a reference into
  // the lambda's captures would dangle.
  answer_task<T>(inv, d.runtime, task(*manager), kInterruptedText);
}

void native_voice_join_body(const Deps& d, const Inv& inv, nlohmann::json options) {
  // The options are read before the manager is looked up, so malformed ones are reported as an
  // argument error and no session is touched.
  auto read = read_join_options(options);
  if (!read) {
    return inv.reply.send(CommandAnswer::error(invalid_args_text("options", "native_voice_join", read.error())));
  }
  answer_voice<std::uint64_t>(d, inv, [context = context_of(d), options = std::move(*read)](NativeVoiceManager& m) {
    return m.join(context, options);
  });
}

// Turns the manager's result into the null answer the command gives, passing an error's text
// through.
Awaitable leave_task(NativeVoiceManager& m, VoiceContext context, std::uint64_t g) {
  auto pending_left = m.leave(std::move(context), g);
  auto left = co_await std::move(pending_left);
  if (!left) co_return core::unexpected(left.error());
  co_return nullptr;
}

void native_voice_leave_body(const Deps& d, const Inv& inv, std::uint64_t generation) {
  answer_voice<std::nullptr_t>(d, inv, [context = context_of(d), generation](NativeVoiceManager& m) {
    return leave_task(m, context, generation);
  });
}

// Answers directly and needs no runtime. Here a missing manager is an error, because there is no
// status to give.
core::Expected<NativeVoiceStatus, std::string> native_voice_status_body(const Deps& d, const Inv&) {
  auto* manager = manager_of(d);
  if (manager == nullptr) return core::unexpected(std::string(kNoVoiceState));
  return manager->status();
}

// Mute and deafen: the switch, then the room learns, then an unmute gets the
// microphone back if the server had dropped it.
Awaitable switch_task(NativeVoiceManager& m, VoiceContext context, std::uint64_t g, bool value, bool deafen) {
  auto handles = deafen ? m.set_deafened(context, g, value) : m.set_muted(context, g, value);
  // No handles means there is no session to publish for; the command still answers null, not an
  // error.
  if (!handles) co_return nullptr;
  publish_voice_state(*handles->room, *handles->shared);
  // `value` is the new state, so this branch covers undeafening as well as unmuting. It is
  // awaited, so the reply goes out after the restore attempt has ended.
  if (!value) {
    co_await restore_microphone_publication(context, handles->publication, handles->room, handles->shared);
  }
  co_return nullptr;
}

void native_voice_set_muted_body(const Deps& d, const Inv& inv, bool muted, std::uint64_t generation) {
  answer_voice<std::nullptr_t>(d, inv, [context = context_of(d), generation, muted](NativeVoiceManager& m) {
    return switch_task(m, context, generation, muted, false);
  });
}

void native_voice_set_deafened_body(const Deps& d, const Inv& inv, bool deafened, std::uint64_t generation) {
  answer_voice<std::nullptr_t>(d, inv, [context = context_of(d), generation, deafened](NativeVoiceManager& m) {
    return switch_task(m, context, generation, deafened, true);
  });
}

// `consents` must be an object whose values are all strings, or the JSON error text is returned.
// `declined` is looser: a missing or non-array value counts as nobody, so "a" is ignored, but an
// array with a non-string entry such as [1] is an error.
core::Expected<RecordingConsent, std::string> consent_of(const nlohmann::json& consents,
                                                         const std::optional<nlohmann::json>& declined) {
  std::unordered_map<std::string, std::string> given;
  std::vector<std::string> refused;
  try {
    given = consents.get<std::unordered_map<std::string, std::string>>();
    // Repeated ids keep the first token: the order given, not the map's.
    if (declined && declined->is_array()) refused = declined->get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& error) {
    return core::unexpected(std::string(error.what()));
  }
  return validate_recording_consent(std::move(given), std::move(refused));
}

// A request that does not validate changes nothing: the session keeps the
// consents it had, rather than losing every one of them to a bad entry.
void native_voice_set_recording_consent_body(const Deps& d, const Inv& inv, nlohmann::json consents,
                                             std::optional<nlohmann::json> declined, std::uint64_t generation) {
  // Validation comes before the manager lookup, so a bad request gets its own error even when no
  // manager exists.
  auto consent = consent_of(consents, declined);
  if (!consent) return inv.reply.send(CommandAnswer::error(consent.error()));
  auto* manager = manager_of(d);
  if (manager == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoVoiceState)));
  // Empty handles skip the publishing and the command still succeeds with null.
  if (auto handles = manager->set_recording_consent(generation, std::move(*consent))) {
    publish_voice_state(*handles->room, *handles->shared);
  }
  inv.reply.send(CommandAnswer::value(nullptr));
}

std::nullptr_t native_voice_set_separate_output_body(const Deps& d, const Inv&, bool allowed,
                                                     std::uint64_t generation) {
  // A missing manager or an outdated session is passed over in silence; the room is told of the
  // change just when the manager returns handles.
  if (auto* manager = manager_of(d)) {
    if (auto handles = manager->set_separate_output_allowed(generation, allowed)) {
      publish_voice_state(*handles->room, *handles->shared);
    }
  }
  return nullptr;
}

std::nullptr_t native_voice_set_user_volume_body(const Deps& d, const Inv&, std::string identity, float volume,
                                                 std::uint64_t generation) {
  // The volume goes to the manager as received; no range is checked here. Nothing is published to
  // the room either.
  if (auto* manager = manager_of(d)) manager->set_user_volume(generation, identity, volume);
  return nullptr;
}

std::nullptr_t native_voice_set_stream_volume_body(const Deps& d, const Inv&, std::string identity, float volume,
                                                   std::uint64_t generation) {
  if (auto* manager = manager_of(d)) manager->set_stream_volume(generation, identity, volume);
  return nullptr;
}

std::nullptr_t native_voice_set_input_volume_body(const Deps& d, const Inv&, float volume, float output_volume,
                                                  nlohmann::json output_side, std::uint64_t generation,
                                                  std::optional<bool> balance) {
  // Anything but the exact strings "left" and "right" becomes both sides: null, a number or "Left"
  // all end there. The type is tested first because reading a string from another JSON type
  // throws.
  const auto text = output_side.is_string() ? output_side.get<std::string>() : std::string("both");
  const auto side = text == "left" ? OutputSide::left : text == "right" ? OutputSide::right : OutputSide::both;
  if (auto* manager = manager_of(d)) manager->set_input_volume(generation, volume, output_volume, side, balance);
  return nullptr;
}

// Stops the previous thread on the blocking pool before the new one opens
// the same devices, then installs the new one (or stops it when the session
// went away meanwhile).
boost::asio::awaitable<void> replace_audio_thread(NativeVoiceManager& m, VoiceContext context, std::uint64_t g,
                                                  AudioRestart restart) {
  // Waiting for the old thread matters because it releases its streams before it ends; only then
  // are the devices free for the new one. With no previous thread the new one starts directly.
  if (restart.previous) {
    // The handle holds a std::thread and so can be moved but not copied. Sharing it lets the job
    // be copied and keeps the handle alive until the join is done.
    auto previous = std::make_shared<AudioThreadHandle>(std::move(*restart.previous));
    // An exception from the blocking job is swallowed so that the new audio thread is still
    // started.
    try {
      auto job = [previous] { previous->stop_and_join(); };
      auto stopping = context.runtime->run_blocking(std::move(job));
      co_await std::move(stopping);
    } catch (...) {
    }
  }
  (void)m.install_audio_thread(g, spawn_audio_thread(restart.config));
}

Awaitable restart_task(NativeVoiceManager& m, VoiceContext context, std::uint64_t g) {
  // Held until the coroutine ends, including the waits inside replace_audio_thread. Without it two
  // restarts, or a restart and a device change, could interleave their stop and install steps.
  auto guard = co_await m.join_lock().lock();
  auto restart = m.restart_audio(context, g);
  if (!restart) co_return nullptr;
  context.phase_log().breadcrumb(g, "audio restart requested");
  // Copied out first, because the next statement moves `restart` away and the routes thread is
  // woken through this state afterwards.
  auto shared = restart->config.shared;
  auto pending = replace_audio_thread(m, context, g, std::move(*restart));
  co_await std::move(pending);
  // Woken after the replacement, so the routes thread looks again once the new audio thread has
  // been handed over.
  wake_routes_thread(*shared);
  co_return nullptr;
}

void native_voice_restart_audio_body(const Deps& d, const Inv& inv, std::uint64_t generation) {
  answer_voice<std::nullptr_t>(d, inv, [context = context_of(d), generation](NativeVoiceManager& m) {
    return restart_task(m, context, generation);
  });
}

Awaitable devices_task(NativeVoiceManager& m, VoiceContext context, std::uint64_t g, std::optional<std::string> input,
                       std::optional<std::string> output) {
  auto guard = co_await m.join_lock().lock();
  // `restart` is read just when the result says so; with the other results the command answers
  // null and the running thread is left alone.
  auto [result, restart] = m.set_devices(context, g, std::move(input), std::move(output));
  if (result != NativeVoiceManager::DevicesResult::restart) co_return nullptr;
  auto shared = restart->config.shared;
  // Read before `restart` is moved away. A change of input alone leaves the routes thread asleep,
  // since its outputs are not affected.
  const bool output_changed = restart->output_changed;
  auto pending = replace_audio_thread(m, context, g, std::move(*restart));
  co_await std::move(pending);
  if (output_changed) wake_routes_thread(*shared);
  co_return nullptr;
}

void native_voice_set_devices_body(const Deps& d, const Inv& inv, std::optional<std::string> input,
                                   std::optional<std::string> output, std::uint64_t generation) {
  answer_voice<std::nullptr_t>(d, inv, [context = context_of(d), generation, input, output](NativeVoiceManager& m) {
    return devices_task(m, context, generation, input, output);
  });
}

// A route that does not read is the bridge's binding error; only a refused
// session goes unreported.
core::Expected<std::nullptr_t, std::string> native_voice_set_user_output_body(const Deps& d, const Inv&,
                                                                              std::string identity,
                                                                              std::optional<nlohmann::json> route,
                                                                              std::uint64_t generation) {
  // A missing route and a JSON null both reach the manager as an empty route, while any other
  // value must bind or the command fails before the manager is touched.
  std::optional<NativeOutputRoute> wanted;
  if (route && !route->is_null()) {
    auto read = core::json_bind<NativeOutputRoute>(*route);
    if (!read) return core::unexpected(invalid_args_text("route", "native_voice_set_user_output", read.error().text()));
    wanted = std::move(*read);
  }
  auto* manager = manager_of(d);
  if (manager == nullptr) return nullptr;
  auto applied = manager->set_user_output(generation, identity, wanted);
  // Two levels are tested: whether the manager accepted the request, and whether it handed back
  // something for a routes thread to work on. An accepted request can carry nothing, and then no
  // thread is needed.
  if (applied && *applied) {
    const auto context = context_of(d);
    ensure_routes_thread(context.host, context.emitter, *applied);
  }
  return nullptr;
}

} // namespace

// The slot is captured and the app looked up on each call, so the player can be created before the
// app is running. It returns false when there is no app or manager, or when the manager does not
// take the clip.
SessionClipPlayer session_clip_player(std::shared_ptr<AppHandleSlot> app) {
  return [app = std::move(app)](std::uint64_t g, std::vector<std::int16_t> samples, std::uint32_t id, float volume) {
    auto running = app_of(app);
    auto* manager = running ? running->try_state<NativeVoiceManager>() : nullptr;
    return manager != nullptr && manager->play_clip(g, std::move(samples), id, volume);
  };
}

// Resolves the app on each call like the player does, and does nothing when there is none. `ids`
// is passed on unchanged, so an empty optional stays distinct from an empty list.
SessionClipStopper session_clip_stopper(std::shared_ptr<AppHandleSlot> app) {
  return [app = std::move(app)](std::uint64_t g, const std::optional<std::vector<std::uint32_t>>& ids) {
    auto running = app_of(app);
    if (auto* manager = running ? running->try_state<NativeVoiceManager>() : nullptr) manager->stop_clips(g, ids);
  };
}

core::Expected<void, std::string> register_native_voice_commands(CommandBodies& bodies, NativeVoiceCommandDeps deps) {
  CommandBinder<Deps> bind(bodies, deps);
  // The names follow the order of each body's parameters after the deps and the invocation, and a
  // name may differ from its parameter: "balanceIncomingVoices" fills `balance`. Adding or
  // reordering a parameter means changing its row as well.
  bind.row<&native_voice_join_body>("native_voice_join", {"options"})
      .row<&native_voice_leave_body>("native_voice_leave", {"generation"})
      .row<&native_voice_status_body>("native_voice_status")
      .row<&native_voice_set_muted_body>("native_voice_set_muted", {"muted", "generation"})
      .row<&native_voice_set_deafened_body>("native_voice_set_deafened", {"deafened", "generation"})
      .row<&native_voice_set_recording_consent_body>("native_voice_set_recording_consent",
                                                     {"consents", "declined", "generation"})
      .row<&native_voice_set_separate_output_body>("native_voice_set_separate_output", {"allowed", "generation"})
      .row<&native_voice_set_user_volume_body>("native_voice_set_user_volume", {"identity", "volume", "generation"})
      .row<&native_voice_set_stream_volume_body>("native_voice_set_stream_volume",
                                                 {"identity", "volume", "generation"})
      .row<&native_voice_set_input_volume_body>(
          "native_voice_set_input_volume",
          {"volume", "outputVolume", "outputSide", "generation", "balanceIncomingVoices"})
      .row<&native_voice_restart_audio_body>("native_voice_restart_audio", {"generation"})
      .row<&native_voice_set_devices_body>("native_voice_set_devices", {"inputDevice", "outputDevice", "generation"})
      .row<&native_voice_set_user_output_body>("native_voice_set_user_output", {"identity", "route", "generation"});
  return bind.result();
}

} // namespace vorn
