/*
 * Holds the newest video frame and serves it on request as one byte buffer: a 16-byte header, then
 * RGBA or the three I420 planes. Storing and picking up the frame share a mutex with the counter
 * that tells new frames from served ones. Scaling and conversion run after that mutex is released,
 * so they don't hold up the storing thread.
 */
#include <cstring>
#include <utility>

#include "peerweave/calls/call_media/call_peer.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;

constexpr std::size_t kHeaderBytes = 16;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

} // namespace

void FrameSampler::store(std::shared_ptr<const mb::I420Frame> frame) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(frame);
  ++count_;
}

std::uint64_t FrameSampler::frame_count() {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::uint8_t> FrameSampler::sample(std::uint32_t width, std::uint32_t height, bool rgba, bool refresh) {
  std::shared_ptr<const mb::I420Frame> frame;
  {
    std::lock_guard lock(mutex_);
    // An empty answer here means nothing new: the same size and format at the same count. Another
    // size, another format or refresh gets the stored frame again.
    if (!refresh && served_ && served_count_ == count_ && served_width_ == width && served_height_ == height &&
        served_rgba_ == rgba) {
      return {};
    }
    served_ = true;
    served_count_ = count_;
    served_width_ = width;
    served_height_ = height;
    served_rgba_ = rgba;
    frame = latest_;
  }
  // A negative side would wrap to a huge value in the unsigned casts below.
  if (!frame || frame->width < 0 || frame->height < 0) return {};
  const auto size = frame_output_size({static_cast<std::uint32_t>(frame->width), static_cast<std::uint32_t>(frame->height)},
                                      {width, height});
  if (!size) return {};
  const std::size_t pixels = static_cast<std::size_t>(size->width) * size->height;
  // One allocation of the answer's exact size; the pixels are written into it.
  std::vector<std::uint8_t> out;
  // For 640x480 this is 16 + 1,228,800 bytes as RGBA, or 16 + 307,200 + 2 * 76,800 as planes.
  out.reserve(kHeaderBytes + (rgba ? pixels * 4 : pixels + 2 * (pixels / 4)));
  put_u32(out, rgba ? 2 : 1);
  put_u32(out, size->width);
  put_u32(out, size->height);
  put_u32(out, static_cast<std::uint32_t>(frame->rotation));

  // Taken only when scaling, then held until the return, because picture points into the shared
  // scratch_ while its pixels are copied.
  std::unique_lock scratch_lock(scratch_mutex_, std::defer_lock);
  const mb::I420Frame* picture = frame.get();
  if (size->width != static_cast<std::uint32_t>(frame->width) ||
      size->height != static_cast<std::uint32_t>(frame->height)) {
    scratch_lock.lock();
    if (!mb::scale_i420_into(*frame, static_cast<int>(size->width), static_cast<int>(size->height), scratch_)) {
      return {};
    }
    picture = &scratch_;
  }
  if (rgba) {
    out.resize(kHeaderBytes + pixels * 4);
    if (!mb::i420_to_rgba_into(*picture, std::span(out).subspan(kHeaderBytes))) return {};
  } else {
    out.insert(out.end(), picture->y.begin(), picture->y.end());
    out.insert(out.end(), picture->u.begin(), picture->u.end());
    out.insert(out.end(), picture->v.begin(), picture->v.end());
  }
  return out;
}

} // namespace vorn::peerweave
