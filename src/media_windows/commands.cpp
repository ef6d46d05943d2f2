#include "media_windows/commands.h"

#include "bridge/command_binder.h"
#include "media_windows/twitch_sign_in_window.h"

namespace vorn {

namespace {

using Deps = MediaWindowsCommandDeps;
using Inv = CommandInvocation;

// Runs `work` on the main thread and answers with what it returns.
template <class Work>
void on_main(const Deps& d, const Inv& inv, Work work) {
  auto app = app_of(d.app);
  if (!app) {
    inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
    return;
  }
  app->run_on_main_thread([app = *app, reply = inv.reply, work = std::move(work)]() mutable {
    reply.send(binder_detail::to_answer_of(work(app)));
  });
}

void twitch_open_oauth_window_body(const Deps& d, const Inv& inv, std::string auth_url) {
  on_main(d, inv, [auth_url](const shell::App& app) { return open_twitch_sign_in(app, auth_url); });
}

} // namespace

core::Expected<void, std::string> register_media_windows_commands(CommandBodies& bodies, const Deps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&twitch_open_oauth_window_body>("twitch_open_oauth_window", {"authUrl"});
  return bind.result();
}

} // namespace vorn
