/*
 * Keeps a session for each YouTube player window and carries out layouts, playback commands,
 * fullscreen exit and removal. A window is found by a label built from its owner's label and a
 * session id, so a page's layout and control requests reach only its own players. Each layout
 * picks one of three presentations and stores it; the follower pass later reads it with the stored
 * rectangle to list the players that move with their owner. The sessions sit in one registry
 * behind a mutex, which is released before windows are touched. Removal drops the session first
 * and only then queues the destruction of the window.
 */
#include "media_windows/youtube_player.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include "bridge/command_binding.h"
#include "media_windows/window_posts.h"
#include "records/breadcrumbs.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

constexpr std::string_view kLogTarget = "vorn_desktop";
constexpr std::string_view kLogContext = "youtube:player";
constexpr std::size_t kSessionIdLength = 36;
constexpr std::size_t kMaxControlArgs = 3;
// A method outside this list is refused before any script text is built.
constexpr std::array<std::string_view, 8> kPlayerMethods = {"playVideo",     "pauseVideo",   "stopVideo",
                                                            "seekTo",        "setVolume",    "loadVideoById",
                                                            "cueVideoById",  "reaction"};

// The registry keeps insertion order: the follower pass walks it on every
// window move, and a vector of a handful of players is the cheapest to walk.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::string, YouTubePlayerSession>> sessions;  // guarded by mutex

  // The caller must hold the mutex. The pointer is good only while it is held and until a session
  // is added or erased, since the vector may then move its elements.
  YouTubePlayerSession* find(std::string_view label) {
    for (auto& [key, session] : sessions) {
      if (key == label) return &session;
    }
    return nullptr;
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// A state that cannot be read counts as unavailable, so the player is hidden rather than left over
// a window in an unknown state.
[[nodiscard]] bool owner_available(const shell::WebviewWindow& owner) {
  auto minimized = owner.is_minimized();
  if (!minimized || *minimized) return false;
  auto visible = owner.is_visible();
  return visible && *visible;
}

// A player that is not visible, or whose visibility cannot be read, is shown.
PlayerResult show_if_hidden(const shell::WebviewWindow& player) {
  auto visible = player.is_visible();
  if (visible && *visible) return {};
  if (auto shown = player.show(); !shown) return core::unexpected(shown.error());
  return {};
}

PlayerResult hide_youtube_player(const shell::WebviewWindow& player) {
  if (auto hidden = player.hide(); !hidden) return core::unexpected(hidden.error());
  return {};
}

std::string warn_youtube_hide_failed(const shell::WebviewWindow& player, const std::string& error) {
  VORN_WARN(kLogTarget, "YouTube player hide failed", {"context", kLogContext}, {"player", player.label()},
            {"error", error});
  return error;
}

// Sizes below 1 are raised to 1, so a rectangle with a width of 0 still gives a window size to
// work with. Position and size are set only when they differ or cannot be read, which spares the
// window needless changes when a layout repeats. Showing comes last, so a hidden player does not
// appear at its old place first.
PlayerResult place_shown_player(const shell::App& app, std::string_view caller, const shell::WebviewWindow& player,
                                const FollowerRect& rect) {
  const FollowerRect sized{rect.x, rect.y, std::max(rect.w, 1.0), std::max(rect.h, 1.0)};
  auto bounds = place_follower_window(app, caller, sized);
  if (!bounds) return core::unexpected(bounds.error());
  auto position = player.outer_position();
  if (!position || position->first != bounds->x || position->second != bounds->y) {
    if (auto moved = player.set_position(bounds->x, bounds->y); !moved) return core::unexpected(moved.error());
  }
  auto size = player.inner_size();
  if (!size || size->first != bounds->width || size->second != bounds->height) {
    if (auto sized_ok = player.set_physical_size(bounds->width, bounds->height); !sized_ok) {
      return core::unexpected(sized_ok.error());
    }
  }
  return show_if_hidden(player);
}

} // namespace

