/*
 * Runs the undecorated Twitch player and chat windows that sit over a rectangle of an anchor
 * window. Creating one checks the channel, builds the page address and stores the follow record,
 * then either navigates the existing window or makes a hidden one, which is tracked, placed and
 * only then shown. Resizing updates the same record before it moves the window. Each page also
 * gets a script that hides parts of Twitch's own interface.
 */
#include "media_windows/twitch_windows.h"

#include <algorithm>
#include <cstdio>

#include <glib.h>

#include "media_windows/window_posts.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop";

// The texts that differ between the two windows. The two error prefixes end in a colon and a space
// because the reason is appended to them.
struct Kind {
  std::string_view navigate_error;
  std::string_view create_error;
  std::string_view missing;
  std::string_view created;
  std::string_view reused;
  std::string_view destroyed;
};

const Kind& kind(TwitchWindow which) {
  // Initialised by position, so the order must follow the fields of `Kind`; all of them are string
  // views and a swap would still compile.
  static const Kind chat{"navigate twitch chat window: ", "create twitch chat window: ",
                         "twitch chat webview not found", "Twitch chat follower window created",
                         "Twitch chat follower window reused (navigated)", "Destroyed Twitch chat window"};
  static const Kind player{"navigate twitch window: ", "create twitch window: ", "twitch webview not found",
                           "Twitch player follower window created",
                           "Twitch player follower window reused (navigated)", "Destroyed Twitch player window"};
  return which == TwitchWindow::chat ? chat : player;
}

// The text as a string literal: quotes, backslashes and control characters escaped.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall under the control
  // character test; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// The style element's id makes `inject` repeatable: it returns at once when the style is present,
// which also ends the round started by its own insertion. The observer watches only direct
// children of the root and the head, enough to put the style back when the page removes it or
// replaces the head.
constexpr std::string_view kChatScript = R"JS((function () {
  var CSS = '.stream-chat-header,.chat-header,.chat-room__header,[data-test-selector="chat-room-header-label"]{display:none!important}'
    + '.community-highlight-stack,.community-highlight-stack__backlog-card,.community-highlight-stack__card,'
    + '[data-a-target^="community-highlight-stack"],[data-test-selector="community-highlights"]{display:none!important}'
    + '.channel-leaderboard,.channel-leaderboard-header,[data-test-selector="channel-leaderboard-header"]{display:none!important}'
    + '.chat-scrollable-area__message-container{padding-top:4px!important}';
  function inject() {
    if (document.getElementById('vorn-twitch-chat-css')) return;
    var style = document.createElement('style');
    style.id = 'vorn-twitch-chat-css';
    style.textContent = CSS;
    (document.head || document.documentElement).appendChild(style);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', inject, { once: true });
  else inject();
  try {
    var observer = new MutationObserver(inject);
    observer.observe(document.documentElement, { childList: true });
    observer.observe(document.head || document.documentElement, { childList: true });
  } catch (e) {}
})();)JS";

// The style sheet covers known selectors, and `scrub` hides buttons and links by exact text or by
// their data attribute: "Follow" matches, "Following" does not. Elements inside the player
// controls are skipped first, so playback buttons stay. Page changes within 200 ms share one pass,
// and hiding an element does not start another because only child list changes are observed.
constexpr std::string_view kPlayerScript = R"JS((function () {
  var CSS = '[data-a-target="player-overlay-follow-button"],[data-a-target="player-overlay-subscribe-button"],'
    + '[data-a-target="player-overlay-gift-button"],[data-a-target*="follow-button"],[data-a-target*="subscribe-button"],'
    + '[data-a-target*="gift-button"],.player-overlay__metadata,.player-overlay__player-info,'
    + '.player-overlay__watch-party,.channel-info-content{display:none!important}';
  function inject() {
    if (document.getElementById('vorn-twitch-player-css')) return;
    var style = document.createElement('style');
    style.id = 'vorn-twitch-player-css';
    style.textContent = CSS;
    (document.head || document.documentElement).appendChild(style);
  }
  var CHROME = '[data-a-target="player-controls"],[data-a-target="player-volume-button"],'
    + '[data-a-target="player-mute-unmute-button"],[data-a-target="player-play-pause-button"],'
    + '[data-a-target="player-fullscreen-button"],[data-a-target="player-settings-button"],'
    + '.player-controls,.video-player__default-player video';
  function isPlayerChrome(el) {
    return !!(el && el.closest && el.closest(CHROME));
  }
  var LABEL = /^(Follow|Gift a Sub|Subscribe|Sign In|Sign in)$/i;
  var TARGET = /^(player-overlay-)?(follow|subscribe|gift)(-button)?$/;
  var PART = /follow-button|subscribe-button|gift-button/;
  function scrub() {
    inject();
    var nodes = document.querySelectorAll('button,a,[role="button"]');
    for (var i = 0; i < nodes.length; i++) {
      var el = nodes[i];
      if (isPlayerChrome(el)) continue;
      var text = (el.textContent || '').replace(/\s+/g, ' ').trim();
      var target = (el.getAttribute('data-a-target') || '').toLowerCase();
      if (LABEL.test(text) || TARGET.test(target) || PART.test(target)) {
        el.style.setProperty('display', 'none', 'important');
      }
    }
  }
  var pending = false;
  function schedule() {
    if (pending) return;
    pending = true;
    setTimeout(function () { pending = false; scrub(); }, 200);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', scrub, { once: true });
  else scrub();
  try {
    new MutationObserver(schedule).observe(document, { childList: true, subtree: true });
  } catch (e) {}
})();)JS";

