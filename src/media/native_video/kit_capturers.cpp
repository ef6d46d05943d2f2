// The kit's desktop capturers behind the ScreenCapturer seam.

#include <modules/desktop_capture/desktop_and_cursor_composer.h>
#include <modules/desktop_capture/desktop_capture_options.h>
#include <modules/desktop_capture/desktop_capturer.h>
#include <modules/desktop_capture/desktop_frame.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/native_video/kit_x_errors.h"
#include "media/native_video/seams.h"
#include "vorn/core/utf8.h"

namespace vorn::native_video {

namespace {

// The kit names a window by its legacy WM_NAME, converted as Latin-1 or
// compound text. Many clients (Tk, xdotool, ...) write raw UTF-8 bytes
// there, which then come back re-encoded byte by byte: every character
// beyond ASCII turns into two or three wrong ones. The UTF-8 title of a
// window is its _NET_WM_NAME; it wins whenever it holds valid UTF-8.
// Read over a connection of our own through xcb, whose errors (a window
// gone meanwhile) are values rather than the process-wide Xlib handler.
class NetWmNames {
 public:
  NetWmNames() : connection_(xcb_connect(nullptr, nullptr), &xcb_disconnect) {
    if (xcb_connection_has_error(connection_.get()) != 0) return;
    name_ = atom("_NET_WM_NAME");
  }

  // One entry per window, empty where the window has no usable name.
  std::vector<std::optional<std::string>> read(const std::vector<std::uint32_t>& windows) {
    std::vector<std::optional<std::string>> titles(windows.size());
    if (name_ == XCB_ATOM_NONE) return titles;
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (const std::uint32_t window : windows) {
      cookies.push_back(xcb_get_property(connection_.get(), 0, window, name_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                         kLongestTitle / 4));
    }
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
          xcb_get_property_reply(connection_.get(), cookies[i], nullptr), &std::free);
      if (!reply || reply->format != 8 || reply->bytes_after != 0) continue;
      std::string title(static_cast<const char*>(xcb_get_property_value(reply.get())),
                        static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
      if (!title.empty() && core::is_valid_utf8(title)) titles[i] = std::move(title);
    }
    return titles;
  }

 private:
  static constexpr std::uint32_t kLongestTitle = 65536;

  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection_.get(),
                              xcb_intern_atom(connection_.get(), 1, static_cast<std::uint16_t>(std::strlen(name)), name),
                              nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
  xcb_atom_t name_ = XCB_ATOM_NONE;
};

class KitCapturer final : public ScreenCapturer, private webrtc::DesktopCapturer::Callback {
 public:
  // `display` is the connection the capturer was made over, held so that it
  // outlives the capturer and its guard.
  KitCapturer(rtc::scoped_refptr<webrtc::SharedXDisplay> display, std::unique_ptr<KitDisplayGuard> guard,
              std::unique_ptr<webrtc::DesktopCapturer> capturer, bool windows)
      : display_(std::move(display)), guard_(std::move(guard)), capturer_(std::move(capturer)), windows_(windows) {}

  std::vector<CapturerSource> sources() override {
    webrtc::DesktopCapturer::SourceList list;
    if (!capturer_->GetSourceList(&list)) return {};
    std::vector<CapturerSource> out;
    out.reserve(list.size());
    for (const auto& source : list) out.push_back({static_cast<std::uint64_t>(source.id), source.title});
    if (windows_ && !out.empty()) {
      std::vector<std::uint32_t> ids;
      ids.reserve(out.size());
      for (const auto& source : out) ids.push_back(static_cast<std::uint32_t>(source.id));
      auto titles = NetWmNames().read(ids);
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (titles[i]) out[i].title = std::move(*titles[i]);
      }
    }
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

  // Torn down in reverse: the capturer, then the guard, then the connection.
  rtc::scoped_refptr<webrtc::SharedXDisplay> display_;
  std::unique_ptr<KitDisplayGuard> guard_;
  // The callback goes before the capturer, which may still call it while it is torn down.
  ScreenCapturer::Callback callback_;
  std::unique_ptr<webrtc::DesktopCapturer> capturer_;
  bool windows_;
};

} // namespace

CapturerFactory kit_capturers() {
  return [](CaptureSourceType type, bool include_cursor) -> ScreenCapturerPtr {
    auto options = webrtc::DesktopCaptureOptions::CreateDefault();
    options.set_allow_pipewire(true);
    rtc::scoped_refptr<webrtc::SharedXDisplay> display = options.x_display();
    std::unique_ptr<KitDisplayGuard> guard;
    if (display) {
      guard = std::make_unique<KitDisplayGuard>(display->display());
      if (type == CaptureSourceType::window) make_kit_window_atoms();
    }
    // The kit has no generic capturer: the portal is its screen capturer
    // with PipeWire, which on Wayland asks the desktop portal for a source.
    std::unique_ptr<webrtc::DesktopCapturer> capturer =
        type == CaptureSourceType::window ? webrtc::DesktopCapturer::CreateWindowCapturer(options)
                                          : webrtc::DesktopCapturer::CreateScreenCapturer(options);
    if (!capturer) return nullptr;
    if (include_cursor) capturer = std::make_unique<webrtc::DesktopAndCursorComposer>(std::move(capturer), options);
    return std::make_unique<KitCapturer>(std::move(display), std::move(guard), std::move(capturer),
                                         type == CaptureSourceType::window);
  };
}

} // namespace vorn::native_video
