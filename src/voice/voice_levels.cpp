#include "voice/voice_levels.h"

#include <algorithm>
#include <cmath>

namespace vorn {

std::atomic<float>& live_vexilor_strength() {
  static std::atomic<float> strength{1.0F};
  return strength;
}

std::atomic<float>& input_gate_threshold() {
  static std::atomic<float> threshold{0.0F};
  return threshold;
}

float sanitized_gate_threshold(float rms) { return std::isfinite(rms) && rms > 0.0F ? rms : 0.0F; }

} // namespace vorn
