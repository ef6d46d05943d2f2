#pragma once

// The share's sound in the room: the pump that feeds the published
// "screen-audio" track from the desktop-audio capture's frame channel, one
// 10 ms block at a time, until the share or its sound stops. A source that
// refuses or stalls a block for a second ends the sound, never the video.
//
// Runs as a task on the async runtime.

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>

#include "media/linux_share_audio/desktop_audio.h"
#include "media/native_video/capture_state.h"
#include "media/native_video/seams.h"

namespace vorn::native_video {

inline constexpr std::chrono::seconds kAudioPushLimit{1};

// Ends when every producer is gone, on `aborted`, on a stop of the share or
// its sound, or when the track stops accepting blocks (then `failed`).
[[nodiscard]] boost::asio::awaitable<void> run_desktop_audio_pump(
    linux_share_audio::FrameReceiver frames, ScreenCaptureStatePtr capture,
    std::shared_ptr<linux_share_audio::DesktopAudioShared> shared, ScreenAudioTrackPtr track, core::Clock& clock,
    std::shared_ptr<std::atomic<bool>> aborted);

} // namespace vorn::native_video
