#pragma once

// Media windows and embeds: the operations start-up and the shell hooks reach, standing in
// until the module is built. Each logs that the service is absent and
// returns, so callers keep their order and every other step runs.
//
// Thread-safety: those taking the application run on the main thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include <vorn/shell/app.h>

namespace vorn {

void teardown_stale_youtube_players(const shell::App& app, std::string_view label);
void close_twitch_windows(const shell::App& app);
void restore_twitch_windows(const shell::App& app);
void refresh_child_windows(const shell::App& app, std::string_view label);
void layout_follower_windows(const shell::App& app, std::string_view label);
void close_popout_windows(const shell::App& app);
void follow_main_window_twitch(const shell::App& app);

} // namespace vorn
