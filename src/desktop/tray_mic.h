#pragma once

// The microphone mark of the tray icon: a round badge in the top-left corner
// with a dark rim, filled with the microphone state's colour and carrying a
// white microphone, struck through while muted or deafened. While the
// microphone is live the icon's bright, saturated pixels also get a cyan glow.
//
// Pure computation on an RGBA buffer (8 bits per channel, straight alpha, rows
// without padding), changed in place; any thread.

#include <cstdint>
#include <span>

namespace vorn {

// The tray's microphone states; the value selects the mark (0 draws none,
// values above 5 draw the grey badge of waiting and connecting).
enum class TrayMicMode : std::uint8_t { none = 0, live = 1, muted = 2, deafened = 3, waiting = 4, connecting = 5 };

// Paints `colour` with opacity `alpha` (0..1) over the RGBA pixel at `px`; a
// result with no opacity leaves the pixel untouched.
void composite_over(std::uint8_t* px, const std::uint8_t (&colour)[3], double alpha);

// Draws the mark for `state`. Nothing when width, height or state is 0, or
// when the buffer is not width × height × 4 bytes.
void draw_mic_state_overlay(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                            std::uint8_t state);

// The two halves of the overlay, for callers that keep the glowed image: the
// live microphone's glow alone (it depends only on the image below it), and
// the mark for `state` alone. Glow then mark is the overlay of a live state.
void draw_mic_glow(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
void draw_mic_mark(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, std::uint8_t state);

} // namespace vorn
