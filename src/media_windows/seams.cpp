/*
 * The teardown only logs that its service is absent; the collector adds no followers.
 */
#include "media_windows/seams.h"

#include "records/desktop_log.h"

namespace vorn {

void teardown_stale_youtube_players(const shell::App&, std::string_view) { log_absent_service("youtube players"); }
void collect_youtube_followers(std::string_view, std::vector<FollowerSlot>&) {}

} // namespace vorn