// Tests the length and the characters, not the placing of the dashes. The fixed length is what
// lets is_owned_player_label tell where the owner ends and the id begins.
bool is_player_session_id(std::string_view id) {
  return id.size() == kSessionIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

std::string youtube_player_label(std::string_view owner, std::string_view id) {
  std::string label(kYoutubePlayerLabelPrefix);
  label.append(owner).append("-").append(id);
  return label;
}

// Takes the label apart in the order youtube_player_label builds it. The id check at the end keeps
// owners with a common beginning apart: for a player of "main-2", the owner "main" leaves "2-" and
// the id, 38 characters instead of 36, so the answer is false.
bool is_owned_player_label(std::string_view label, std::string_view owner) {
  if (!label.starts_with(kYoutubePlayerLabelPrefix)) return false;
  label.remove_prefix(kYoutubePlayerLabelPrefix.size());
  if (!label.starts_with(owner)) return false;
  label.remove_prefix(owner.size());
  if (!label.starts_with('-')) return false;
  return is_player_session_id(label.substr(1));
}

std::string_view presentation_name(std::optional<PlayerPresentation> presentation) {
  if (!presentation) return "none";
  switch (*presentation) {
    case PlayerPresentation::hidden:
      return "hidden";
    case PlayerPresentation::shown:
      return "shown";
    case PlayerPresentation::fullscreen:
      return "fullscreen";
  }
  return "none";
}

// Answers a copy, so it can be used without the lock, but changing it does not change the
// registry.
std::optional<YouTubePlayerSession> youtube_player_session(std::string_view label) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (const auto* session = r.find(label)) return *session;
  return std::nullopt;
}

// A session stored under a known label replaces the old one in place and keeps its position in the
// order; a new label goes to the end.
void put_youtube_player_session(std::string label, YouTubePlayerSession session) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto* existing = r.find(label)) {
    *existing = std::move(session);
    return;
  }
  r.sessions.emplace_back(std::move(label), std::move(session));
}

core::Expected<PlayerSnapshot, std::string> parse_player_snapshot(const nlohmann::json& value) {
  auto bound = core::json_bind<PlayerSnapshot>(value);
  if (!bound) return core::unexpected(invalid_args_text("snapshot", "youtube_player_snapshot", bound.error().text()));
  return std::move(bound).value();
}

// The id, the window and the bounds are checked before anything is stored, so a layout refused by
// these checks leaves the session as it was.
PlayerResult youtube_player_layout(const shell::App& app, std::string_view caller, const PlayerLayout& layout) {
  if (!is_player_session_id(layout.id)) return core::unexpected(std::string(kInvalidPlayerSession));
  const std::string label = youtube_player_label(caller, layout.id);
  auto player = app.window(label);
  if (!player) return core::unexpected(std::string(kYoutubePlayerClosed));
  const FollowerRect& rect = layout.rect;
  // The later clamp raises small sizes but would let NaN and infinity through, so they are refused
  // here.
  if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.w) || !std::isfinite(rect.h)) {
    return core::unexpected(std::string(kInvalidPlayerBounds));
  }
  record_viewport_width(caller, layout.viewport_w, layout.viewport_h);

  auto owner = app.window(caller);
  const bool available = owner && owner_available(*owner);

  bool host_fullscreened = false;
  std::optional<PlayerPresentation> previous;
  {
    // The fields are copied out so the lock is free again before any window call.
    // leave_youtube_fullscreen below takes the same mutex, which cannot be locked twice by one
    // thread.
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto* session = r.find(label)) {
      host_fullscreened = session->host_fullscreened;
      previous = session->presentation;
    }
  }
  const bool panel_visible = layout.panel_visible.value_or(true);
  PlayerPresentation now = PlayerPresentation::hidden;
  // Fullscreen outranks `layout.visible`: with a usable owner and a visible panel, a fullscreen
  // player stays up even when `visible` is false. A minimized owner or a hidden panel hides the
  // player in either case.
  if (available && panel_visible) {
    if (host_fullscreened) {
      now = PlayerPresentation::fullscreen;
    } else if (layout.visible) {
      now = PlayerPresentation::shown;
    }
  }
  // An unset previous presentation differs from all three values, so the first layout of a session
  // is logged and stored too.
  if (previous != now) {
    VORN_INFO(kLogTarget, "YouTube player presentation changed", {"context", kLogContext}, {"player", label},
              {"was", presentation_name(previous)}, {"now", presentation_name(now)},
              {"owner_available", available}, {"panel_visible", panel_visible}, {"visible", layout.visible},
              {"fullscreen", host_fullscreened});
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Looked up again because the session may have been removed while the lock was free.
    if (auto* session = r.find(label)) session->presentation = now;
  }

  switch (now) {
    case PlayerPresentation::hidden: {
      // Fullscreen is left before the window is hidden; otherwise the host could stay fullscreen
      // with no player over it. The script's result is ignored, while a failure to leave
      // fullscreen ends the layout.
      if (host_fullscreened) {
        if (auto view = player->webview()) (void)view->eval(std::string(kExitPageFullscreenScript));
        if (auto left = leave_youtube_fullscreen(app, label); !left) return left;
      }
      if (auto hidden = hide_youtube_player(*player); !hidden) {
        return core::unexpected(warn_youtube_hide_failed(*player, hidden.error()));
      }
      return {};
    }
    case PlayerPresentation::shown: {
      {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        // Stores the rectangle as the page gave it, not the computed window bounds, so the
        // follower pass can place it anew after the owner has moved.
        if (auto* session = r.find(label)) session->bounds = rect;
      }
      return place_shown_player(app, caller, *player, rect);
    }
    // Position and size are left alone here, and the last shown rectangle stays stored for the
    // follower pass.
    case PlayerPresentation::fullscreen:
      return show_if_hidden(*player);
  }
  return {};
}

