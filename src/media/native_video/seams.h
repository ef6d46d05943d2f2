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

#include <optional>

#include <boost/asio/awaitable.hpp>

namespace vorn::media_bindings {
class NativeVideoSource;
} // namespace vorn::media_bindings

namespace vorn::native_video {

// LiveKit's track sources of the share's two tracks.
enum class ScreenTrackSource { screen_share = 3, screen_share_audio = 4 };

struct ScreenPublication {
  std::string sid;
  ScreenTrackSource source = ScreenTrackSource::screen_share;
};

// How the "screen" track is published.
struct ScreenVideoPublishOptions {
  std::uint64_t max_bitrate = 0;
  std::uint32_t max_framerate = 0;
  std::string codec = "h264";
  bool dtx = true;
  bool red = true;
  bool simulcast = false;
  int degradation_preference = 3;  // balanced
};

// The published "screen-audio" track's source: 10 ms blocks of 48 kHz
// interleaved stereo s16 go in one at a time.
class ScreenAudioTrack {
 public:
  virtual ~ScreenAudioTrack() = default;
  // Completes when the source took the block (the caller bounds the wait).
  [[nodiscard]] virtual boost::asio::awaitable<core::Expected<void, std::string>> push(
      std::vector<std::int16_t> block) = 0;
  virtual void mute() = 0;
};
using ScreenAudioTrackPtr = std::shared_ptr<ScreenAudioTrack>;

struct ScreenAudioPublication {
  ScreenPublication publication;
  ScreenAudioTrackPtr track;
};

// One "outbound-rtp" entry of a local track's statistics.
struct OutboundRtpStats {
  std::string kind;  // "video" or "audio"
  std::string encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::uint64_t frames_encoded = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_sent = 0;
  double total_encode_time = 0;
  double target_bitrate = 0;
  std::string quality_limitation = "None";  // None, Cpu, Bandwidth or Other
};

// The voice session's room as a screen share uses it. The room client with
// video tracks implements it; tests record what was published.
//
// Thread-safety: called from the share's tasks on the async runtime.
class ScreenRoom {
 public:
  virtual ~ScreenRoom() = default;
  // Publishes the "screen" track on `source`; completes when the room
  // accepted it (the caller bounds the wait).
  [[nodiscard]] virtual boost::asio::awaitable<core::Expected<ScreenPublication, std::string>> publish_screen(
      std::shared_ptr<media_bindings::NativeVideoSource> source, ScreenVideoPublishOptions options) = 0;
  // Publishes the "screen-audio" track (48 kHz stereo, no echo cancelling,
  // noise suppression or gain; 128 kbit/s); completes when the room accepted it.
  [[nodiscard]] virtual boost::asio::awaitable<core::Expected<ScreenAudioPublication, std::string>>
  publish_screen_audio() = 0;
  // The local participant's first publication of a track source.
  [[nodiscard]] virtual std::optional<ScreenPublication> find_publication(ScreenTrackSource source) = 0;
  virtual void mute(const ScreenPublication& publication) = 0;
  // The outbound RTP statistics of a published track (the caller bounds the wait).
  [[nodiscard]] virtual boost::asio::awaitable<core::Expected<std::vector<OutboundRtpStats>, std::string>> sender_stats(
      ScreenTrackSource source) = 0;
  // Completes when the room removed the track (the caller bounds the wait).
  [[nodiscard]] virtual boost::asio::awaitable<core::Expected<void, std::string>> unpublish(std::string sid) = 0;
};
using ScreenRoomPtr = std::shared_ptr<ScreenRoom>;

} // namespace vorn::native_video
