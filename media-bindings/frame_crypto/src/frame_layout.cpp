#include "frame_layout.h"

#include <cstring>

namespace vorn::media_bindings::detail {

namespace {

constexpr std::size_t kOpusClearBytes = 1;
constexpr std::size_t kVp8KeyFrameClearBytes = 10;
constexpr std::size_t kVp8DeltaFrameClearBytes = 3;
// The slice's NAL header and the first byte of its slice header stay readable.
constexpr std::size_t kH264SliceClearBytes = 2;
constexpr std::uint8_t kH264NalTypeMask = 0x1f;
constexpr std::uint8_t kH264SliceNonIdr = 1;
constexpr std::uint8_t kH264SliceIdr = 5;
constexpr std::uint8_t kEmulationPreventionByte = 3;

// Index of the first slice's NAL header in an Annex B frame.
std::optional<std::size_t> first_slice(std::span<const std::uint8_t> frame) {
  for (std::size_t i = 0; i + 3 < frame.size(); ++i) {
    if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1) continue;
    const std::size_t nal = i + 3;
    const std::uint8_t type = frame[nal] & kH264NalTypeMask;
    if (type == kH264SliceNonIdr || type == kH264SliceIdr) return nal;
    i = nal - 1;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::size_t> clear_header_length(FrameCodec codec, std::span<const std::uint8_t> frame) {
  std::size_t length = 0;
  switch (codec) {
    case FrameCodec::opus:
      length = kOpusClearBytes;
      break;
    case FrameCodec::vp8:
      if (frame.empty()) return std::nullopt;
      // Bit 0 of the frame tag is clear for a key frame.
      length = (frame[0] & 1) == 0 ? kVp8KeyFrameClearBytes : kVp8DeltaFrameClearBytes;
      break;
    case FrameCodec::h264: {
      const auto slice = first_slice(frame);
      if (!slice) return std::nullopt;
      length = *slice + kH264SliceClearBytes;
      break;
    }
  }
  if (length > frame.size()) return std::nullopt;
  return length;
}

void escape_start_codes(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + bytes.size() + bytes.size() / 2 + 1);
  std::uint8_t* dst = out.data() + start;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  int zeros = 0;
  while (p < end) {
    if (zeros == 0) {
      // Sealed bytes are mostly non-zero: copy up to and including the next zero.
      const auto* zero = static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
      const std::uint8_t* stop = zero != nullptr ? zero + 1 : end;
      std::memcpy(dst, p, static_cast<std::size_t>(stop - p));
      dst += stop - p;
      p = stop;
      zeros = zero != nullptr ? 1 : 0;
      continue;
    }
    const std::uint8_t byte = *p++;
    if (zeros >= 2 && byte <= kEmulationPreventionByte) {
      *dst++ = kEmulationPreventionByte;
      zeros = 0;
    }
    *dst++ = byte;
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
}

void unescape_start_codes(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + bytes.size());
  std::uint8_t* dst = out.data() + start;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (zero == nullptr) {
      std::memcpy(dst, p, static_cast<std::size_t>(end - p));
      dst += end - p;
      break;
    }
    // Keep everything up to this zero; drop a 3 that follows two zeros.
    const bool emulation = end - zero >= 3 && zero[1] == 0 && zero[2] == kEmulationPreventionByte;
    const std::uint8_t* stop = emulation ? zero + 2 : zero + 1;
    std::memcpy(dst, p, static_cast<std::size_t>(stop - p));
    dst += stop - p;
    p = emulation ? zero + 3 : zero + 1;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
}

} // namespace vorn::media_bindings::detail
