// The Vexilor stage of the microphone pump on a scripted clock: each engine
// hop takes the time the test gives it, and frames come 10 ms apart.

#include <atomic>
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "denoise/vexilor_runtime/stage.h"
#include "sealed_fixture.h"
#include "vorn/core/log.h"
#include "vorn/core/log_filter.h"

namespace vorn::vexilor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class StageClock {
 public:
  // The cost of the hops to come.
  Nanos cost = milliseconds(1);
  // The hops to come report failure.
  bool failing = false;
  core::ManualClock clock;

  EngineTiming timing() {
    EngineTiming t;
    t.clock = &clock;
    t.after_hop = [this](bool ok) {
      clock.advance(cost);
      return ok && !failing;
    };
    return t;
  }
};

class VexilorStageTest : public ::testing::Test {
 protected:
  void open(const denoise::test::TestModelOptions& options = {}) {
    stage_ = std::make_unique<VexilorStage>(testing::sealed_test_model(options), strength_, std::nullopt,
                                            [this](std::string_view engine, const std::string& detail) {
                                              events_.emplace_back(std::string(engine), detail);
                                            },
                                            time_.timing());
    ASSERT_TRUE(stage_->has_runtime());
  }

  // `n` frames, 10 ms apart, each hop costing `cost`; answers the last outcome.
  FrameOutcome frames(int n, Nanos cost) {
    time_.cost = cost;
    FrameOutcome last = FrameOutcome::unchanged;
    for (int i = 0; i < n; ++i) {
      const auto start = time_.clock.now();
      last = stage_->one_frame(frame_, 0, false);
      time_.clock.advance(milliseconds(10) - (time_.clock.now() - start));
    }
    return last;
  }

  // A block of 50 frames at 7 ms: the guard pauses the engine.
  void pause_by_cost() {
    ASSERT_EQ(stage_->state(), StageState::running);
    frames(50, milliseconds(7));
    ASSERT_EQ(stage_->state(), StageState::paused);
  }
  void wait_out_pause() { time_.clock.advance(seconds(stage_->last_pause_secs())); }
  void fail_try() {
    wait_out_pause();
    frames(10, milliseconds(5));
    ASSERT_EQ(stage_->state(), StageState::paused);
  }
  void pass_try() {
    wait_out_pause();
    EXPECT_EQ(frames(10, milliseconds(4)), FrameOutcome::fallback);
    ASSERT_EQ(stage_->state(), StageState::running);
  }

  std::atomic<float> strength_{1.0f};
  StageClock time_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::int16_t> frame_ = std::vector<std::int16_t>(480, 300);
  std::unique_ptr<VexilorStage> stage_;
};

TEST_F(VexilorStageTest, OpeningTellsWhichEngineRuns) {
  open();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "vexilor");
  EXPECT_EQ(events_[0].second, "model=test-model backend=native latency=30.0ms max_attenuation=60dB");
  EXPECT_EQ(frames(1, milliseconds(1)), FrameOutcome::replaced);

  auto damaged = testing::sealed_test_model();
  damaged.back() ^= 1;
  damaged[kSealHeaderSize] ^= 0x80;
  VexilorStage unavailable(damaged, strength_, 0.5f,
                           [this](std::string_view engine, const std::string& detail) {
                             events_.emplace_back(std::string(engine), detail);
                           });
  EXPECT_FALSE(unavailable.has_runtime());
  EXPECT_EQ(unavailable.state(), StageState::unavailable);
  EXPECT_EQ(events_.back(), (std::pair<std::string, std::string>{
                                "webrtc", "Vexilor unavailable: sealed Vexilor model is damaged or was sealed with another key"}));
  EXPECT_EQ(strength_.load(), 0.5f);
}

TEST_F(VexilorStageTest, TrialTable) {
  // Trial frames of 5 ms: the debt stays 0 but the average fails at frame 10;
  // the next pause doubles the first one.
  open();
  pause_by_cost();
  EXPECT_EQ(stage_->last_pause_secs(), 3u);
  EXPECT_EQ(events_.back().second, "Vexilor paused: 7.00ms per 10ms frame; next try in 3s, pauses=1");
  EXPECT_EQ(frames(1, milliseconds(1)), FrameOutcome::fallback);  // still paused: the engine does not run
  wait_out_pause();
  frames(9, milliseconds(5));
  EXPECT_EQ(stage_->state(), StageState::trying);
  frames(1, milliseconds(5));
  EXPECT_EQ(stage_->state(), StageState::paused);
  EXPECT_EQ(stage_->last_pause_secs(), 6u);

  // One trial frame of 31 ms makes the debt 21 ms and fails at once.
  wait_out_pause();
  frames(1, milliseconds(31));
  EXPECT_EQ(stage_->state(), StageState::paused);
  EXPECT_EQ(stage_->last_pause_secs(), 12u);

  // A cheap trial frame whose hop fails ends the try too.
  wait_out_pause();
  time_.failing = true;
  frames(1, milliseconds(1));
  EXPECT_EQ(stage_->state(), StageState::paused);
  EXPECT_EQ(stage_->last_pause_secs(), 24u);
}

TEST_F(VexilorStageTest, AnEpochResetKeepsThePauseButStartsTheTryOver) {
  open();
  pause_by_cost();
  wait_out_pause();
  frames(5, milliseconds(4));
  ASSERT_EQ(stage_->state(), StageState::trying);
  stage_->epoch_reset();
  EXPECT_EQ(stage_->last_pause_secs(), 3u);
  EXPECT_EQ(stage_->pauses(), 1u);
  // The try counts from zero again: nine more cheap frames do not decide it, the tenth does.
  frames(9, milliseconds(4));
  EXPECT_EQ(stage_->state(), StageState::trying);
  frames(1, milliseconds(4));
  EXPECT_EQ(stage_->state(), StageState::running);
}

