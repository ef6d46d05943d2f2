#pragma once

// The process-wide levels the microphone pump reads on every frame: the
// Vexilor suppression strength and the microphone gate threshold. Set by
// their commands from any thread; lock-free.

#include <atomic>

namespace vorn {

// The strength of the suppression in 0..1; initially 1.
[[nodiscard]] std::atomic<float>& live_vexilor_strength();
// The gate threshold as an RMS level; initially 0 (no gate).
[[nodiscard]] std::atomic<float>& input_gate_threshold();

// A strength that is not finite becomes 1; any other is limited to 0..1.
[[nodiscard]] float sanitized_vexilor_strength(float strength);
// A positive finite threshold is kept; anything else becomes 0.
[[nodiscard]] float sanitized_gate_threshold(float rms);

} // namespace vorn
