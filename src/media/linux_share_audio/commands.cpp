/*
 * Answers the bridge command that lists the applications a share can take sound from. Its body
 * refuses every window but `main`, needs a runtime, and hands a coroutine to the answer task. The
 * coroutine puts the blocking discovery on the runtime's pool and races it against a timeout, so a
 * slow sound server cannot hold the reply back.
 */
#include "media/linux_share_audio/commands.h"

#include <chrono>
#include <memory>

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "media/linux_share_audio/desktop_audio.h"

namespace vorn {

namespace {

using Deps = LinuxShareAudioCommandDeps;
using Inv = CommandInvocation;

// One second more than the 3 s and 2 s limits together, so discovery normally reports its own
// error before this wait ends.
constexpr auto kAppListingWait = std::chrono::seconds(6);
constexpr const char* kMainOnly = "video is owned by the main window";

// The listing keeps its own 3 s connection and 2 s discovery limits on the
// blocking pool; the command stops waiting for it after 6 s.
boost::asio::awaitable<core::Expected<nlohmann::ordered_json, std::string>> list_audio_apps(
    core::Runtime& runtime, core::ClockPtr clock, linux_share_audio::SoundServerEnv env) {
  // The environment is copied into the job, which may still run on the pool after a timeout has
  // ended this coroutine.
  auto job = [env] () -> core::Expected<nlohmann::ordered_json, std::string> {
    auto apps = linux_share_audio::discover_audio_apps(env);
    if (!apps) return core::unexpected(apps.error());
    return linux_share_audio::apps_json(apps.value());
  };
  auto blocking = core::run_blocking_or_fail(runtime, std::move(job), "audio apps failed");
  auto racing = core::with_timeout(*clock, kAppListingWait, std::move(blocking));
  auto outcome = co_await std::move(racing);
  // An empty outcome means only the timeout; an error of the discovery itself lies inside the
  // value and is passed on below.
  if (!outcome) co_return core::unexpected(std::string("audio apps timed out"));
  co_return std::move(outcome).value();
}

void native_screen_audio_apps_body(const Deps& d, const Inv& inv) {
  if (calling_window_label(inv) != "main") return inv.reply.send(CommandAnswer::error(std::string(kMainOnly)));
  if (d.runtime == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoRuntimeText)));
  core::ClockPtr clock = d.clock ? d.clock : std::make_shared<core::SteadyClock>();
  answer_task<nlohmann::ordered_json>(inv, d.runtime, list_audio_apps(*d.runtime, clock, d.env), "audio apps failed");
}

} // namespace

core::Expected<void, std::string> register_linux_share_audio_commands(CommandBodies& bodies,
                                                                      const LinuxShareAudioCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&native_screen_audio_apps_body>("native_screen_audio_apps");
  return bind.result();
}

} // namespace vorn
