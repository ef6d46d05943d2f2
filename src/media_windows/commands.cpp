/*
 * Turns the media-window commands a page sends into calls on the Twitch, YouTube player, theater
 * and Studio functions. Each body receives the shared dependencies and the invocation, packs the
 * loose arguments and passes them on; the window work itself is done by the functions it calls.
 * Control takes one of several routes: handed to the main thread through on_main, run in place
 * through with_app, sent to the blocking pool, started as a task, or answered at once without the
 * application. Bodies that return void see to the reply through the invocation, while the others
 * return their result. The registration function at the end ties every body to its command name
 * and argument names.
 */
#include "media_windows/commands.h"

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "media_windows/studio.h"
#include "media_windows/theater_window.h"
#include "media_windows/twitch_sign_in_window.h"
#include "media_windows/twitch_windows.h"
#include "media_windows/youtube_player.h"

namespace vorn {

namespace {

using Deps = MediaWindowsCommandDeps;
using Inv = CommandInvocation;

// Runs `work` on the main thread and answers with what it returns.
template <class Work>
void on_main(const Deps& d, const Inv& inv, Work work) {
  // The application handle goes on unchecked, unlike in with_app, so a body using this route has
  // no missing-application branch of its own.
  answer_on_main(d.app, inv, std::move(work));
}

// The lambda owns a copy of the URL, so it does not depend on this body's parameters still
// existing when it runs.
void twitch_open_oauth_window_body(const Deps& d, const Inv& inv, std::string auth_url) {
  on_main(d, inv, [auth_url](const shell::App& app) { return open_twitch_sign_in(app, auth_url); });
}

// One body serves both Twitch windows: the window is a template argument, so chat and player
// become two functions that can be registered separately.
template <TwitchWindow Which>
void twitch_create_body(const Deps& d, const Inv& inv, std::string channel, double x, double y, double w, double h,
                        std::optional<std::string> anchor, std::optional<double> viewport_w,
                        std::optional<double> viewport_h, std::optional<bool> start_hidden) {
  // An absent start_hidden counts as false. The anchor and the viewport sizes stay optional, so
  // twitch_create can still tell a missing value from a given one.
  TwitchCreateArgs args{std::move(channel), FollowerRect{x, y, w, h}, std::move(anchor), viewport_w, viewport_h,
                        start_hidden.value_or(false)};
  on_main(d, inv, [args](const shell::App& app) { return twitch_create(app, Which, args); });
}

template <TwitchWindow Which>
void twitch_resize_body(const Deps& d, const Inv& inv, double x, double y, double w, double h,
                        std::optional<std::string> anchor, std::optional<double> viewport_w,
                        std::optional<double> viewport_h) {
  // Copies everything, the anchor string included, for the same reason as in the create body.
  // Which is a template argument and needs no capture.
  on_main(d, inv, [=](const shell::App& app) {
    return twitch_resize(app, Which, FollowerRect{x, y, w, h}, anchor, viewport_w, viewport_h);
  });
}

// Visibility is fixed at compile time, so show and hide take no arguments from the page. For
// example, twitch_chat_hide is the instance <chat, false> and ends in twitch_set_visible(app,
// chat, false).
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
  // The caller is checked first, so another window gets an error, while the main window gets a
  // normal answer of false.
  if (calling_window_label(inv) != "main") {
    return core::unexpected(std::string("Only the main window can control the viewer"));
  }
  return false;
}

// Waits on the main thread for up to six seconds, so it runs on the blocking pool.
void control_stream_pip_body(const Deps& d, const Inv& inv, std::string action) {
  // The application is looked up before any work is queued; without one the error is sent here and
  // the pool is not used. This body returns void, so the early return must send its own reply.
  auto app = app_of(d.app);
  if (!app) {
    inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
    return;
  }
  // The task owns its application, caller label and action, since it may outlive this call.
  // Running it on the main thread would block the very thread it waits for.
  answer_from_pool(inv, d.runtime, [app = *app, caller = calling_window_label(inv), action = std::move(action)] {
    return binder_detail::to_answer_of(control_stream_pip(app, caller, action));
  });
}

// Only the opacity and the caller's label are passed on. The other three parameters are unused but
// keep their places, matching the four argument names in the command's row.
core::Expected<bool, std::string> set_theater_overlay_body(const Deps&, const Inv& inv, double opacity,
                                                           bool /*click_through*/, bool /*on_top*/,
                                                           std::optional<bool> /*pip*/) {
  return set_theater_overlay(calling_window_label(inv), opacity);
}

// The player commands are synchronous: they run on the main thread, where the windows are.
template <class Work>
PlayerResult with_app(const Deps& d, Work work) {
  // The work runs before this function returns, which is why the callers' lambdas may capture
  // their locals by reference. Moving the call to another thread or a later time would leave those
  // references dangling.
  auto app = app_of(d.app);
  if (!app) return core::unexpected(std::string(kNoAppText));
  return work(*app);
}

PlayerResult youtube_player_layout_body(const Deps& d, const Inv& inv, std::string id, double x, double y, double w,
                                        double h, bool visible, std::optional<bool> panel_visible,
                                        std::optional<double> viewport_w, std::optional<double> viewport_h) {
  // The four numbers become one FollowerRect in the order x, y, w, h, the order of its fields.
  PlayerLayout layout{std::move(id), FollowerRect{x, y, w, h}, visible, panel_visible, viewport_w, viewport_h};
  return with_app(d, [&](const shell::App& app) { return youtube_player_layout(app, calling_window_label(inv), layout); });
}

PlayerResult youtube_player_control_body(const Deps& d, const Inv& inv, std::string id, std::string method,
                                         nlohmann::json args) {
  return with_app(d, [&](const shell::App& app) {
    return youtube_player_control(app, calling_window_label(inv), id, method, args);
  });
}

PlayerResult youtube_player_destroy_body(const Deps& d, const Inv& inv, std::string id) {
  return with_app(d, [&](const shell::App& app) { return youtube_player_destroy(app, calling_window_label(inv), id); });
}

PlayerResult youtube_player_snapshot_body(const Deps& d, const Inv& inv, nlohmann::json snapshot) {
  // Parsing comes before the application look-up, so a malformed snapshot is answered with the
  // parser's own error even when there is no application.
  auto parsed = parse_player_snapshot(snapshot);
  if (!parsed) return core::unexpected(parsed.error());
  return with_app(d, [&](const shell::App& app) {
    return youtube_player_snapshot(app, calling_window_label(inv), *parsed);
  });
}

// On this platform the Studio opens in the browser, never in a window of ours.
core::Expected<std::nullptr_t, std::string> open_studio_window_body(const Deps&, const Inv&,
                                                                   std::optional<std::string> /*project_id*/) {
  return core::unexpected(std::string(kStudioNeedsBrowser));
}

void studio_access_token_body(const Deps& d, const Inv& inv, std::optional<std::string> held) {
  auto app = app_of(d.app);
  if (!app) {
    inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
    return;
  }
  // A clock given in the dependencies wins; a null one is replaced by a new steady clock, so the
  // task receives a usable clock either way.
  core::ClockPtr clock = d.clock ? d.clock : std::make_shared<core::SteadyClock>();
  answer_task(inv, d.runtime, studio_access_token(*app, calling_window_label(inv), std::move(held), std::move(clock)),
              kMainDidNotAnswer);
}

void end_studio_session_body(const Deps& d, const Inv& inv) {
  // Only the show_main_window callback is copied into the closure, so the work holds no reference
  // to the dependencies.
  on_main(d, inv, [show = d.show_main_window](const shell::App& app) { return end_studio_session(app, show); });
}

// Needs no application: the id, the caller's label and both optional values go straight to
// studio_token_reply, and this body does not check which of the two is set.
core::Expected<void, std::string> studio_token_reply_body(const Deps&, const Inv& inv, std::uint64_t id,
                                                          std::optional<std::string> token,
                                                          std::optional<std::string> error) {
  return studio_token_reply(calling_window_label(inv), id, std::move(token), std::move(error));
}

PlayerResult studio_voice_to_main_body(const Deps& d, const Inv& inv, std::string message) {
  return with_app(d, [&](const shell::App& app) { return studio_voice_to_main(app, calling_window_label(inv), message); });
}

PlayerResult studio_voice_to_studio_body(const Deps& d, const Inv& inv, std::string message) {
  return with_app(d,
                  [&](const shell::App& app) { return studio_voice_to_studio(app, calling_window_label(inv), message); });
}

} // namespace

