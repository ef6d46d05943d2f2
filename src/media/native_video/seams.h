#pragma once

// The platforms a screen share stands on, each behind one small interface:
// the WebRTC kit's desktop capturer (screens, windows, the desktop portal)
// and the room that publishes the share's track. The kit's capturer is the
// real implementation (`kit_capturers`); tests supply scripted ones for the
// failure rows and a recording publisher until the room has video tracks.
//
// Thread-safety: a capturer belongs to the thread that created it; its
// callback runs on that thread during capture_frame().

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <vorn/core/expected.h>

namespace vorn::native_video {

enum class CaptureSourceType { screen = 0, window = 1, portal = 2 };

struct CapturerSource {
  std::uint64_t id = 0;
  std::string title;
};

// One captured desktop picture: 32-bit BGRA pixels (the kit's layout).
struct DesktopPicture {
  int width = 0;
  int height = 0;
  int stride = 0;
  const std::uint8_t* data = nullptr;
};

enum class CaptureResult { success, temporary_error, permanent_error };

class ScreenCapturer {
 public:
  // The picture is only valid during the call; `picture` is null for errors
  // (and may be null on success, which ends the capture).
  using Callback = std::function<void(CaptureResult result, const DesktopPicture* picture)>;

  virtual ~ScreenCapturer() = default;
  // The capturer's sources; empty when they cannot be read.
  [[nodiscard]] virtual std::vector<CapturerSource> sources() = 0;
  // False when the source does not exist (any more).
  [[nodiscard]] virtual bool select_source(std::uint64_t id) = 0;
  virtual void start(Callback callback) = 0;
  // One capture attempt; the result comes through the callback.
  virtual void capture_frame() = 0;
};
using ScreenCapturerPtr = std::unique_ptr<ScreenCapturer>;

// Creates a capturer of a type (null when the display or the kind is not
// supported here), the pointer drawn into the pictures when asked.
using CapturerFactory = std::function<ScreenCapturerPtr(CaptureSourceType type, bool include_cursor)>;

// The kit's desktop capturers: X11 screen and window capturers with the
// cursor composer, and for "portal" the screen capturer with PipeWire allowed.
[[nodiscard]] CapturerFactory kit_capturers();

} // namespace vorn::native_video
