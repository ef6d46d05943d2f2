#include "vorn/livekit_room/video_frame_reader.h"

#include <algorithm>

namespace vorn::livekit_room {

VideoFrameReader::VideoFrameReader(const media_bindings::MediaTrack& track, VideoFrameLayout layout,
                                   std::size_t queue_frames)
    : stream_(track, std::max<std::size_t>(queue_frames, 1)), layout_(layout) {}

std::optional<VideoFrame> VideoFrameReader::next_frame(std::chrono::milliseconds timeout) {
  auto picture = stream_.next_frame(timeout);
  if (!picture) return std::nullopt;
  VideoFrame frame;
  frame.width = picture->width;
  frame.height = picture->height;
  frame.rotation = picture->rotation;
  frame.timestamp_us = picture->timestamp_us;
  frame.layout = layout_;
  if (layout_ == VideoFrameLayout::rgba) {
    auto rgba = media_bindings::i420_to_rgba(*picture);
    if (!rgba) return std::nullopt;  // the kit never hands over a picture under 2×2
    frame.data = std::move(rgba).value();
    return frame;
  }
  frame.data = std::move(picture->y);
  frame.data.insert(frame.data.end(), picture->u.begin(), picture->u.end());
  frame.data.insert(frame.data.end(), picture->v.begin(), picture->v.end());
  return frame;
}

void VideoFrameReader::close() { stream_.close(); }

} // namespace vorn::livekit_room