// When `update_child_window` returns false, the bounds are set directly and that call's error, if
// there is one, becomes the result.
TwitchResult place(const shell::App& app, const shell::WebviewWindow& window, std::string_view anchor,
                   const FollowerRect& rect) {
  if (update_child_window(app, window, anchor, rect)) return {};
  return set_child_window_bounds(app, anchor, window, rect);
}

void log_create(std::string_view message, std::string_view channel, const std::string& url, std::string_view anchor,
                const FollowerRect& rect) {
  VORN_INFO(kLogTarget, std::string(message), core::LogField("channel", std::string(channel)),
            core::LogField("url", url), core::LogField("anchor", std::string(anchor)),
            core::LogField("x", std::to_string(rect.x)), core::LogField("y", std::to_string(rect.y)),
            core::LogField("w", std::to_string(rect.w)), core::LogField("h", std::to_string(rect.h)));
}

} // namespace

// Lowercases first and then tests bytes, so the limit of 25 applies to the lowered text: `Foo_Bar`
// gives `foo_bar`, while `foo-bar` and an empty name are errors. The error quotes the lowered text
// with its control characters escaped.
core::Expected<std::string, std::string> normalize_twitch_channel(std::string_view channel) {
  std::string lowered;
  // `g_utf8_strdown` needs valid UTF-8. Other input is kept as it is and then fails the ASCII test
  // below.
  if (g_utf8_validate(channel.data(), static_cast<gssize>(channel.size()), nullptr)) {
    gchar* down = g_utf8_strdown(channel.data(), static_cast<gssize>(channel.size()));
    lowered = down;
    g_free(down);
  } else {
    lowered = std::string(channel);
  }
  const bool valid = !lowered.empty() && lowered.size() <= 25 && std::all_of(lowered.begin(), lowered.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!valid) return core::unexpected("invalid twitch channel: " + string_literal(lowered));
  return lowered;
}

// The channel goes into the address without percent-encoding, so pass the result of
// `normalize_twitch_channel`: its letters, digits and underscores need none. Channel `foo` gives
// the chat path `/popout/foo/chat`.
std::string twitch_follower_url(TwitchWindow which, std::string_view channel) {
  if (which == TwitchWindow::chat) {
    return "https://" + std::string(kTwitchChatHost) + "/popout/" + std::string(channel) + "/chat?popout=&darkpopout";
  }
  return "https://" + std::string(kTwitchPlayerHost) + "/?channel=" + std::string(channel) + "&parent=" +
         std::string(kTwitchPlayerHost) + "&autoplay=true&muted=true";
}

std::string_view twitch_page_script(TwitchWindow which) {
  return which == TwitchWindow::chat ? kChatScript : kPlayerScript;
}

