#include "frame_layout.h"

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
  out.reserve(out.size() + bytes.size() + bytes.size() / 2);
  int zeros = 0;
  for (const std::uint8_t byte : bytes) {
    if (zeros >= 2 && byte <= kEmulationPreventionByte) {
      out.push_back(kEmulationPreventionByte);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

void unescape_start_codes(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes.size() - i >= 3 && bytes[i] == 0 && bytes[i + 1] == 0 &&
        bytes[i + 2] == kEmulationPreventionByte) {
      out.push_back(0);
      out.push_back(0);
      i += 3;
    } else {
      out.push_back(bytes[i++]);
    }
  }
}

} // namespace vorn::media_bindings::detail
