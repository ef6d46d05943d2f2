/*
 * Answers the screen share commands by checking the request first and handing the slow part to a
 * coroutine through `answer_task`. Each body sends its refusals straight to the reply and returns,
 * so a command is answered either there or by its task. Start and stop find the session's share
 * and room by generation and pass the caller's revision on to the share functions; listing sources
 * needs no session. Empty capturers are replaced by the default on use, while the clock is filled
 * in once at registration.
 */
#include "media/native_video/commands.h"

#include <chrono>

#include <vorn/core/json_record.h>

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "bridge/command_tasks.h"

namespace vorn {

namespace {

using Deps = NativeVideoCommandDeps;
using Inv = CommandInvocation;
using native_video::kMainOnly;

constexpr auto kSourcesWait = std::chrono::seconds(5);
constexpr const char* kSessionEnded = "voice session ended";

native_video::CapturerFactory capturers_of(const Deps& d) {
  return d.capturers ? d.capturers : native_video::kit_capturers();
}
core::ClockPtr clock_of(const Deps& d) { return d.clock ? d.clock : std::make_shared<core::SteadyClock>(); }

bool from_main(const Inv& inv) { return calling_window_label(inv) == "main"; }

boost::asio::awaitable<core::Expected<nlohmann::ordered_json, std::string>> list_sources(
    core::Runtime& runtime, core::ClockPtr clock, native_video::CapturerFactory capturers) {
  auto job = [capturers]() -> core::Expected<nlohmann::ordered_json, std::string> {
    auto sources = native_video::list_screen_sources(capturers);
    if (!sources) return core::unexpected(sources.error());
    return core::json_encode(sources.value());
  };
  auto blocking = core::run_blocking_or_fail(runtime, std::move(job), "screen sources failed");
  auto racing = core::with_timeout(*clock, kSourcesWait, std::move(blocking));
  auto outcome = co_await std::move(racing);
  // Two results are nested here: the outer one fails when the five seconds run out, the inner one
  // carries the job's own list or error and is passed on as it is.
  if (!outcome) co_return core::unexpected(std::string("screen sources timed out"));
  co_return std::move(outcome).value();
}

void native_screen_sources_body(const Deps& d, const Inv& inv) {
  if (!from_main(inv)) return inv.reply.send(CommandAnswer::error(std::string(kMainOnly)));
  // Checked before the call below, which dereferences the runtime while building its arguments.
  if (d.runtime == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoRuntimeText)));
  answer_task<nlohmann::ordered_json>(inv, d.runtime, list_sources(*d.runtime, clock_of(d), capturers_of(d)),
                                      "screen sources failed");
}

boost::asio::awaitable<core::Expected<std::nullptr_t, std::string>> run_start(VideoSession session,
                                                                              native_video::ShareOptions options,
                                                                              core::ClockPtr clock,
                                                                              native_video::CapturerFactory capturers,
                                                                              ObsIngestPtr obs, std::uint64_t revision) {
  // The environment is built from the clock object itself, so the `clock` parameter keeps it alive
  // in this coroutine's frame across the await.
  native_video::ShareEnvironment env{*clock, session.room, std::move(capturers), std::move(obs)};
  auto starting = native_video::start_screen_share(std::move(options), session.share, std::move(env), revision);
  auto started = co_await std::move(starting);
  if (!started) co_return core::unexpected(started.error());
  co_return nullptr;
}

void native_screen_start_body(const Deps& d, const Inv& inv, std::uint64_t generation, std::uint64_t revision,
                              nlohmann::json options) {
  // Every argument is bound before the window is looked at, so a caller
  // with a malformed request learns that first, from any window.
  auto bound = core::json_bind<native_video::ShareOptions>(options);
  if (!bound) {
    return inv.reply.send(CommandAnswer::error(invalid_args_text("options", "native_screen_start", bound.error().text())));
  }
  if (!from_main(inv)) return inv.reply.send(CommandAnswer::error(std::string(kMainOnly)));
  // An unset lookup counts as no session, so a start is then refused with the same text as for a
  // stale generation.
  auto session = d.lookup ? d.lookup(generation) : std::nullopt;
  if (!session) return inv.reply.send(CommandAnswer::error(std::string(kSessionEnded)));
  answer_task<std::nullptr_t>(inv, d.runtime, run_start(*session, std::move(bound).value(), clock_of(d), capturers_of(d),
                                                           d.obs ? d.obs() : nullptr, revision),
                              "screen share failed");
}

// The stop answers null but for a track the room still shows.
boost::asio::awaitable<core::Expected<std::nullptr_t, std::string>> run_stop(VideoSession session,
                                                                             core::ClockPtr clock,
                                                                             std::uint64_t revision) {
  native_video::ShareEnvironment env{*clock, session.room, {}};
  auto stopping = native_video::stop_screen_share(session.share, std::move(env), revision);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return core::unexpected(stopped.error());
  co_return nullptr;
}

// Reads one unsigned argument from a JSON object payload; nothing stands for another payload kind,
// a missing key or a wrong type. In parsed JSON, 7 gives 7, while -1, 7.0 and "7" give nothing
// rather than being converted.
std::optional<std::uint64_t> u64_arg(const Inv& inv, const char* key) {
  const auto* payload = std::get_if<nlohmann::json>(&inv.request.payload);
  if (payload == nullptr || !payload->is_object() || !payload->contains(key)) return std::nullopt;
  const auto& value = (*payload)[key];
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

void native_screen_stop_body(const Deps& d, const Inv& inv) {
  // The window is checked before the arguments here, the reverse of start: a malformed stop from
  // another window is told about the window.
  if (!from_main(inv)) return inv.reply.send(CommandAnswer::error(std::string(kMainOnly)));
  const auto generation = u64_arg(inv, "generation");
  const auto revision = u64_arg(inv, "revision");
  if (!generation) return inv.reply.send(CommandAnswer::error(invalid_args_text("generation", "native_screen_stop", "expected u64")));
  if (!revision) return inv.reply.send(CommandAnswer::error(invalid_args_text("revision", "native_screen_stop", "expected u64")));
  auto session = d.lookup ? d.lookup(*generation) : std::nullopt;
  // With the session gone a stop succeeds with null, where a start would fail.
  if (!session) return inv.reply.send(CommandAnswer::value(nlohmann::json(nullptr)));
  answer_task<std::nullptr_t>(inv, d.runtime, run_stop(*session, clock_of(d), *revision), "screen share failed");
}

} // namespace

core::Expected<void, std::string> register_native_video_commands(CommandBodies& bodies,
                                                                const NativeVideoCommandDeps& deps) {
  // One clock for every share: the statistics tasks a start leaves behind keep using it.
  Deps resolved = deps;
  // With the field filled, `clock_of` hands each command this same pointer; left empty, it would
  // make a new clock per call, owned only by that command.
  resolved.clock = clock_of(deps);
  CommandBinder<Deps> bind(bodies, std::move(resolved));
  // Start's names stand in the order of its body's parameters after the invocation; stop lists
  // none, because it reads its own from the payload after the window check.
  bind.row<&native_screen_sources_body>("native_screen_sources")
      .row<&native_screen_start_body>("native_screen_start", {"generation", "revision", "options"})
      .row<&native_screen_stop_body>("native_screen_stop");
  return bind.result();
}

} // namespace vorn
