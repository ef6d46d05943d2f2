/*
 * Binds three camera commands of the web interface to the native camera operations. Each body
 * first checks that the call comes from the main window, then hands a coroutine to answer_task,
 * which carries its outcome to the caller. Start and stop also look up the voice session by
 * generation and work on that session's camera state and room.
 */
#include "media/native_camera/commands.h"

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "bridge/command_tasks.h"

namespace vorn {

namespace {

using Deps = NativeCameraCommandDeps;
using Inv = CommandInvocation;
using native_camera::CameraOptions;
using native_camera::kMainWindowOnly;
using native_camera::kVoiceSessionEnded;

constexpr std::string_view kMainWindow = "main";

native_camera::CameraServices services_of(const Deps& d) {
  native_camera::CameraServices services;
  services.runtime = d.runtime;
  // A new clock for each command is enough, because one start takes its feed's start time, frame
  // stamps and deadlines from the same services.
  services.clock = d.clock ? d.clock : std::make_shared<core::SteadyClock>();
  services.io = d.io ? d.io : linux_camera::system_v4l2_io();
  return services;
}

std::optional<CameraSession> session_of(const Deps& d, std::uint64_t generation) {
  // With no lookup set, the answer is the same as for a session that has ended.
  if (!d.session_for_video) return std::nullopt;
  return d.session_for_video(generation);
}

void refuse(const Inv& inv, std::string_view text) { inv.reply.send(CommandAnswer::error(std::string(text))); }

void native_camera_devices_body(const Deps& d, const Inv& inv) {
  if (calling_window_label(inv) != kMainWindow) return refuse(inv, kMainWindowOnly);
  answer_task<std::vector<native_camera::CameraDevice>>(inv, d.runtime, native_camera::list_camera_devices(services_of(d)),
                                                        kInterruptedText);
}

// Gives a successful void result a value to answer with, null, and passes the error text on
// unchanged.
boost::asio::awaitable<core::Expected<std::nullptr_t, std::string>> as_null(
    boost::asio::awaitable<core::Expected<void, std::string>> task) {
  auto done = co_await std::move(task);
  if (!done) co_return core::unexpected(std::move(done).error());
  co_return nullptr;
}

void native_camera_start_body(const Deps& d, const Inv& inv, std::uint64_t generation, std::uint64_t revision,
                              nlohmann::json options) {
  if (calling_window_label(inv) != kMainWindow) return refuse(inv, kMainWindowOnly);
  // Options are read before the session is looked up, so malformed options are reported even when
  // the session has ended.
  auto read = core::json_bind<CameraOptions>(options);
  if (!read) return refuse(inv, invalid_args_text("options", "native_camera_start", read.error().text()));
  auto session = session_of(d, generation);
  if (!session) return refuse(inv, kVoiceSessionEnded);
  answer_task<std::nullptr_t>(
      inv, d.runtime,
      as_null(native_camera::start_camera(services_of(d), session->camera, session->room, revision, std::move(*read))),
      kInterruptedText);
}

void native_camera_stop_body(const Deps& d, const Inv& inv, std::uint64_t generation, std::uint64_t revision) {
  if (calling_window_label(inv) != kMainWindow) return refuse(inv, kMainWindowOnly);
  auto session = session_of(d, generation);
  // Without a session there is nothing to stop, so this counts as success, whereas a start is
  // refused.
  if (!session) return inv.reply.send(CommandAnswer::value(nullptr));
  answer_task<std::nullptr_t>(
      inv, d.runtime, as_null(native_camera::stop_camera(services_of(d), session->camera, session->room, revision)),
      kInterruptedText);
}

} // namespace

core::Expected<void, std::string> register_native_camera_commands(CommandBodies& bodies, NativeCameraCommandDeps deps) {
  CommandBinder<Deps> bind(bodies, std::move(deps));
  bind.row<&native_camera_devices_body>("native_camera_devices");
  // The names stand in the order of the body's parameters after the deps and the invocation;
  // change both together.
  bind.row<&native_camera_start_body>("native_camera_start", {"generation", "revision", "options"});
  bind.row<&native_camera_stop_body>("native_camera_stop", {"generation", "revision"});
  return bind.result();
}

} // namespace vorn
