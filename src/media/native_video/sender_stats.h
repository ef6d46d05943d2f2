#pragma once

// While a share is published, its video track's sender statistics go to the
// log every 10 s: the encoder, the frame size and rate, the totals and what
// limits the quality. A statistics request that fails is reported at once
// and then on every sixth failure in a row; the first success after that once.
//
// Runs as a task on the async runtime until the share stops or it is aborted.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>

#include "media/native_video/capture_state.h"
#include "media/native_video/seams.h"

namespace vorn::native_video {

inline constexpr std::chrono::seconds kStatsPeriod{10};
inline constexpr std::chrono::seconds kStatsRequestLimit{2};

[[nodiscard]] boost::asio::awaitable<void> run_video_sender_stats(ScreenCaptureStatePtr capture, ScreenRoomPtr room,
                                                                  core::Clock& clock,
                                                                  std::shared_ptr<std::atomic<bool>> aborted);

// The share's sound track: packets and bytes sent every 10 s, until the share
// or its sound stops; failed requests are ignored.
[[nodiscard]] boost::asio::awaitable<void> run_audio_sender_stats(
    ScreenCaptureStatePtr capture, std::shared_ptr<linux_share_audio::DesktopAudioShared> shared, ScreenRoomPtr room,
    core::Clock& clock, std::shared_ptr<std::atomic<bool>> aborted);

} // namespace vorn::native_video
