#pragma once

// Keeping follower windows on their anchor: the window-event hook calls
// refresh_child_windows and then layout_follower_windows on every move, resize
// and scale change of any window; the main window's hide, show and reload take
// the Twitch windows with it. None of these reports: a failed window call skips
// that window and the pass goes on.
//
// Thread-safety: main thread (they call the shell's windows).

#include <string_view>
#include <vector>

#include "media_windows/follower_placement.h"
#include "vorn/shell/app.h"

namespace vorn {

// Re-places the YouTube players whose owner is `label`.
void layout_follower_windows(const shell::App& app, std::string_view label);
// Re-applies the placement of the Twitch windows whose anchor is `label`.
void refresh_child_windows(const shell::App& app, std::string_view label);
// Hides the Twitch windows that follow `main`.
void follow_main_window_twitch(const shell::App& app);
// Re-places and shows the Twitch windows that follow `main`.
void restore_twitch_windows(const shell::App& app);
// Closes both Twitch windows and resets what they follow.
void close_twitch_windows(const shell::App& app);

// The pass of layout_follower_windows over any shell, with `scratch` holding
// the collected followers between events (overwritten here, its storage kept).
void layout_follower_windows(const FollowerShell& shell, std::string_view label, std::vector<FollowerSlot>& scratch);

} // namespace vorn
