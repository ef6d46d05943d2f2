// The kit's desktop capturers behind the ScreenCapturer seam.

#include <modules/desktop_capture/desktop_and_cursor_composer.h>
#include <modules/desktop_capture/desktop_capture_options.h>
#include <modules/desktop_capture/desktop_capturer.h>
#include <modules/desktop_capture/desktop_frame.h>

#include "media/native_video/seams.h"

namespace vorn::native_video {

namespace {

class KitCapturer final : public ScreenCapturer, private webrtc::DesktopCapturer::Callback {
 public:
  explicit KitCapturer(std::unique_ptr<webrtc::DesktopCapturer> capturer) : capturer_(std::move(capturer)) {}

  std::vector<CapturerSource> sources() override {
    webrtc::DesktopCapturer::SourceList list;
    if (!capturer_->GetSourceList(&list)) return {};
    std::vector<CapturerSource> out;
    out.reserve(list.size());
    for (const auto& source : list) out.push_back({static_cast<std::uint64_t>(source.id), source.title});
    return out;
  }
  bool select_source(std::uint64_t id) override {
    return capturer_->SelectSource(static_cast<webrtc::DesktopCapturer::SourceId>(id));
  }
  void start(ScreenCapturer::Callback callback) override {
    callback_ = std::move(callback);
    capturer_->Start(this);
  }
  void capture_frame() override { capturer_->CaptureFrame(); }

 private:
  void OnCaptureResult(webrtc::DesktopCapturer::Result result, std::unique_ptr<webrtc::DesktopFrame> frame) override {
    if (!callback_) return;
    if (result == webrtc::DesktopCapturer::Result::ERROR_TEMPORARY) return callback_(CaptureResult::temporary_error, nullptr);
    if (result != webrtc::DesktopCapturer::Result::SUCCESS) return callback_(CaptureResult::permanent_error, nullptr);
    if (!frame) return callback_(CaptureResult::success, nullptr);
    const DesktopPicture picture{frame->size().width(), frame->size().height(), frame->stride(), frame->data()};
    callback_(CaptureResult::success, &picture);
  }

  // The callback goes before the capturer, which may still call it while it is torn down.
  ScreenCapturer::Callback callback_;
  std::unique_ptr<webrtc::DesktopCapturer> capturer_;
};

} // namespace

CapturerFactory kit_capturers() {
  return [](CaptureSourceType type, bool include_cursor) -> ScreenCapturerPtr {
    auto options = webrtc::DesktopCaptureOptions::CreateDefault();
    options.set_allow_pipewire(true);
    // The kit has no generic capturer: the portal is its screen capturer
    // with PipeWire, which on Wayland asks the desktop portal for a source.
    std::unique_ptr<webrtc::DesktopCapturer> capturer =
        type == CaptureSourceType::window ? webrtc::DesktopCapturer::CreateWindowCapturer(options)
                                          : webrtc::DesktopCapturer::CreateScreenCapturer(options);
    if (!capturer) return nullptr;
    if (include_cursor) capturer = std::make_unique<webrtc::DesktopAndCursorComposer>(std::move(capturer), options);
    return std::make_unique<KitCapturer>(std::move(capturer));
  };
}

} // namespace vorn::native_video
