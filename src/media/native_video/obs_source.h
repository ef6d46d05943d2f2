#pragma once

// A screen share whose picture comes from OBS: the capture thread waits for
// OBS's stream on the loopback ingest, hands its pictures to the share's
// video source and preview as the native capture does, reports the first
// picture to the waiting start, routes OBS's sound into the share's audio
// channel when the share asked for sound, and ends the share when OBS stops.
//
// Thread-safety: runs on the share's capture thread; the sound feed runs on
// a thread of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <vorn/media_bindings/video.h>

#include "local_services/obs_ingest.h"
#include "media/linux_share_audio/desktop_audio.h"
#include "media/native_video/capture_state.h"
#include "media/native_video/native_capture.h"

namespace vorn::native_video {

inline constexpr const char* kObsUnusablePicture = "obs-video: OBS sent a picture Vorn cannot use";
inline constexpr std::chrono::seconds kObsConnectLimit{600};
inline constexpr std::size_t kObsSoundChannelCapacity = 10;

// The share's ends of its sound when the source is OBS.
struct ObsSoundEnds {
  std::shared_ptr<linux_share_audio::DesktopAudioShared> shared;
  linux_share_audio::FrameSender frames;
  std::promise<linux_share_audio::StartResult> start_result;
};

// The prepared sound of an OBS share: the handle the share start takes as
// its desktop audio, and the ends the capture thread feeds.
struct ObsSoundChannel {
  linux_share_audio::DesktopAudioHandle handle;
  ObsSoundEnds ends;
};
[[nodiscard]] ObsSoundChannel make_obs_sound_channel();

// Unusable (nothing) unless both sides are 2..8192; otherwise fitted into the box.
[[nodiscard]] std::optional<media_bindings::I420Frame> prepare_obs_picture(const media_bindings::I420Frame& picture,
                                                                           std::uint32_t box_width,
                                                                           std::uint32_t box_height);

struct ObsShareTimings {
  std::chrono::milliseconds connect{kObsConnectLimit};
  std::chrono::milliseconds picture_wait{1'000};
  std::chrono::milliseconds no_picture{10'000};
};

// Returns when the share's OBS part is over (stopped, or OBS stopped).
void share_from_obs(const ObsIngestPtr& ingest, std::uint32_t box_width, std::uint32_t box_height, FrameSink sink,
                    const ScreenCaptureStatePtr& capture, FirstFrameSender first_frame,
                    std::optional<ObsSoundEnds> sound, ObsShareTimings timings = {});

} // namespace vorn::native_video
