/*
 * Keeps the latest frame under one mutex and decides, from a sequence number and the last served
 * size and format, whether a reader needs it again.
 */
#include "media/native_video/frame_slot.h"

namespace vorn::native_video {

void VideoFrameSlot::store_frame(StoredFrame frame) {
  std::lock_guard lock(mutex_);
  state_.frame = std::move(frame);  // a reader holding the old frame keeps it
  ++state_.sequence;
}

void VideoFrameSlot::clear() {
  std::lock_guard lock(mutex_);
  state_.frame.reset();
  state_.sequence = 0;
  // `served_sequence` stays as it was: served at 1, cleared, then stored once, the sequence is 1
  // again, and only this mark makes the new frame count as unserved.
  state_.served_format = kNeverServed;
}

VideoFrameSlot::View VideoFrameSlot::read() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::optional<StoredFrame>> VideoFrameSlot::claim_for_serving(std::uint32_t width,
                                                                           std::uint32_t height,
                                                                           std::uint8_t format, bool refresh) {
  std::lock_guard lock(mutex_);
  const bool serve = state_.served_format == kNeverServed || refresh || state_.sequence != state_.served_sequence ||
                     width != state_.served_width || height != state_.served_height ||
                     format != state_.served_format;
  if (!serve) return std::nullopt;
  state_.served_sequence = state_.sequence;
  state_.served_width = width;
  state_.served_height = height;
  state_.served_format = format;
  // With no frame stored this is an empty inner optional, recorded as served too, so the same
  // request next gets nothing.
  return state_.frame;
}

} // namespace vorn::native_video
