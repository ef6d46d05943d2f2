#pragma once

// The process-wide levels the microphone pump reads on every frame: the
// Vexilor suppression strength and the microphone gate threshold. Set by
// their commands from any thread; lock-free.

#include <atomic>

namespace vorn {

// The strength of the suppression in 0..1; initially 1. Written through
// vexilor::sanitized_strength, by the strength command and the Vexilor stage.
[[nodiscard]] std::atomic<float>& live_vexilor_strength();
// The gate threshold as an RMS level; initially 0 (no gate).
[[nodiscard]] std::atomic<float>& input_gate_threshold();

// A positive finite threshold is kept; anything else becomes 0.
[[nodiscard]] float sanitized_gate_threshold(float rms);

} // namespace vorn
