#include "media_windows/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void teardown_stale_youtube_players(const shell::App&, std::string_view) { log_absent_service("youtube players"); }
void close_twitch_windows(const shell::App&) { log_absent_service("twitch windows"); }
void restore_twitch_windows(const shell::App&) { log_absent_service("twitch windows"); }
void refresh_child_windows(const shell::App&, std::string_view) { log_absent_service("follower windows"); }
void layout_follower_windows(const shell::App&, std::string_view) { log_absent_service("follower windows"); }
void close_popout_windows(const shell::App&) { log_absent_service("pop-out windows"); }
void follow_main_window_twitch(const shell::App&) { log_absent_service("twitch windows"); }

} // namespace vorn
