#include "media_windows/commands.h"

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "media_windows/theater_window.h"
#include "media_windows/twitch_sign_in_window.h"
#include "media_windows/twitch_windows.h"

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

template <TwitchWindow Which>
void twitch_create_body(const Deps& d, const Inv& inv, std::string channel, double x, double y, double w, double h,
                        std::optional<std::string> anchor, std::optional<double> viewport_w,
                        std::optional<double> viewport_h, std::optional<bool> start_hidden) {
  TwitchCreateArgs args{std::move(channel), FollowerRect{x, y, w, h}, std::move(anchor), viewport_w, viewport_h,
                        start_hidden.value_or(false)};
  on_main(d, inv, [args](const shell::App& app) { return twitch_create(app, Which, args); });
}

template <TwitchWindow Which>
void twitch_resize_body(const Deps& d, const Inv& inv, double x, double y, double w, double h,
                        std::optional<std::string> anchor, std::optional<double> viewport_w,
                        std::optional<double> viewport_h) {
  on_main(d, inv, [=](const shell::App& app) {
    return twitch_resize(app, Which, FollowerRect{x, y, w, h}, anchor, viewport_w, viewport_h);
  });
}

template <TwitchWindow Which, bool Visible>
void twitch_visible_body(const Deps& d, const Inv& inv) {
  on_main(d, inv, [](const shell::App& app) { return twitch_set_visible(app, Which, Visible); });
}

template <TwitchWindow Which>
void twitch_destroy_body(const Deps& d, const Inv& inv) {
  on_main(d, inv, [](const shell::App& app) { return twitch_destroy(app, Which); });
}

// The viewers answer to the main window only; on this platform neither the
// system picture-in-picture nor the theater overlay exists.
core::Expected<bool, std::string> viewer_supported_body(const Deps&, const Inv& inv) {
  if (calling_window_label(inv) != "main") {
    return core::unexpected(std::string("Only the main window can control the viewer"));
  }
  return false;
}

// Waits on the main thread for up to six seconds, so it runs on the blocking pool.
void control_stream_pip_body(const Deps& d, const Inv& inv, std::string action) {
  auto app = app_of(d.app);
  if (!app) {
    inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
    return;
  }
  answer_from_pool(inv, d.runtime, [app = *app, caller = calling_window_label(inv), action = std::move(action)] {
    return binder_detail::to_answer_of(control_stream_pip(app, caller, action));
  });
}

core::Expected<bool, std::string> set_theater_overlay_body(const Deps&, const Inv& inv, double opacity,
                                                           bool /*click_through*/, bool /*on_top*/,
                                                           std::optional<bool> /*pip*/) {
  return set_theater_overlay(calling_window_label(inv), opacity);
}

} // namespace

core::Expected<void, std::string> register_media_windows_commands(CommandBodies& bodies, const Deps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  constexpr auto chat = TwitchWindow::chat;
  constexpr auto player = TwitchWindow::player;
  bind.row<&twitch_open_oauth_window_body>("twitch_open_oauth_window", {"authUrl"})
      .row<&twitch_create_body<chat>>("twitch_chat_create",
                                      {"channel", "x", "y", "w", "h", "anchor", "viewportW", "viewportH", "startHidden"})
      .row<&twitch_resize_body<chat>>("twitch_chat_resize", {"x", "y", "w", "h", "anchor", "viewportW", "viewportH"})
      .row<&twitch_visible_body<chat, true>>("twitch_chat_show")
      .row<&twitch_visible_body<chat, false>>("twitch_chat_hide")
      .row<&twitch_destroy_body<chat>>("twitch_chat_destroy")
      .row<&twitch_create_body<player>>("twitch_player_create",
                                        {"channel", "x", "y", "w", "h", "anchor", "viewportW", "viewportH", "startHidden"})
      .row<&twitch_resize_body<player>>("twitch_player_resize", {"x", "y", "w", "h", "anchor", "viewportW", "viewportH"})
      .row<&twitch_visible_body<player, true>>("twitch_player_show")
      .row<&twitch_visible_body<player, false>>("twitch_player_hide")
      .row<&twitch_destroy_body<player>>("twitch_player_destroy")
      .row<&viewer_supported_body>("stream_pip_supported")
      .row<&viewer_supported_body>("theater_overlay_supported")
      .row<&control_stream_pip_body>("control_stream_pip", {"action"})
      .row<&set_theater_overlay_body>("set_theater_overlay", {"opacity", "clickThrough", "onTop", "pip"});
  return bind.result();
}

} // namespace vorn
