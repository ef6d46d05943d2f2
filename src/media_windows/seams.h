#pragma once

// Media windows and embeds: the operations start-up and the shell hooks reach.
//
// Thread-safety: those taking the application run on the main thread.

#include "media_windows/follower_placement.h"
#include "media_windows/following.h"
#include "media_windows/youtube_player.h"
