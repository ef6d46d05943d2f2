// NativeVideoSource, NativeVideoStream and the I420 helpers on the kit's libyuv.

#include <algorithm>
#include <mutex>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "frame_queue.h"
#include "kit.h"
#include "libyuv/convert.h"
#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"
#include "libyuv/scale_argb.h"
#include "libyuv/video_common.h"
#include "media/base/adapted_video_track_source.h"
#include "rtc_base/time_utils.h"
#include "rtc_base/timestamp_aligner.h"

namespace vorn::media_bindings {
namespace {

const std::string kTooSmall = "Video picture is smaller than 2x2";
const std::string kSizeMismatch = "Video picture planes do not match its size";

[[nodiscard]] bool valid_size(int width, int height) {
  return width >= kMinVideoSide && height >= kMinVideoSide;
}

[[nodiscard]] std::size_t luma_size(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

[[nodiscard]] std::size_t chroma_size(int width, int height) {
  return static_cast<std::size_t>((width + 1) / 2) * static_cast<std::size_t>((height + 1) / 2);
}

[[nodiscard]] core::Expected<void, std::string> check_frame(const I420Frame& frame) {
  if (!valid_size(frame.width, frame.height)) {
    return core::unexpected(kTooSmall);
  }
  if (frame.y.size() != luma_size(frame.width, frame.height) ||
      frame.u.size() != chroma_size(frame.width, frame.height) ||
      frame.v.size() != chroma_size(frame.width, frame.height)) {
    return core::unexpected(kSizeMismatch);
  }
  return {};
}

[[nodiscard]] I420Frame blank_frame(int width, int height) {
  I420Frame frame;
  frame.width = width;
  frame.height = height;
  frame.y.resize(luma_size(width, height));
  frame.u.resize(chroma_size(width, height));
  frame.v.resize(chroma_size(width, height));
  return frame;
}

[[nodiscard]] webrtc::VideoRotation to_kit(VideoRotation rotation) {
  switch (rotation) {
    case VideoRotation::r0: return webrtc::kVideoRotation_0;
    case VideoRotation::r90: return webrtc::kVideoRotation_90;
    case VideoRotation::r180: return webrtc::kVideoRotation_180;
    case VideoRotation::r270: return webrtc::kVideoRotation_270;
  }
  return webrtc::kVideoRotation_0;
}

[[nodiscard]] VideoRotation from_kit(webrtc::VideoRotation rotation) {
  switch (rotation) {
    case webrtc::kVideoRotation_0: return VideoRotation::r0;
    case webrtc::kVideoRotation_90: return VideoRotation::r90;
    case webrtc::kVideoRotation_180: return VideoRotation::r180;
    case webrtc::kVideoRotation_270: return VideoRotation::r270;
  }
  return VideoRotation::r0;
}

[[nodiscard]] I420Frame copy_from_kit(const webrtc::I420BufferInterface& buffer) {
  I420Frame frame = blank_frame(buffer.width(), buffer.height());
  libyuv::I420Copy(buffer.DataY(), buffer.StrideY(), buffer.DataU(), buffer.StrideU(),
                   buffer.DataV(), buffer.StrideV(), frame.y.data(), frame.width, frame.u.data(),
                   frame.chroma_width(), frame.v.data(), frame.chroma_width(), frame.width,
                   frame.height);
  return frame;
}

class KitVideoSource : public rtc::AdaptedVideoTrackSource {
 public:
  explicit KitVideoSource(bool screencast) : screencast_(screencast) {}

  bool is_screencast() const override { return screencast_; }
  absl::optional<bool> needs_denoising() const override { return absl::nullopt; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }

  bool push(const I420Frame& frame, std::int64_t caller_timestamp_us, VideoRotation rotation) {
    // Callers stamp frames on their own clock; the kit's encoder drops frames
    // whose time is not after the last one on its clock, so map them onto it.
    std::int64_t timestamp_us = 0;
    {
      std::lock_guard lock(aligner_mutex_);
      timestamp_us = aligner_.TranslateTimestamp(caller_timestamp_us, rtc::TimeMicros());
    }
    int out_width = 0;
    int out_height = 0;
    int crop_width = 0;
    int crop_height = 0;
    int crop_x = 0;
    int crop_y = 0;
    if (!AdaptFrame(frame.width, frame.height, timestamp_us, &out_width, &out_height, &crop_width,
                    &crop_height, &crop_x, &crop_y)) {
      return false;
    }
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Copy(
        frame.width, frame.height, frame.y.data(), frame.width, frame.u.data(),
        frame.chroma_width(), frame.v.data(), frame.chroma_width());
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> sent = buffer;
    if (out_width != frame.width || out_height != frame.height) {
      sent = buffer->CropAndScale(crop_x, crop_y, crop_width, crop_height, out_width, out_height);
    }
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(sent)
                .set_timestamp_us(timestamp_us)
                .set_rotation(to_kit(rotation))
                .build());
    return true;
  }

 private:
  const bool screencast_;
  std::mutex aligner_mutex_;
  rtc::TimestampAligner aligner_;
};

} // namespace

I420Frame I420Frame::black(int width, int height) {
  if (width < 1 || height < 1) {
    return {};
  }
  I420Frame frame = blank_frame(width, height);
  std::fill(frame.y.begin(), frame.y.end(), 16);
  std::fill(frame.u.begin(), frame.u.end(), 128);
  std::fill(frame.v.begin(), frame.v.end(), 128);
  return frame;
}

core::Expected<I420Frame, std::string> argb_to_i420(std::span<const std::uint8_t> bgra, int width,
                                                    int height, int out_width, int out_height) {
  if (out_width == 0 && out_height == 0) {
    out_width = width;
    out_height = height;
  }
  if (!valid_size(width, height) || !valid_size(out_width, out_height)) {
    return core::unexpected(kTooSmall);
  }
  if (bgra.size() != luma_size(width, height) * 4) {
    return core::unexpected(kSizeMismatch);
  }
  const std::uint8_t* packed = bgra.data();
  std::vector<std::uint8_t> scaled;
  if (out_width != width || out_height != height) {
    scaled.resize(luma_size(out_width, out_height) * 4);
    libyuv::ARGBScale(bgra.data(), width * 4, width, height, scaled.data(), out_width * 4,
                      out_width, out_height, libyuv::kFilterBilinear);
    packed = scaled.data();
  }
  I420Frame frame = blank_frame(out_width, out_height);
  libyuv::ARGBToI420(packed, out_width * 4, frame.y.data(), out_width, frame.u.data(),
                     frame.chroma_width(), frame.v.data(), frame.chroma_width(), out_width,
                     out_height);
  return frame;
}

core::Expected<I420Frame, std::string> crop_and_scale_i420(const I420Frame& frame, int x, int y,
                                                           int crop_width, int crop_height,
                                                           int width, int height) {
  if (auto checked = check_frame(frame); !checked) {
    return core::unexpected(checked.error());
  }
  if (!valid_size(width, height) || !valid_size(crop_width, crop_height)) {
    return core::unexpected(kTooSmall);
  }
  if (x < 0 || y < 0 || x + crop_width > frame.width || y + crop_height > frame.height) {
    return core::unexpected(std::string("Crop rectangle lies outside the picture"));
  }
  // Chroma planes start at even offsets.
  x &= ~1;
  y &= ~1;
  I420Frame out = blank_frame(width, height);
  const int chroma_stride = frame.chroma_width();
  libyuv::I420Scale(frame.y.data() + y * frame.width + x, frame.width,
                    frame.u.data() + (y / 2) * chroma_stride + x / 2, chroma_stride,
                    frame.v.data() + (y / 2) * chroma_stride + x / 2, chroma_stride, crop_width,
                    crop_height, out.y.data(), width, out.u.data(), out.chroma_width(),
                    out.v.data(), out.chroma_width(), width, height, libyuv::kFilterBilinear);
  out.timestamp_us = frame.timestamp_us;
  out.rotation = frame.rotation;
  return out;
}

core::Expected<I420Frame, std::string> scale_i420(const I420Frame& frame, int width, int height) {
  return crop_and_scale_i420(frame, 0, 0, frame.width, frame.height, width, height);
}

core::Expected<I420Frame, std::string> to_i420(const RawPicture& picture) {
  const int width = picture.width;
  const int height = picture.height;
  if (!valid_size(width, height)) {
    return core::unexpected(kTooSmall);
  }
  std::size_t expected = 0;
  std::uint32_t fourcc = 0;
  switch (picture.format) {
    case PixelFormat::i420:
      expected = luma_size(width, height) + 2 * chroma_size(width, height);
      fourcc = libyuv::FOURCC_I420;
      break;
    case PixelFormat::nv12:
      expected = luma_size(width, height) + 2 * chroma_size(width, height);
      fourcc = libyuv::FOURCC_NV12;
      break;
    // libyuv names packed formats by their order in a little-endian word.
    case PixelFormat::bgra:
      expected = luma_size(width, height) * 4;
      fourcc = libyuv::FOURCC_ARGB;
      break;
    case PixelFormat::rgba:
      expected = luma_size(width, height) * 4;
      fourcc = libyuv::FOURCC_ABGR;
      break;
    case PixelFormat::argb:
      expected = luma_size(width, height) * 4;
      fourcc = libyuv::FOURCC_BGRA;
      break;
    case PixelFormat::abgr:
      expected = luma_size(width, height) * 4;
      fourcc = libyuv::FOURCC_RGBA;
      break;
    case PixelFormat::rgb24:
      expected = luma_size(width, height) * 3;
      fourcc = libyuv::FOURCC_RAW;
      break;
  }
  if (picture.data.size() != expected) {
    return core::unexpected(kSizeMismatch);
  }
  I420Frame frame = blank_frame(width, height);
  const int result = libyuv::ConvertToI420(
      picture.data.data(), picture.data.size(), frame.y.data(), width, frame.u.data(),
      frame.chroma_width(), frame.v.data(), frame.chroma_width(), 0, 0, width, height, width,
      height, libyuv::kRotate0, fourcc);
  if (result != 0) {
    return core::unexpected(std::string("Video picture conversion failed"));
  }
  return frame;
}

core::Expected<std::vector<std::uint8_t>, std::string> i420_to_rgba(const I420Frame& frame) {
  if (auto checked = check_frame(frame); !checked) {
    return core::unexpected(checked.error());
  }
  std::vector<std::uint8_t> rgba(luma_size(frame.width, frame.height) * 4);
  if (auto converted = i420_to_rgba_into(frame, rgba); !converted) {
    return core::unexpected(converted.error());
  }
  return rgba;
}

core::Expected<void, std::string> i420_to_rgba_into(const I420Frame& frame, std::span<std::uint8_t> rgba) {
  if (auto checked = check_frame(frame); !checked) {
    return core::unexpected(checked.error());
  }
  if (rgba.size() < luma_size(frame.width, frame.height) * 4) {
    return core::unexpected(std::string("The RGBA buffer is smaller than the picture"));
  }
  // libyuv's "ABGR" is R, G, B, A in memory; its I420 matrices are BT.601 limited range.
  libyuv::I420ToABGR(frame.y.data(), frame.width, frame.u.data(), frame.chroma_width(),
                     frame.v.data(), frame.chroma_width(), rgba.data(), frame.width * 4,
                     frame.width, frame.height);
  return {};
}

core::Expected<void, std::string> scale_i420_into(const I420Frame& frame, int width, int height,
                                                  I420Frame& out) {
  if (auto checked = check_frame(frame); !checked) {
    return core::unexpected(checked.error());
  }
  if (!valid_size(width, height)) {
    return core::unexpected(kTooSmall);
  }
  out.width = width;
  out.height = height;
  out.y.resize(luma_size(width, height));
  out.u.resize(chroma_size(width, height));
  out.v.resize(chroma_size(width, height));
  libyuv::I420Scale(frame.y.data(), frame.width, frame.u.data(), frame.chroma_width(), frame.v.data(),
                    frame.chroma_width(), frame.width, frame.height, out.y.data(), width, out.u.data(),
                    out.chroma_width(), out.v.data(), out.chroma_width(), width, height,
                    libyuv::kFilterBilinear);
  out.timestamp_us = frame.timestamp_us;
  out.rotation = frame.rotation;
  return {};
}

// ---------------------------------------------------------------------------

struct NativeVideoSource::Impl {
  int width = 0;
  int height = 0;
  bool screencast = false;
  rtc::scoped_refptr<KitVideoSource> kit;
};

NativeVideoSource::NativeVideoSource(int width, int height, bool screencast)
    : impl_(std::make_shared<Impl>()) {
  impl_->width = width;
  impl_->height = height;
  impl_->screencast = screencast;
  impl_->kit = rtc::make_ref_counted<KitVideoSource>(screencast);
}

NativeVideoSource::~NativeVideoSource() = default;

int NativeVideoSource::width() const { return impl_->width; }
int NativeVideoSource::height() const { return impl_->height; }
bool NativeVideoSource::screencast() const { return impl_->screencast; }

core::Expected<bool, std::string> NativeVideoSource::capture_frame(const I420Frame& frame,
                                                                   std::int64_t timestamp_us,
                                                                   VideoRotation rotation) {
  if (auto checked = check_frame(frame); !checked) {
    return core::unexpected(checked.error());
  }
  return impl_->kit->push(frame, timestamp_us, rotation);
}

webrtc::VideoTrackSourceInterface* kit_video_source(const NativeVideoSource& source) {
  return source.impl().kit.get();
}

// ---------------------------------------------------------------------------

// The sink on the track, and an observer that closes the queue when the
// track ends (its receiver stopped, or its connection closed), so a reader
// learns of the end at once rather than by a silence.
struct NativeVideoStream::Impl : public rtc::VideoSinkInterface<webrtc::VideoFrame>,
                                 public webrtc::ObserverInterface {
  RtcRuntimePtr runtime;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
  std::unique_ptr<DropOldestQueue<I420Frame>> queue;
  std::mutex attach_lock;
  bool attached = false;   // guarded by attach_lock
  bool observing = false;  // guarded by attach_lock

  void OnFrame(const webrtc::VideoFrame& kit_frame) override {
    auto i420 = kit_frame.video_frame_buffer()->ToI420();
    if (!i420) {
      return;
    }
    I420Frame frame = copy_from_kit(*i420);
    frame.timestamp_us = kit_frame.timestamp_us();
    frame.rotation = from_kit(kit_frame.rotation());
    queue->push(std::move(frame));
  }

  // On the kit's signaling thread.
  void OnChanged() override {
    if (track->state() == webrtc::MediaStreamTrackInterface::kEnded) {
      queue->close();
    }
  }

  void detach() {
    queue->close();
    std::lock_guard lock(attach_lock);
    if (observing) {
      track->UnregisterObserver(this);
      observing = false;
    }
    if (attached) {
      track->RemoveSink(this);
      attached = false;
    }
  }
};

NativeVideoStream::NativeVideoStream(const MediaTrack& track, std::size_t queue_frames)
    : impl_(std::make_shared<Impl>()) {
  impl_->runtime = track.impl().runtime;
  impl_->queue = std::make_unique<DropOldestQueue<I420Frame>>(queue_frames);
  if (track.kind() != MediaKind::video) {
    impl_->queue->close();
    return;
  }
  impl_->track = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
      static_cast<webrtc::VideoTrackInterface*>(track.impl().track.get()));
  std::lock_guard lock(impl_->attach_lock);
  impl_->track->RegisterObserver(impl_.get());
  impl_->observing = true;
  // A track that ended before the observer came is never announced again.
  if (impl_->track->state() == webrtc::MediaStreamTrackInterface::kEnded) {
    impl_->queue->close();
    return;
  }
  impl_->track->AddOrUpdateSink(impl_.get(), rtc::VideoSinkWants());
  impl_->attached = true;
}

NativeVideoStream::~NativeVideoStream() {
  impl_->detach();
  impl_->track = nullptr;
}

std::optional<I420Frame> NativeVideoStream::next_frame(std::chrono::milliseconds timeout) {
  return impl_->queue->pop(timeout);
}

bool NativeVideoStream::ended() const { return impl_->queue->closed(); }

void NativeVideoStream::close() { impl_->detach(); }

} // namespace vorn::media_bindings