TEST_F(VexilorStageTest, ALookaheadOfEightPassesAtFrameTwelve) {
  denoise::test::TestModelOptions options;
  options.lookahead = 8;
  open(options);
  pause_by_cost();
  wait_out_pause();
  frames(11, milliseconds(4));
  EXPECT_EQ(stage_->state(), StageState::trying);
  EXPECT_EQ(frames(1, milliseconds(4)), FrameOutcome::fallback);
  EXPECT_EQ(stage_->state(), StageState::running);
  EXPECT_TRUE(events_.back().second.starts_with("Vexilor back after 3.")) << events_.back().second;
  EXPECT_EQ(frames(1, milliseconds(1)), FrameOutcome::replaced);
}

TEST_F(VexilorStageTest, APauseSoonAfterAResumeDoublesTheLastOne) {
  struct Case {
    int after_resume_secs;
    std::uint64_t pause;
  };
  for (const Case c : {Case{20, 24}, Case{40, 3}}) {
    events_.clear();
    open();
    pause_by_cost();  // 3
    fail_try();       // 6
    fail_try();       // 12
    ASSERT_EQ(stage_->last_pause_secs(), 12u);
    pass_try();
    time_.clock.advance(seconds(c.after_resume_secs) - milliseconds(500));
    pause_by_cost();
    EXPECT_EQ(stage_->last_pause_secs(), c.pause) << c.after_resume_secs;
    EXPECT_EQ(stage_->pauses(), 2u);
  }
}

TEST_F(VexilorStageTest, StrengthIsSanitisedAndSmallChangesAreNotPassedOn) {
  open();
  const auto& engine = stage_->runtime()->engine;
  strength_ = 0.5f;
  frames(1, milliseconds(1));
  EXPECT_EQ(engine.params().strength, 0.5f);
  strength_ = 0.50005f;
  frames(1, milliseconds(1));
  EXPECT_EQ(engine.params().strength, 0.5f);
  strength_ = std::nanf("");
  frames(1, milliseconds(1));
  EXPECT_EQ(engine.params().strength, 1.0f);
  EXPECT_EQ(stage_->runtime()->params.strength, 1.0f);
}

TEST_F(VexilorStageTest, A64msDelayTakesTheBlockSixBackOnceTheRingHoldsSeven) {
  open();
  for (int block = 0; block < 7; ++block) {
    EXPECT_EQ(stage_->reference_slot(64, true), std::nullopt) << block;
    std::vector<std::int16_t> stereo(960);
    for (std::size_t i = 0; i < 480; ++i) {
      stereo[2 * i] = static_cast<std::int16_t>(1000 * (block + 1));
      stereo[2 * i + 1] = static_cast<std::int16_t>(1000 * (block + 1));
    }
    stage_->push_reference_block(stereo);
  }
  ASSERT_EQ(stage_->reference_slot(64, true), std::optional<std::size_t>(0));
  EXPECT_FLOAT_EQ(stage_->ring_slot(0)[0], 2000.0f / 65536.0f);
  EXPECT_EQ(stage_->reference_slot(64, false), std::nullopt);
  EXPECT_EQ(stage_->reference_slot(0, true), std::optional<std::size_t>(6));
  stage_->epoch_reset();
  EXPECT_EQ(stage_->reference_slot(0, true), std::nullopt);
}

class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<core::CapturingLogSink>()) {
    core::process_logger().configure(core::LogFilter::from_env_value("info"), {sink_});
  }
  ~CapturedLog() { core::process_logger().configure(core::LogFilter(), {core::make_stderr_log_sink()}); }
  [[nodiscard]] int count(std::string_view text) const {
    int n = 0;
    for (const auto& record : sink_->records()) n += record.message == text ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<core::CapturingLogSink> sink_;
};

TEST_F(VexilorStageTest, StallsAreLoggedAtReports1_51And101) {
  open();
  const CapturedLog log;
  for (int block = 0; block < 120; ++block) {
    frames(49, milliseconds(5));
    frames(1, milliseconds(200));
  }
  EXPECT_EQ(stage_->state(), StageState::running);
  EXPECT_EQ(stage_->stalls(), 120u);
  EXPECT_EQ(log.count("native voice: Vexilor stalled for one frame; kept running"), 3);
}

TEST_F(VexilorStageTest, ThreeFailedHopsShedTheEngine) {
  // Every hop reports failure: the frames stay as they were, and the third sheds.
  stage_ = std::make_unique<VexilorStage>(
      testing::sealed_test_model(), strength_, std::nullopt,
      [this](std::string_view engine, const std::string& detail) { events_.emplace_back(std::string(engine), detail); },
      EngineTiming{&time_.clock, [](bool) { return false; }});
  EXPECT_EQ(frames(2, milliseconds(1)), FrameOutcome::unchanged);
  EXPECT_TRUE(stage_->has_runtime());
  frames(1, milliseconds(1));
  EXPECT_FALSE(stage_->has_runtime());
  EXPECT_EQ(stage_->state(), StageState::shed);
  EXPECT_EQ(events_.back(), (std::pair<std::string, std::string>{"webrtc", "Vexilor shed: three consecutive processing failures"}));
}

} // namespace
} // namespace vorn::vexilor
