#pragma once

// Where a frame's clear header ends, and the start-code escaping of H.264
// payloads, as LiveKit's clients lay encrypted frames out.
//
// Thread-safety: pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorn/media_bindings/frame_cryptor.h"

namespace vorn::media_bindings::detail {

// Bytes left in clear at the front of a frame of `codec`; none when the frame
// is shorter than its header or, for H.264, carries no slice.
[[nodiscard]] std::optional<std::size_t> clear_header_length(FrameCodec codec,
                                                             std::span<const std::uint8_t> frame);

// Appends `bytes` to `out` with an emulation-prevention byte 3 after every
// two zero bytes that a byte 0 to 3 follows, so no start code can appear.
void escape_start_codes(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
// Appends `bytes` to `out` without the emulation-prevention bytes.
void unescape_start_codes(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

} // namespace vorn::media_bindings::detail
