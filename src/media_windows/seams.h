#pragma once

// Media windows and embeds: the operations start-up and the shell hooks reach, standing in
// until the module is built. Each logs that the service is absent and
// returns, so callers keep their order and every other step runs.
//
// Thread-safety: those taking the application run on the main thread.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <vorn/shell/app.h>

#include "media_windows/follower_placement.h"
#include "media_windows/following.h"

namespace vorn {

void teardown_stale_youtube_players(const shell::App& app, std::string_view label);

// The YouTube players that follow `owner`: shown, with bounds, not fullscreen;
// appended to `out` in the player registry's order. Until the player sessions
// exist there are none; this runs on every window move, so it stays silent.
void collect_youtube_followers(std::string_view owner, std::vector<FollowerSlot>& out);

} // namespace vorn
