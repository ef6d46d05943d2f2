/*
 * Turns a stored I420 picture into a byte answer for the interface. read_video_frame picks a slot
 * by key, serve_slot_frame claims its picture, and encode_frame_answer checks, scales and packs it
 * at the size that fit_answer_size works out. A step that has nothing to give returns an empty
 * vector, which the callers pass on unchanged.
 */
#include "media/native_video/video_frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <vorn/media_bindings/video.h>

#include "libyuv/convert_argb.h"

namespace vorn::native_video {

namespace {

// Shifting out one byte at a time fixes the order whatever the host's own: 1920 (0x780) becomes 80
// 07 00 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Clamps before the cast, because converting a double outside the integer's range is undefined;
// NaN and infinity count as 0. Then the fraction and the lowest bit are dropped, so 607.5 gives
// 606, and 0 is raised to 2.
std::uint32_t fit_side(double side) {
  const double clamped = std::clamp(std::isfinite(side) ? side : 0.0, 0.0,
                                    static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  auto out = static_cast<std::uint32_t>(clamped) & ~std::uint32_t{1};
  return out < 3 ? 2 : out;
}

// Allocates header and payload together, so the caller writes the picture in place from
// kAnswerHeaderBytes on.
std::vector<std::uint8_t> header(std::uint32_t format, std::uint32_t width, std::uint32_t height, int rotation,
                                 std::size_t payload) {
  std::vector<std::uint8_t> out(kAnswerHeaderBytes + payload);
  put_u32(out.data(), format);
  put_u32(out.data() + 4, width);
  put_u32(out.data() + 8, height);
  put_u32(out.data() + 12, static_cast<std::uint32_t>(rotation));
  return out;
}

} // namespace

// Takes the smaller of the two ratios so that both sides fit. A 2560 × 1440 picture asked for at
// 1000 × 1000 has ratios 0.390625 and about 0.694; the first wins and gives 1000 × 562.5, which
// fit_side makes 1000 × 562.
AnswerSize fit_answer_size(int source_width, int source_height, std::uint32_t width, std::uint32_t height) {
  const auto box_w = std::min(width < kMinFitSide + 1 ? kMinFitSide : width, kMaxFitWidth);
  const auto box_h = std::min(height < kMinFitSide + 1 ? kMinFitSide : height, kMaxFitHeight);
  const double w0 = std::max(source_width, 1);
  const double h0 = std::max(source_height, 1);
  const double by_width = box_w / w0;
  const double by_height = box_h / h0;
  double scale = std::isnan(std::min(by_width, by_height)) ? by_width : std::min(by_width, by_height);
  scale = std::min(scale, 1.0);
  return AnswerSize{fit_side(source_width * scale), fit_side(source_height * scale)};
}

std::vector<std::uint8_t> encode_frame_answer(const StoredFrame& stored, std::uint32_t width, std::uint32_t height,
                                              bool rgba) {
  if (!stored.frame) return {};
  const auto& source = *stored.frame;
  // The product is widened to 64 bits before it is compared. 8192 × 4096 is exactly the pixel
  // limit and passes; 8192 × 8192 has valid sides but is refused.
  if (source.width < 2 || source.height < 2 || source.width > kMaxSourceSide || source.height > kMaxSourceSide ||
      static_cast<std::int64_t>(source.width) * source.height > kMaxSourcePixels) {
    return {};
  }
  const auto size = fit_answer_size(source.width, source.height, width, height);
  const media_bindings::I420Frame* picture = &source;
  std::optional<media_bindings::I420Frame> scaled;
  // An odd source goes through scaling even when it already fits, since the answer's sides are
  // even: 641 × 481 becomes 640 × 480. The strides and plane sizes below rely on that.
  if (static_cast<std::uint32_t>(source.width) != size.width ||
      static_cast<std::uint32_t>(source.height) != size.height) {
    auto made = media_bindings::scale_i420(source, static_cast<int>(size.width), static_cast<int>(size.height));
    if (!made) return {};
    scaled = std::move(made).value();
    picture = &*scaled;
  }
  const std::size_t luma = static_cast<std::size_t>(size.width) * size.height;
  // Each chroma plane has half the width and half the height. For 640 × 360, luma is 230,400 bytes
  // and each chroma plane 57,600, so the I420 answer is 345,616 bytes with its header.
  const std::size_t chroma = static_cast<std::size_t>(size.width / 2) * (size.height / 2);
  if (rgba) {
    // Written straight behind the header: libyuv's "ABGR" is R, G, B, A in
    // memory, with the BT.601 limited-range matrix.
    auto out = header(kAnswerRgba, size.width, size.height, stored.rotation, luma * 4);
    const int w = static_cast<int>(size.width);
    const int h = static_cast<int>(size.height);
    libyuv::I420ToABGR(picture->y.data(), w, picture->u.data(), w / 2, picture->v.data(), w / 2,
                       out.data() + kAnswerHeaderBytes, w * 4, w, h);
    return out;
  }
  auto out = header(kAnswerI420, size.width, size.height, stored.rotation, luma + 2 * chroma);
  // The planes of a frame of even size are tightly packed already.
  auto* at = out.data() + kAnswerHeaderBytes;
  std::memcpy(at, picture->y.data(), luma);
  std::memcpy(at + luma, picture->u.data(), chroma);
  std::memcpy(at + luma + chroma, picture->v.data(), chroma);
  return out;
}

std::vector<std::uint8_t> serve_slot_frame(VideoFrameSlot& slot, std::uint32_t width, std::uint32_t height,
                                           bool rgba, bool refresh) {
  auto claimed = slot.claim_for_serving(width, height, rgba ? 1 : 0, refresh);
  if (!claimed || !*claimed) return {};
  return encode_frame_answer(**claimed, width, height, rgba);
}

std::vector<std::uint8_t> read_video_frame(RemoteVideo& video, const OwnPreviews& own, const std::string& key,
                                           std::uint32_t width, std::uint32_t height, bool rgba, bool refresh) {
  // The guard below is created only after try_begin_read succeeds, so a refused call does not end
  // the read another call holds. It then covers the early returns and exceptions, and releases the
  // read only after the answer has been built.
  if (video.closed() || !video.try_begin_read()) return {};
  struct EndRead {
    RemoteVideo& video;
    ~EndRead() { video.end_read(); }
  } end{video};
  VideoFrameSlotPtr slot;
  if (key == "self") {
    if (own.screen) slot = own.screen();
  } else if (key == "self-camera") {
    if (own.camera) slot = video.camera_slot(own.camera());
  } else {
    slot = video.slot(key);
  }
  if (!slot) return {};
  return serve_slot_frame(*slot, width, height, rgba, refresh);
}

} // namespace vorn::native_video