// Adds one row per command to `bodies` and reports the outcome once, after the last row.
core::Expected<void, std::string> register_media_windows_commands(CommandBodies& bodies, const Deps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  // These must be compile-time constants because they are used as template arguments in the rows
  // below.
  constexpr auto chat = TwitchWindow::chat;
  constexpr auto player = TwitchWindow::player;
  // The names in a row follow the order of the body's parameters after the dependencies and the
  // invocation. They are plain strings, so the compiler cannot notice "w" and "h" being swapped: a
  // 400 by 300 request would then arrive as 300 by 400. A parameter added to a body needs its name
  // at the same position here.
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
      .row<&set_theater_overlay_body>("set_theater_overlay", {"opacity", "clickThrough", "onTop", "pip"})
      .row<&youtube_player_layout_body>("youtube_player_layout", {"id", "x", "y", "w", "h", "visible", "panelVisible",
                                                                  "viewportW", "viewportH"})
      .row<&youtube_player_control_body>("youtube_player_control", {"id", "method", "args"})
      .row<&youtube_player_destroy_body>("youtube_player_destroy", {"id"})
      .row<&youtube_player_snapshot_body>("youtube_player_snapshot", {"snapshot"})
      .row<&open_studio_window_body>("open_studio_window", {"projectId"})
      .row<&studio_access_token_body>("studio_access_token", {"held"})
      .row<&end_studio_session_body>("end_studio_session")
      .row<&studio_token_reply_body>("studio_token_reply", {"id", "token", "error"})
      .row<&studio_voice_to_main_body>("studio_voice_to_main", {"message"})
      .row<&studio_voice_to_studio_body>("studio_voice_to_studio", {"message"});
  return bind.result();
}

} // namespace vorn
