// The bypass guard, frame by frame.

#include <gtest/gtest.h>

#include "denoise/vexilor_runtime/bypass.h"

namespace vorn::vexilor {
namespace {

using std::chrono::milliseconds;

struct Frames {
  int count;
  Nanos cost;
  bool ok = true;
  std::uint64_t bypassed = 0;
};

// Runs the frames and answers the last verdict.
BypassVerdict run(VexilorBypass& guard, std::initializer_list<Frames> runs) {
  BypassVerdict last = BypassFine{};
  for (const auto& r : runs) {
    for (int i = 0; i < r.count; ++i) last = guard.note_frame(r.cost, r.ok, r.bypassed);
  }
  return last;
}

TEST(VexilorBypass, VerdictTable) {
  struct Case {
    const char* what;
    std::initializer_list<Frames> frames;
    BypassVerdict verdict;
    std::optional<Nanos> stall;
  };
  const Case cases[] = {
      {"49 x 5 ms then 200 ms", {{49, milliseconds(5)}, {1, milliseconds(200)}}, BypassFine{}, milliseconds(200)},
      {"50 x 6 ms", {{50, milliseconds(6)}}, BypassTooSlow{milliseconds(6)}, std::nullopt},
      {"50 x 5.9 ms", {{50, std::chrono::microseconds(5900)}}, BypassFine{}, std::nullopt},
      {"3 failing frames", {{3, milliseconds(1), false}}, BypassShed{std::string(kShedFailuresText)}, std::nullopt},
      {"3 bypassing frames", {{3, milliseconds(1), true, 1}}, BypassShed{std::string(kShedFailuresText)}, std::nullopt},
      {"2 failing then a clean one", {{2, milliseconds(1), false}, {1, milliseconds(1)}}, BypassFine{}, std::nullopt},
      {"50 bypassed in a window of 1000",
       {{50, milliseconds(1), true, 1}, {950, milliseconds(1)}},
       BypassFine{},
       std::nullopt},
      {"51 bypassed in a window of 1000",
       {{1, milliseconds(1), true, 51}, {999, milliseconds(1)}},
       BypassShed{std::string(kShedBypassedText)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    VexilorBypass guard;
    EXPECT_EQ(run(guard, c.frames), c.verdict) << c.what;
    EXPECT_EQ(guard.take_stall(), c.stall) << c.what;
    EXPECT_EQ(guard.take_stall(), std::nullopt) << c.what;
  }
}

TEST(VexilorBypass, WindowsRestartAndATooSlowOnFrame1000PostponesTheWindow) {
  VexilorBypass guard;
  // 50 bypassed hops in each of two windows never add up to a shed.
  EXPECT_EQ(run(guard, {{50, milliseconds(1), true, 1}, {950, milliseconds(1)}}), BypassVerdict(BypassFine{}));
  EXPECT_EQ(guard.window_frames(), 0u);
  EXPECT_EQ(run(guard, {{1, milliseconds(1), true, 50}, {999, milliseconds(1)}}), BypassVerdict(BypassFine{}));

  // 60 bypassed hops and a costly last block: frame 1000 answers TooSlow, 1001 closes the window.
  VexilorBypass slow;
  EXPECT_EQ(run(slow, {{1, milliseconds(1), true, 60}, {949, milliseconds(1)}, {50, milliseconds(7)}}),
            BypassVerdict(BypassTooSlow{milliseconds(7)}));
  EXPECT_EQ(slow.window_frames(), 1000u);
  EXPECT_EQ(slow.note_frame(milliseconds(1), true, 0), BypassVerdict(BypassShed{std::string(kShedBypassedText)}));
  EXPECT_EQ(slow.window_frames(), 0u);
}

} // namespace
} // namespace vorn::vexilor
