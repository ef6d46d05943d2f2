#pragma once

// A capture of the kit's capturers as a share runs it, for the tests on real
// displays and portals: the options of a source fitted into a 1280×720 box
// at 30 fps without the pointer, and the capture loop on a thread of its own
// that stops and joins when the run ends.

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "media/native_video/native_capture.h"
#include "media/native_video/share_options.h"

namespace vorn::native_video {

inline ShareOptions capture_options(const std::string& id, const std::string& kind) {
  ShareOptions o;
  o.id = id;
  o.kind = kind;
  o.width = 1280;
  o.height = 720;
  o.fps = 30;
  o.bitrate = 2000000;
  o.capture_cursor = false;
  return parse_screen_source_id(o).value();
}

class CaptureRun {
 public:
  CaptureRun(const ShareOptions& options, FrameSink sink) {
    FirstFrameSender sender;
    first_ = sender.get_future();
    thread_ = std::thread([this, options, sink = std::move(sink), sender = std::move(sender)]() mutable {
      start_native_capture(options, kit_capturers(), std::move(sink), capture_, std::move(sender));
    });
  }
  ~CaptureRun() { stop(); }
  CaptureRun(const CaptureRun&) = delete;
  CaptureRun& operator=(const CaptureRun&) = delete;

  // The first-frame result, or nothing when it took longer than `limit`.
  std::optional<FirstFrameResult> first_frame(std::chrono::seconds limit) {
    if (first_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return first_.get();
  }
  void stop() {
    capture_->stop = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] const ScreenCaptureStatePtr& capture() const { return capture_; }

 private:
  ScreenCaptureStatePtr capture_ = std::make_shared<ScreenCaptureState>();
  std::future<FirstFrameResult> first_;
  std::thread thread_;
};

// A sink that takes every frame (the preview slot keeps the latest).
inline bool accept_frame(const media_bindings::I420Frame&, std::int64_t) { return true; }

} // namespace vorn::native_video
