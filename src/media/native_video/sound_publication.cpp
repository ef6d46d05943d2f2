/*
 * Moves sound from the capture's frame channel into the published track, awaiting each push before
 * taking the next block. Once the loop ends, it mutes the track, raises the shared stop flag and
 * closes the channel.
 */
#include "media/native_video/sound_publication.h"

#include <vorn/core/log.h>

#include "media/native_video/share_options.h"

namespace vorn::native_video {

boost::asio::awaitable<void> run_desktop_audio_pump(linux_share_audio::FrameReceiver frames,
                                                    ScreenCaptureStatePtr capture,
                                                    std::shared_ptr<linux_share_audio::DesktopAudioShared> shared,
                                                    ScreenAudioTrackPtr track, core::Clock& clock,
                                                    std::shared_ptr<std::atomic<bool>> aborted) {
  for (;;) {
    auto receiving = frames.receive();
    auto frame = co_await std::move(receiving);
    // The flags are tested only once a frame arrives, so a stop raised during the wait takes
    // effect with the next frame or the channel's end.
    if (!frame || aborted->load()) break;
    if (capture->stop.load() || capture->capture_failed.load() || shared->stop.load()) break;
    std::vector<std::int16_t> block(frame->begin(), frame->end());
    auto pushing = track->push(std::move(block));
    auto racing = core::with_timeout(clock, kAudioPushLimit, std::move(pushing));
    auto pushed = co_await std::move(racing);
    if (!pushed || !pushed.value()) {
      // Without `failed`, desktop_audio_state would report this end as "off", like a plain stop.
      shared->failed.store(true);
      shared->stop.store(true);
      shared->ready.store(false);
      VORN_WARN(kLogTarget, "desktop audio publication stopped accepting frames");
      break;
    }
  }
  track->mute();
  shared->stop.store(true);
  shared->ready.store(false);
  frames.close();
}

} // namespace vorn::native_video
