#pragma once

// YouTube player sessions: isolated playback, one webview window per session,
// labelled "youtube-player-<owner>-<session id>", kept over a rectangle of its
// owner's page like the other follower windows, driven by the owner's page and
// reporting snapshots that are forwarded to the owner as `youtube-player-state`.
//
// On this platform the creating command refuses, so no window or record comes
// into being by itself; everything here still answers as it must for absent
// windows and records (layout and control find the player closed, destroy
// succeeds, a page load tears nothing down).
//
// Thread-safety: the registry is behind one mutex that is never held while a
// window is asked anything; the operations taking the application run on the
// main thread, where the shell's windows live.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_windows/child_windows.h"
#include "media_windows/follower_placement.h"
#include "vorn/core/expected.h"
#include "vorn/core/json_record.h"
#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kYoutubePlayerLabelPrefix = "youtube-player-";
inline constexpr std::string_view kYoutubePlayerStateEvent = "youtube-player-state";

inline constexpr std::string_view kInvalidPlayerSession = "Invalid player session";
inline constexpr std::string_view kWrongPlayerSession = "Wrong player session";
inline constexpr std::string_view kYoutubePlayerClosed = "YouTube player is closed";
inline constexpr std::string_view kYoutubeHostClosed = "YouTube host is closed";
inline constexpr std::string_view kInvalidPlayerBounds = "Invalid player bounds";
inline constexpr std::string_view kInvalidPlaybackCommand = "Invalid playback command";
inline constexpr std::string_view kPoisonedPlayerLock = "poisoned lock: another task failed inside";

// The script that takes a player's page out of HTML fullscreen.
inline constexpr std::string_view kExitPageFullscreenScript =
    "if(document.fullscreenElement)document.exitFullscreen().catch(()=>{});";

// 36 bytes, each an ASCII hexadecimal digit or "-" (hyphens anywhere).
[[nodiscard]] bool is_player_session_id(std::string_view id);
[[nodiscard]] std::string youtube_player_label(std::string_view owner, std::string_view id);
// Whether `label` is "youtube-player-<owner>-" followed by a session id.
[[nodiscard]] bool is_owned_player_label(std::string_view label, std::string_view owner);

enum class PlayerPresentation { hidden = 0, shown = 1, fullscreen = 2 };
[[nodiscard]] std::string_view presentation_name(std::optional<PlayerPresentation> presentation);

struct YouTubePlayerSession {
  std::optional<FollowerRect> bounds;  // the last layout that showed the player
  std::string host_label;              // the window the player follows and may take to fullscreen
  bool host_fullscreened = false;      // the player has put its host into fullscreen
  bool host_was_fullscreen = false;    // the host was fullscreen already when that happened
  std::optional<PlayerPresentation> presentation;  // none before the first layout
};

// Registry access for the creating command (and tests): the record of a
// label, and putting one in place of any earlier one.
[[nodiscard]] std::optional<YouTubePlayerSession> youtube_player_session(std::string_view label);
void put_youtube_player_session(std::string label, YouTubePlayerSession session);

// A player page's state report; the host reads only `id` and `owner`.
struct PlayerSnapshot {
  std::string id;
  std::string owner;
  bool ready = false;
  std::int32_t state = 0;
  double time = 0;
  double duration = 0;
  std::optional<std::int32_t> error;
  bool live = false;
  friend bool operator==(const PlayerSnapshot&, const PlayerSnapshot&) = default;
};

constexpr auto json_describe(const PlayerSnapshot*) {
  using core::json_field;
  using core::Presence;
  return core::json_record<PlayerSnapshot>(
      "PlayerSnapshot", core::UnknownFields::skip, json_field("id", &PlayerSnapshot::id),
      json_field("owner", &PlayerSnapshot::owner), json_field("ready", &PlayerSnapshot::ready),
      json_field("state", &PlayerSnapshot::state), json_field("time", &PlayerSnapshot::time),
      json_field("duration", &PlayerSnapshot::duration),
      json_field("error", &PlayerSnapshot::error, Presence::defaulted),
      json_field("live", &PlayerSnapshot::live, Presence::defaulted));
}

// Binds the `snapshot` argument; the error is the bridge's invalid-argument text.
[[nodiscard]] core::Expected<PlayerSnapshot, std::string> parse_player_snapshot(const nlohmann::json& value);

using PlayerResult = core::Expected<void, std::string>;

struct PlayerLayout {
  std::string id;
  FollowerRect rect;
  bool visible = false;
  std::optional<bool> panel_visible;
  std::optional<double> viewport_w;
  std::optional<double> viewport_h;
};

// Decides whether the player is hidden, shown over `rect` or left fullscreen,
// and places, shows or hides it accordingly.
PlayerResult youtube_player_layout(const shell::App& app, std::string_view caller, const PlayerLayout& layout);
// Runs one of the eight player methods, with at most three arguments, in the player's page.
PlayerResult youtube_player_control(const shell::App& app, std::string_view caller, std::string_view id,
                                    std::string_view method, const nlohmann::json& args);
// Forgets the session and destroys its window (posted: it goes after the command returns).
PlayerResult youtube_player_destroy(const shell::App& app, std::string_view caller, std::string_view id);
// Forwards a player's own report to its own owner only.
PlayerResult youtube_player_snapshot(const shell::App& app, std::string_view caller, const PlayerSnapshot& snapshot);

// Undoes the player's fullscreen of its host (unless the host was fullscreen
// before) and takes the player window out of fullscreen.
PlayerResult leave_youtube_fullscreen(const shell::App& app, std::string_view label);
// Drops the record; a host the player had put into fullscreen leaves it.
void forget_youtube_player(const shell::App& app, std::string_view label);
// A page started loading in `owner` (not a player): its players go.
void teardown_stale_youtube_players(const shell::App& app, std::string_view owner);

// The players that follow `owner` (shown, with bounds, not fullscreen), in
// the registry's order, written into `out` from its front; answers how many.
// Runs on every window move: the slots' storage is reused, so it allocates
// nothing once `out` has held as many players, and nothing when none follows.
std::size_t collect_youtube_followers(std::string_view owner, std::vector<FollowerSlot>& out);

} // namespace vorn