PlayerResult youtube_player_control(const shell::App& app, std::string_view caller, std::string_view id,
                                    std::string_view method, const nlohmann::json& args) {
  if (std::find(kPlayerMethods.begin(), kPlayerMethods.end(), method) == kPlayerMethods.end()) {
    return core::unexpected(std::string(kInvalidPlaybackCommand));
  }
  if (!args.is_array() || args.size() > kMaxControlArgs) return core::unexpected(std::string(kInvalidPlaybackCommand));
  if (!is_player_session_id(id)) return core::unexpected(std::string(kInvalidPlayerSession));
  auto player = app.window(youtube_player_label(caller, id));
  if (!player) return core::unexpected(std::string(kYoutubePlayerClosed));
  auto view = player->webview();
  if (!view) return core::unexpected(std::string(kYoutubePlayerClosed));
  // Method and arguments are written as JSON, so quotes inside an argument cannot end its string.
  // For seekTo with [30] the script is window.vornYoutubeCommand?.("seekTo", [30]); and the
  // optional call does nothing while the page has not defined the function. Bytes that are not
  // valid UTF-8 are replaced, where the default handling would throw.
  const std::string script = "window.vornYoutubeCommand?.(" + nlohmann::json(std::string(method)).dump() + ", " +
                             args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  if (auto ran = view->eval(script); !ran) return core::unexpected(ran.error());
  return {};
}

PlayerResult youtube_player_destroy(const shell::App& app, std::string_view caller, std::string_view id) {
  if (!is_player_session_id(id)) return core::unexpected(std::string(kInvalidPlayerSession));
  const std::string label = youtube_player_label(caller, id);
  auto player = app.window(label);
  // A window that is already gone counts as success, so a repeated destroy gives no error.
  if (!player) return {};
  // The session goes first, so the follower pass no longer lists a window that is about to vanish,
  // and a host made fullscreen for this player is released. The destruction itself waits in the
  // queue until the running command has returned.
  forget_youtube_player(app, label);
  post_window_destroy(*player);
  return {};
}

PlayerResult youtube_player_snapshot(const shell::App& app, std::string_view caller, const PlayerSnapshot& snapshot) {
  if (!is_player_session_id(snapshot.id)) return core::unexpected(std::string(kInvalidPlayerSession));
  // The caller here is the player window, not its owner. Its label must equal the one built from
  // the owner and id in the snapshot, so one player cannot report state in the name of another.
  if (caller != youtube_player_label(snapshot.owner, snapshot.id)) {
    return core::unexpected(std::string(kWrongPlayerSession));
  }
  if (auto sent = app.emit_to_ordered(snapshot.owner, kYoutubePlayerStateEvent, core::json_encode(snapshot)); !sent) {
    return core::unexpected(sent.error());
  }
  return {};
}

