#pragma once

// The latest frame of a video source that the interface may be shown: the
// share's own preview, the camera's, each remote video. Writers swap in a
// shared reference (no picture is copied); the serving side remembers what
// it served last.
//
// Thread-safety: every member takes the slot's one mutex; conversion and
// scaling never run under it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <vorn/media_bindings/video.h>

namespace vorn::native_video {

using SharedFrame = std::shared_ptr<const media_bindings::I420Frame>;

struct StoredFrame {
  SharedFrame frame;
  std::int64_t timestamp_us = 0;
  int rotation = 0;
};

class VideoFrameSlot {
 public:
  // Replaces the frame and adds one to the sequence.
  void store_frame(StoredFrame frame);
  // Drops the frame; sequence 0; the next serve counts as a first serve.
  void clear();

  struct View {
    std::optional<StoredFrame> frame;
    std::uint64_t sequence = 0;
    std::uint64_t served_sequence = 0;
    std::uint32_t served_width = 0;
    std::uint32_t served_height = 0;
    std::uint8_t served_format = kNeverServed;
  };
  [[nodiscard]] View read() const;

  // The change test of a serve: nothing when the frame, size and format are
  // those served last (and `refresh` is false); otherwise the served fields
  // are recorded and the frame (none yet: an empty optional) is handed out.
  [[nodiscard]] std::optional<std::optional<StoredFrame>> claim_for_serving(std::uint32_t width, std::uint32_t height,
                                                                            std::uint8_t format, bool refresh);

  // Served formats: 0 I420, 1 RGBA, 2 never served.
  static constexpr std::uint8_t kNeverServed = 2;

 private:
  mutable std::mutex mutex_;
  View state_;  // guarded by mutex_
};
using VideoFrameSlotPtr = std::shared_ptr<VideoFrameSlot>;

} // namespace vorn::native_video
