/*
 * Two polling loops log what the room reports as sent for a share's video and sound tracks. Each
 * round sleeps, checks the stop flags, then races one statistics request against a time limit, so
 * at most one request per loop is awaited at a time. The loops share no state with each other and
 * end only through the flags they are handed.
 */
#include "media/native_video/sender_stats.h"

#include <limits>

#include <vorn/core/log.h>

#include "media/native_video/share_options.h"

namespace vorn::native_video {

boost::asio::awaitable<void> run_video_sender_stats(ScreenCaptureStatePtr capture, ScreenRoomPtr room,
                                                    core::Clock& clock, std::shared_ptr<std::atomic<bool>> aborted) {
  std::uint32_t stats_failures = 0;
  for (;;) {
    auto sleeping = clock.sleep_for(kStatsPeriod);
    co_await std::move(sleeping);
    // Read after the sleep and before the request, so a stop can take a full period, plus a
    // request already under way, to end the loop.
    if (capture->stop.load() || aborted->load()) co_return;
    auto request = room->sender_stats(ScreenTrackSource::screen_share);
    auto racing = core::with_timeout(clock, kStatsRequestLimit, std::move(request));
    auto outcome = co_await std::move(racing);
    // Two layers: the outer one is empty when the time limit won, the inner one holds the room's
    // own answer or error.
    if (outcome && outcome.value()) {
      if (stats_failures != 0) VORN_INFO(kLogTarget, "native sender stats recovered", {"stats_failures", stats_failures});
      stats_failures = 0;
      for (const OutboundRtpStats& entry : outcome.value().value()) {
        if (entry.kind != "video") continue;
        VORN_INFO(kLogTarget, "native screen sender", {"encoder", "\"" + entry.encoder + "\""}, {"width", entry.width},
                  {"height", entry.height}, {"fps", entry.fps}, {"frames_total", entry.frames_encoded},
                  {"bytes_total", entry.bytes_sent}, {"encode_seconds_total", entry.total_encode_time},
                  {"target_kbps", entry.target_bitrate / 1000.0}, {"limited", entry.quality_limitation});
      }
      continue;
    }
    const std::string reason = !outcome ? std::string("stats request timed out") : outcome.value().error();
    const std::uint32_t previous = stats_failures;
    // Stops at the maximum instead of wrapping to 0, which would look like a first failure again.
    if (stats_failures != std::numeric_limits<std::uint32_t>::max()) ++stats_failures;
    // Failures 1, 6, 12 and 18 are logged, 2 to 5 are not.
    if (previous == 0 || stats_failures % 6 == 0) {
      VORN_WARN(kLogTarget, "native sender stats unavailable; stream continues", {"reason", reason},
                {"stats_failures", stats_failures});
    }
  }
}

boost::asio::awaitable<void> run_audio_sender_stats(ScreenCaptureStatePtr capture,
                                                    std::shared_ptr<linux_share_audio::DesktopAudioShared> shared,
                                                    ScreenRoomPtr room, core::Clock& clock,
                                                    std::shared_ptr<std::atomic<bool>> aborted) {
  for (;;) {
    auto sleeping = clock.sleep_for(kStatsPeriod);
    co_await std::move(sleeping);
    if (capture->stop.load() || shared->stop.load() || aborted->load()) co_return;
    auto request = room->sender_stats(ScreenTrackSource::screen_share_audio);
    auto racing = core::with_timeout(clock, kStatsRequestLimit, std::move(request));
    auto outcome = co_await std::move(racing);
    // Timeouts and errors alike just wait for the next period.
    if (!outcome || !outcome.value()) continue;
    for (const OutboundRtpStats& entry : outcome.value().value()) {
      if (entry.kind != "audio") continue;
      VORN_INFO(kLogTarget, "native screen audio sender", {"packets_total", entry.packets_sent},
                {"bytes_total", entry.bytes_sent});
    }
  }
}

} // namespace vorn::native_video
