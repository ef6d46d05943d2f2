#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "denoise/vexilor_runtime/stage.h"
#include "voice/voice_levels.h"

namespace vorn {
namespace {

TEST(VoiceLevels, StrengthAndGateAreSanitisedAsThePumpExpects) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in, strength, gate;
  };
  for (const Case c : {Case{0.5F, 0.5F, 0.5F}, Case{-0.2F, 0.0F, 0.0F}, Case{1.7F, 1.0F, 1.7F},
                       Case{kNan, 1.0F, 0.0F}, Case{kInf, 1.0F, 0.0F}, Case{0.0F, 0.0F, 0.0F}}) {
    EXPECT_EQ(vexilor::sanitized_strength(c.in), c.strength) << c.in;
    EXPECT_EQ(sanitized_gate_threshold(c.in), c.gate) << c.in;
  }
}

} // namespace
} // namespace vorn
