// The output mixer: gains, skipped and drained voices, catch-up of late
// voices, separate-output routing, clips and lock contention.

#include <gtest/gtest.h>

#include <thread>

#include "voice/voice_output.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

const VoiceInstant kNow = VoiceInstant{} + 100s;

struct Mix {
  VoiceOutputShared shared{4, false, false, OutputSide::both, 1, 1, {}, {}};
  IncomingVoices voices;
  std::vector<float> scratch = std::vector<float>(kBlockSamples);
  std::vector<float> out = std::vector<float>(kBlockSamples);

  std::shared_ptr<VoiceFrameQueue> add(const std::string& identity, bool person = true) {
    auto queue = std::make_shared<VoiceFrameQueue>(16);
    IncomingVoice voice;
    voice.frames = queue;
    voice.identity = identity;
    voice.person = person;
    voice.media = identity.ends_with(":media");
    voices.voices.push_back(std::move(voice));
    return queue;
  }
  bool run(VoiceInstant now = kNow) { return mix_voices(voices, shared, scratch, out, now); }
};

void push(VoiceFrameQueue& queue, std::int16_t value, VoiceInstant captured = kNow) {
  ASSERT_EQ(queue.try_push(VoiceFrame{captured, std::vector<std::int16_t>(kBlockSamples, value)}),
            core::RingPush::accepted);
}

TEST(OutputMixer, GainsVolumesAndSilencedOutputs) {
  struct Case {
    const char* name;
    float user_volume;
    float output_volume;
    bool deafened;
    float expected;
  };
  for (const Case& c : {Case{"plain", 1.0F, 1.0F, false, 0.1F}, Case{"gain caps at 5", 3.0F, 2.0F, false, 0.5F},
                        Case{"volume 0 skipped", 0.0F, 1.0F, false, 0.0F}, Case{"deafened", 1.0F, 1.0F, true, 0.0F}}) {
    Mix m;
    m.shared.user_volumes["alice"] = c.user_volume;
    m.shared.output_volume = c.output_volume;
    m.shared.deafened = c.deafened;
    auto queue = m.add("alice");
    push(*queue, 3277);  // 0.1 of full scale
    m.run();
    EXPECT_NEAR(m.out[0], soft_knee(c.expected), 2e-4) << c.name;
    EXPECT_EQ(queue->size(), 0U) << c.name << ": the queue is drained";
  }
}

TEST(OutputMixer, MediaDefaultIsSilentButDrainedAndDeafenedStillBalances) {
  Mix m;
  auto media = m.add("bob:media", false);
  push(*media, 10000);
  EXPECT_FALSE(m.run());
  EXPECT_EQ(m.out[0], 0.0F);
  EXPECT_EQ(media->size(), 0U);
  m.shared.media_default = 0.5F;
  push(*media, 10000);
  EXPECT_TRUE(m.run());

  Mix d;
  d.shared.deafened = true;
  d.shared.balance_incoming_voices = true;
  auto queue = d.add("carol");
  d.voices.voices.back().balance.emplace();
  push(*queue, 10000);
  push(*queue, 10000);
  d.run();
  d.run();
  EXPECT_EQ(d.out[0], 0.0F);
  EXPECT_TRUE(d.voices.voices.back().balance->speech_level() == -24.0) << "still measuring, not calibrated yet";
  queue_session_clip(d.shared, 1, std::vector<std::int16_t>(960, 1000), 1.0F, kNow);
  EXPECT_TRUE(d.shared.clips.empty()) << "a deafened output drops new clips";
}

TEST(OutputMixer, LateVoiceDropsOnlyQuietFrames) {
  Mix m;
  auto queue = m.add("dave");
  const VoiceInstant captured = kNow - 80ms;
  for (std::int16_t value : {std::int16_t{32}, std::int16_t{-32}, std::int16_t{33}, std::int16_t{5}}) {
    push(*queue, value, captured);
  }
  m.run(kNow);  // 80 ms late, 3 more waiting: behind since is set, nothing dropped yet
  EXPECT_TRUE(m.voices.voices.back().behind_since);
  EXPECT_NEAR(m.out[0], 32 / 32768.0F, 1e-6);
  m.run(kNow + 100ms);  // the frame of -32 is dropped, the one of 33 plays
  EXPECT_NEAR(m.out[0], 33 / 32768.0F, 1e-6);
  m.run(kNow + 110ms);  // fewer than 2 waiting: played
  EXPECT_NEAR(m.out[0], 5 / 32768.0F, 1e-6);

  Mix future;
  auto fresh = future.add("erin");
  push(*fresh, 7, kNow + 1s);
  push(*fresh, 0, kNow + 1s);
  push(*fresh, 0, kNow + 1s);
  future.run(kNow);
  EXPECT_FALSE(future.voices.voices.back().behind_since) << "a frame from the future is fresh";
}

