#include <cstring>
#include <utility>

#include "peerweave/calls/call_media/call_peer.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;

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
  if (!frame || frame->width < 0 || frame->height < 0) return {};
  const auto size = frame_output_size({static_cast<std::uint32_t>(frame->width), static_cast<std::uint32_t>(frame->height)},
                                      {width, height});
  if (!size) return {};
  mb::I420Frame scaled;
  const mb::I420Frame* picture = frame.get();
  if (size->width != static_cast<std::uint32_t>(frame->width) ||
      size->height != static_cast<std::uint32_t>(frame->height)) {
    auto resized = mb::scale_i420(*frame, static_cast<int>(size->width), static_cast<int>(size->height));
    if (!resized) return {};
    scaled = std::move(resized).value();
    picture = &scaled;
  }
  std::vector<std::uint8_t> out;
  put_u32(out, rgba ? 2 : 1);
  put_u32(out, size->width);
  put_u32(out, size->height);
  put_u32(out, static_cast<std::uint32_t>(frame->rotation));
  if (rgba) {
    auto pixels = mb::i420_to_rgba(*picture);
    if (!pixels) return {};
    out.insert(out.end(), pixels->begin(), pixels->end());
  } else {
    out.insert(out.end(), picture->y.begin(), picture->y.end());
    out.insert(out.end(), picture->u.begin(), picture->u.end());
    out.insert(out.end(), picture->v.begin(), picture->v.end());
  }
  return out;
}

} // namespace vorn::peerweave
