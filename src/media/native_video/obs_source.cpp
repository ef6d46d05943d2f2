/*
 * Carries one OBS share from connection to end on the calling thread. share_from_obs claims the
 * OBS stream, starts a second thread for sound if there is a track, reports the outcome of the
 * first picture, then fits and delivers pictures until one side stops. The two threads share only
 * flags: the stream's `ended`, the capture's `stop` and the sound's shared state. The sound ends
 * must come from make_obs_sound_channel, whose handle half watches the same state.
 */
#include "media/native_video/obs_source.h"

#include <cmath>
#include <limits>
#include <thread>

#include <vorn/core/log.h>
#include <vorn/media_bindings/audio.h>

#include "media/native_video/share_options.h"

namespace vorn::native_video {

namespace {

using Clock = std::chrono::steady_clock;
namespace sa = linux_share_audio;

constexpr int kSmallestSide = 2;
constexpr int kLargestSide = 8192;
constexpr std::uint32_t kSoundRate = 48'000;
constexpr std::uint32_t kSoundChannels = 2;
constexpr std::size_t kSoundQueueFrames = 10;
constexpr auto kSoundWait = std::chrono::seconds(1);

std::int64_t micros_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  // Only the lower bound matters here: a timestamp is never negative.
  return std::clamp<std::int64_t>(elapsed, 0, std::numeric_limits<std::int64_t>::max());
}

// OBS's sound into the share's audio channel in 10 ms blocks, until OBS's
// stream ends or the share or its sound stops. Never waits on the channel.
void run_obs_sound_feed(media_bindings::MediaTrack track, ObsStreamPtr stream, ScreenCaptureStatePtr capture,
                        std::shared_ptr<sa::DesktopAudioShared> shared, sa::FrameSender frames) {
  media_bindings::NativeAudioStream sound(track, kSoundRate, kSoundChannels, kSoundQueueFrames);
  std::vector<std::int16_t> pending;
  // The flags are looked at once per round, so a silent stream can delay the end of this loop, and
  // the join in share_from_obs, by about kSoundWait.
  while (!stream->ended.load() && !capture->stop.load() && !shared->stop.load()) {
    auto frame = sound.next_frame(kSoundWait);
    if (!frame) continue;
    // Set by real sound, not by the thread's start; the start result has been reported earlier.
    shared->ready.store(true);
    pending.insert(pending.end(), frame->data.begin(), frame->data.end());
    std::size_t used = 0;
    // Incoming frames need not match the block size. If a block holds 960 samples, 1000 pending
    // samples give one block and 40 stay in front of the next frame.
    while (pending.size() - used >= sa::kFrameSamples) {
      sa::AudioFrame block{};
      std::copy_n(pending.begin() + static_cast<std::ptrdiff_t>(used), sa::kFrameSamples, block.begin());
      used += sa::kFrameSamples;
      double sum = 0;
      for (const std::int16_t sample : block) sum += (sample / 32768.0) * (sample / 32768.0);
      // Root mean square on a scale of 0 to 1: a block of samples all at 16384 gives 0.5. It is
      // stored even when the channel then drops the block.
      shared->level.store(static_cast<float>(std::sqrt(sum / static_cast<double>(sa::kFrameSamples))));
      (void)frames.try_send(block);  // a full or closed channel drops the block
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
  // Without this the last block's level would remain after the sound has ended.
  shared->level.store(0);
  sound.close();
}

// Sets the flags before fulfilling the promise, so whoever wakes on the start result already sees
// them. A promise takes one value, so this must not follow a reported start.
void fail_sound(ObsSoundEnds& sound, const char* why) {
  sound.shared->stop.store(true);
  sound.shared->failed.store(true);
  sound.shared->ready.store(false);
  sound.start_result.set_value(core::unexpected(std::string(why)));
}

// Pushes a picture to the source and the preview.
void deliver(const media_bindings::I420Frame& picture, Clock::time_point start, const FrameSink& sink,
             ScreenCaptureState& capture) {
  const std::int64_t timestamp_us = micros_since(start);
  // The sink's answer is ignored: a picture it refuses does not end the share.
  if (sink) (void)sink(picture, timestamp_us);
  if (!capture.stop.load()) {
    capture.preview->store_frame(
        {std::make_shared<const media_bindings::I420Frame>(picture), timestamp_us, static_cast<int>(picture.rotation)});
  }
}

} // namespace

// Both halves point at one shared state, so a stop set on either side is seen by the other. The
// queue holds 10 blocks, about 100 ms of sound.
ObsSoundChannel make_obs_sound_channel() {
  auto shared = std::make_shared<sa::DesktopAudioShared>();
  auto [sender, receiver] = core::make_bounded_queue<sa::AudioFrame>(kObsSoundChannelCapacity);
  std::promise<sa::StartResult> start;
  // The future has to be taken before the promise is moved into the ends below.
  auto started = start.get_future();
  return ObsSoundChannel{sa::DesktopAudioHandle{shared, std::move(receiver), std::move(started)},
                         ObsSoundEnds{shared, std::move(sender), std::move(start)}};
}

std::optional<media_bindings::I420Frame> prepare_obs_picture(const media_bindings::I420Frame& picture,
                                                             std::uint32_t box_width, std::uint32_t box_height) {
  // Checked while the sides are still signed, since a negative one would become huge in the casts
  // below. 2 and 8192 pass, 1 and 8193 do not.
  if (picture.width < kSmallestSide || picture.width > kLargestSide || picture.height < kSmallestSide ||
      picture.height > kLargestSide) {
    return std::nullopt;
  }
  const FrameSize size = fit_capture_size(static_cast<std::uint32_t>(picture.width),
                                          static_cast<std::uint32_t>(picture.height), box_width, box_height);
  if (size.width == static_cast<std::uint32_t>(picture.width) &&
      size.height == static_cast<std::uint32_t>(picture.height)) {
    return picture;
  }
  auto scaled = media_bindings::scale_i420(picture, static_cast<int>(size.width), static_cast<int>(size.height));
  if (!scaled) return std::nullopt;
  // Scaling changes only the size; the rotation is carried over by hand so that the preview still
  // gets it.
  scaled->rotation = picture.rotation;
  return std::move(scaled).value();
}

void share_from_obs(const ObsIngestPtr& ingest, std::uint32_t box_width, std::uint32_t box_height, FrameSink sink,
                    const ScreenCaptureStatePtr& capture, FirstFrameSender first_frame,
                    std::optional<ObsSoundEnds> sound, ObsShareTimings timings) {
  // Blocks for up to `timings.connect`, ten minutes by default, and is given the stop flag so that
  // a cancelled share need not wait that long.
  auto claimed = wait_for_obs_stream(ingest, timings.connect, capture->stop);
  if (!claimed) {
    if (sound) fail_sound(*sound, "OBS did not connect");
    // Marked before the promise is fulfilled, so the waiting start finds the failure already
    // recorded.
    capture->capture_failed.store(true);
    first_frame.set_value(core::unexpected(std::move(claimed).error()));
    return;
  }
  ObsFeed feed = std::move(claimed).value();
  const ObsStreamPtr stream = feed.claim.stream();
  std::thread sound_feed;
  std::shared_ptr<sa::DesktopAudioShared> sound_shared;
  if (sound) {
    // Kept apart because `sound` is emptied below, while the stop flag is needed until the end.
    sound_shared = sound->shared;
    if (feed.audio_track) {
      // Reports that sound is coming before the thread exists; `ready` follows with the first
      // frame.
      sound->start_result.set_value({});
      try {
        sound_feed = std::thread(run_obs_sound_feed, *feed.audio_track, stream, capture, sound->shared,
                                 std::move(sound->frames));
      } catch (const std::system_error&) {
        sound->shared->stop.store(true);
      }
    } else {
      fail_sound(*sound, "OBS sends no sound");
    }
    sound.reset();
  }

  // Timestamps count from here, after the wait for OBS, so the first picture is close to zero.
  const auto start = Clock::now();
  const auto first = prepare_obs_picture(feed.first_frame, box_width, box_height);
  // An unusable first picture fails the whole share, whereas later ones are merely skipped in the
  // loop.
  if (!first) {
    capture->capture_failed.store(true);
    first_frame.set_value(core::unexpected(std::string(kObsUnusablePicture)));
    if (sound_shared) sound_shared->stop.store(true);
    // A std::thread destroyed while joinable terminates the process, so both exits after the
    // thread's start must join it.
    if (sound_feed.joinable()) sound_feed.join();
    return;
  }
  deliver(*first, start, sink, *capture);
  // Sent after deliver, so the preview has normally been given a picture by the time the start is
  // reported.
  first_frame.set_value({});

  auto last_picture = start;
  for (;;) {
    if (capture->stop.load() || stream->ended.load()) break;
    auto picture = feed.frames->next_frame(timings.picture_wait);
    // An empty result means either a time-out or the end of the track; only the end stops the
    // share at once.
    if (!picture && feed.frames->ended()) {
      end_obs_stream_on_picture_stop(feed.claim, "track ended");
      break;
    }
    if (!picture) {
      // With the defaults, one-second waits against a ten-second limit, a silent stream is given
      // up at about the tenth empty wait in a row.
      if (Clock::now() - last_picture >= timings.no_picture) {
        end_obs_stream_on_picture_stop(feed.claim, "no picture");
        break;
      }
      continue;
    }
    // Updated before the picture is checked, so even an unusable one shows that OBS is still
    // sending.
    last_picture = Clock::now();
    if (auto prepared = prepare_obs_picture(*picture, box_width, box_height)) deliver(*prepared, start, sink, *capture);
  }
  // If nobody asked for a stop, OBS ended the share, and that is recorded as a failed capture.
  if (!capture->stop.load()) {
    VORN_INFO(kLogTarget, "obs stopped; ending the share");
    capture->capture_failed.store(true);
  }
  if (sound_shared) sound_shared->stop.store(true);
  if (sound_feed.joinable()) sound_feed.join();
  feed.frames->close();
}

} // namespace vorn::native_video