std::shared_ptr<RouteShared> route_with_blocks(std::uint16_t channels) {
  auto route = std::make_shared<RouteShared>(channels);
  for (std::size_t i = 0; i < kRouteQueueBlocks; ++i) {
    std::vector<float> block;
    (void)route->free.try_push(block);
  }
  return route;
}

TEST(OutputMixer, SeparateOutputsRouting) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::optional<std::uint16_t> channel;
    bool keep_in_main;
    std::vector<float> slot_frame;
    float main;
  };
  const float l = 0.1F, r = 0.3F;
  for (const Case& c : {Case{"channel 5 on 2 channels goes to channel 1", 2, 5, false, {0.0F, (l + r) / 2}, 0.0F},
                        Case{"one channel averages", 1, std::nullopt, false, {(l + r) / 2}, 0.0F},
                        Case{"stereo keeps sides, keep-in-main plays in both", 4, std::nullopt, true,
                             {l, r, 0.0F, 0.0F}, l}}) {
    Mix m;
    auto route = route_with_blocks(c.channels);
    m.shared.slots.push_back(OutputSlot{std::vector<float>(kBlockFrames * c.channels), route});
    m.shared.slot_routes["frank"] = SlotRoute{0, c.channel, c.keep_in_main};
    auto queue = m.add("frank");
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      samples.push_back(static_cast<std::int16_t>(l * 32768));
      samples.push_back(static_cast<std::int16_t>(r * 32768));
    }
    ASSERT_EQ(queue->try_push(VoiceFrame{kNow, samples}), core::RingPush::accepted);
    m.run();
    auto block = route->filled.try_pop();
    ASSERT_TRUE(block) << c.name;
    ASSERT_EQ(block->size(), kBlockFrames * c.channels);
    for (std::size_t ch = 0; ch < c.channels; ++ch) EXPECT_NEAR((*block)[ch], c.slot_frame[ch], 1e-4) << c.name;
    EXPECT_NEAR(m.out[0], c.main, 1e-4) << c.name;
  }

  Mix closed;
  auto route = route_with_blocks(2);
  route->closed = true;
  closed.shared.slots.push_back(OutputSlot{std::vector<float>(kBlockFrames * 2), route});
  closed.shared.slot_routes["gina"] = SlotRoute{0, std::nullopt, false};
  push(*closed.add("gina"), 3277);
  closed.run();
  EXPECT_NEAR(closed.out[0], 0.1F, 1e-4) << "a closed route's voice is back in the main mix";
}

TEST(OutputMixer, ClipsSumThroughTheKneeAndExpire) {
  Mix m;
  queue_session_clip(m.shared, 1, std::vector<std::int16_t>(960, 16384), 4.0F, kNow);
  queue_session_clip(m.shared, 2, std::vector<std::int16_t>(960, 16384), 4.0F, kNow);
  std::vector<float> out(kBlockSamples, 0.0F);
  mix_clips(m.shared, out, kNow);
  EXPECT_NEAR(out[0], 0.9882F, 1e-4);
  EXPECT_NEAR(soft_knee(1.0F), 0.9F, 1e-6);

  Mix expired;
  queue_session_clip(expired.shared, 3, std::vector<std::int16_t>(960, 16384), 1.0F, kNow);
  std::fill(out.begin(), out.end(), 0.0F);
  mix_clips(expired.shared, out, kNow + 1s);
  EXPECT_EQ(out[0], 0.0F);
  EXPECT_TRUE(expired.shared.clips.front()->finished());

  Mix cut;
  queue_session_clip(cut.shared, 4, std::vector<std::int16_t>(1'000'000, 1), 5.0F, kNow);
  EXPECT_EQ(cut.shared.clips.front()->samples.size(), 960'000U);
  EXPECT_EQ(cut.shared.clips.front()->volume, 4.0F);
  EXPECT_EQ(cut.shared.clips.front()->deadline, kNow + 10s + 500ms);
  for (std::uint32_t id = 5; id < 13; ++id) queue_session_clip(cut.shared, id, std::vector<std::int16_t>(4, 1), NAN, kNow);
  EXPECT_EQ(cut.shared.clips.size(), 8U);
  EXPECT_EQ(cut.shared.clips.front()->clip_id, 5U) << "the ninth displaced the oldest";
  EXPECT_EQ(cut.shared.clips.back()->volume, 1.0F);
}

TEST(OutputMixer, ContendedListGivesSilenceAndLosesNoFrame) {
  Mix m;
  auto queue = m.add("hana");
  push(*queue, 3277);
  {
    std::unique_lock held(m.voices.mutex);
    std::thread([&] { EXPECT_FALSE(m.run()); }).join();
  }
  EXPECT_EQ(m.out[0], 0.0F);
  EXPECT_EQ(queue->size(), 1U);
  {
    std::unique_lock held(m.shared.user_volumes_mutex);
    m.shared.user_volumes["hana"] = 0.0F;
    std::thread([&] { EXPECT_TRUE(m.run()); }).join();  // contended volumes: the last ones hold
  }
  EXPECT_NEAR(m.out[0], 0.1F, 1e-4);
}

} // namespace
} // namespace vorn