// Clears the session's fullscreen flag and takes the host out of fullscreen only when it was not
// fullscreen beforehand. The player window is asked to leave even if the flag was already clear.
PlayerResult leave_youtube_fullscreen(const shell::App& app, std::string_view label) {
  std::string host_label;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto* session = r.find(label);
    if (session == nullptr) return core::unexpected(std::string(kYoutubePlayerClosed));
    host_label = session->host_label;
  }
  auto host = app.window(host_label);
  if (!host) return core::unexpected(std::string(kYoutubeHostClosed));
  auto player = app.window(label);
  if (!player) return core::unexpected(std::string(kYoutubePlayerClosed));
  // Only a failure matters here: it ends the function before any state has changed. The answer
  // itself is not used.
  if (auto asked = host->is_fullscreen(); !asked) return core::unexpected(asked.error());

  bool release_host = false;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto* session = r.find(label);
    if (session == nullptr) return core::unexpected(std::string(kYoutubePlayerClosed));
    if (session->host_fullscreened) {
      // Cleared under the lock before the windows change, so a second call in the meantime does
      // not release the host again.
      session->host_fullscreened = false;
      release_host = !session->host_was_fullscreen;
    }
  }
  shell::Result<void> host_left;
  // Both windows are asked before either error is returned, so a failing host does not keep the
  // player in fullscreen. When both fail, the host's error is the one reported.
  if (release_host) host_left = host->set_fullscreen(false);
  auto player_left = player->set_fullscreen(false);
  if (!host_left) return core::unexpected(host_left.error());
  if (!player_left) return core::unexpected(player_left.error());
  return {};
}

void forget_youtube_player(const shell::App& app, std::string_view label) {
  // The session is moved out so that the host window can be changed after the lock is released. An
  // unknown label returns early and changes nothing.
  std::optional<YouTubePlayerSession> removed;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = std::find_if(r.sessions.begin(), r.sessions.end(), [&](const auto& entry) { return entry.first == label; });
    if (it == r.sessions.end()) return;
    removed = std::move(it->second);
    r.sessions.erase(it);
  }
  // A host that was already fullscreen before the player keeps that state.
  if (removed->host_fullscreened && !removed->host_was_fullscreen) {
    if (auto host = app.window(removed->host_label)) (void)host->set_fullscreen(false);
  }
}

// Searches the open windows rather than the registry, so it also finds players that have no
// session. Label matching limits it to the players of this owner.
void teardown_stale_youtube_players(const shell::App& app, std::string_view owner) {
  std::vector<shell::WebviewWindow> stale;
  for (const auto& window : app.windows()) {
    if (is_owned_player_label(window.label(), owner)) stale.push_back(window);
  }
  if (stale.empty()) return;
  VORN_INFO(kLogTarget, "Destroying YouTube players left behind by a page load", {"context", kLogContext},
            {"owner", owner}, {"count", stale.size()});
  append_breadcrumb("youtube player: " + std::to_string(stale.size()) + " destroyed by page load");
  for (const auto& window : stale) {
    forget_youtube_player(app, window.label());
    post_window_destroy(window);
  }
}

// Overwrites the slots already in `out` before adding new ones, so repeated passes can reuse their
// string storage. The vector is not shortened: with three old slots and one shown player the
// answer is 1 and `out` still holds three. Callers must read only as many slots as the returned
// count.
std::size_t collect_youtube_followers(std::string_view owner, std::vector<FollowerSlot>& out) {
  std::size_t count = 0;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [label, session] : r.sessions) {
    // Players that are hidden, fullscreen or without a stored rectangle have no place on the page
    // to follow.
    if (session.host_label != owner || !session.bounds || session.host_fullscreened ||
        session.presentation != PlayerPresentation::shown) {
      continue;
    }
    if (count < out.size()) {
      out[count].label.assign(label);
      out[count].rect = *session.bounds;
    } else {
      out.push_back(FollowerSlot{label, *session.bounds});
    }
    ++count;
  }
  return count;
}

} // namespace vorn
