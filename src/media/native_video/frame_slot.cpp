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
  state_.served_format = kNeverServed;
}

VideoFrameSlot::View VideoFrameSlot::read() const {
  std::lock_guard lock(mutex_);
  return state_;
}

} // namespace vorn::native_video