// Without an anchor the main window is used. The channel is checked before the follow record is
// written, so a bad name leaves the record as it was; a failure after that point leaves the new
// anchor and rectangle stored.
TwitchResult twitch_create(const shell::App& app, TwitchWindow which, const TwitchCreateArgs& args) {
  const Kind& k = kind(which);
  const std::string anchor = args.anchor.value_or(std::string(kMainWindowLabel));
  record_viewport_width(anchor, args.viewport_w, args.viewport_h);
  auto channel = normalize_twitch_channel(args.channel);
  if (!channel) return core::unexpected(channel.error());
  const std::string url = twitch_follower_url(which, *channel);
  // Written before any window is touched, so follower code that runs during the steps below reads
  // the new target.
  set_twitch_follow(which, anchor, args.rect);
  const std::string label(twitch_window_label(which));

  if (auto window = app.window(label)) {
    // Hidden before navigating, so the new page does not appear in a window that was asked to
    // start hidden.
    if (args.start_hidden) {
      if (auto hidden = hide_child_window(app, *window); !hidden) return hidden;
    }
    auto view = window->webview();
    if (!view) return core::unexpected(std::string(k.navigate_error) + "no webview");
    if (auto navigated = view->navigate(url); !navigated) {
      return core::unexpected(std::string(k.navigate_error) + navigated.error());
    }
    (void)window->set_resizable(false);
    // Placed before it is shown, so a hidden window does not appear at its old position first.
    if (auto placed = place(app, *window, anchor, args.rect); !placed) return placed;
    if (!args.start_hidden) (void)show_child_window(app, *window);
    (void)view->eval(std::string(twitch_page_script(which)));
    log_create(k.reused, *channel, url, anchor, args.rect);
    return {};
  }

  shell::WindowConfig config;
  config.label = label;
  config.url = url;
  config.decorations = false;
  config.resizable = false;
  // Starts hidden whatever the caller asked; the window is shown at the end, once it has been
  // placed.
  config.visible = false;
  config.skip_taskbar = true;
  config.width = std::max(args.rect.w, kTwitchMinWindowSize);
  config.height = std::max(args.rect.h, kTwitchMinWindowSize);
  // `std::max` returns its first argument when the comparison is false, so a NaN width gets
  // through it. Every comparison with NaN is false, so the negated test catches it, where
  // `config.width < kTwitchMinWindowSize` would not.
  if (!(config.width >= kTwitchMinWindowSize)) config.width = kTwitchMinWindowSize;  // NaN
  if (!(config.height >= kTwitchMinWindowSize)) config.height = kTwitchMinWindowSize;
  // The anchor owns the new window if it exists, otherwise the main window does, and with neither
  // nothing is created. The follow record and the tracking keep the requested anchor even when the
  // main window is the owner.
  std::string owner;
  if (app.window(anchor)) owner = anchor;
  else if (app.window(kMainWindowLabel)) owner = std::string(kMainWindowLabel);
  else return core::unexpected(std::string("anchor window not found"));
  shell::CreateOptions options;
  options.transient_for = owner;
  // A new window receives the script as an init script, while a reused one has it evaluated after
  // navigating.
  options.init_scripts.emplace_back(twitch_page_script(which));
  shell::App shell_app = app;
  auto window = shell_app.create_window(config, options);
  if (!window) return core::unexpected(std::string(k.create_error) + window.error());
  (void)track_child_window(app, *window, anchor, true);
  if (auto placed = finish_child_window(app, anchor, *window, args.rect); !placed) return placed;
  if (!args.start_hidden) {
    if (auto shown = show_child_window(app, *window); !shown) return shown;
  }
  log_create(k.created, *channel, url, anchor, args.rect);
  return {};
}

// The record is updated even when the window does not exist and the call returns an error, so the
// last requested rectangle is kept.
TwitchResult twitch_resize(const shell::App& app, TwitchWindow which, const FollowerRect& rect,
                           const std::optional<std::string>& anchor, std::optional<double> viewport_w,
                           std::optional<double> viewport_h) {
  // Without an anchor argument the window stays with the one already recorded, which is `main`
  // until something sets another.
  const std::string used = anchor.value_or(twitch_follow(which).anchor);
  set_twitch_follow(which, used, rect);
  auto window = app.window(twitch_window_label(which));
  if (!window) return core::unexpected(std::string(kind(which).missing));
  record_viewport_width(used, viewport_w, viewport_h);
  return place(app, *window, used, rect);
}

// A window that does not exist counts as success, for showing as well as hiding.
TwitchResult twitch_set_visible(const shell::App& app, TwitchWindow which, bool visible) {
  auto window = app.window(twitch_window_label(which));
  if (!window) return {};
  return visible ? show_child_window(app, *window) : hide_child_window(app, *window);
}

// Can be repeated: with no window there is nothing to do and the call succeeds. The follow record
// is not reset here.
TwitchResult twitch_destroy(const shell::App& app, TwitchWindow which) {
  auto window = app.window(twitch_window_label(which));
  if (!window) return {};
  post_window_close(*window);
  VORN_DEBUG(kLogTarget, std::string(kind(which).destroyed));
  return {};
}

} // namespace vorn
