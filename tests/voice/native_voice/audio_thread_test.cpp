// The audio thread on the scripted host: failed runs recover after 0.5 s,
// 1 s and 1.5 s on a manual clock, and a stop is honoured at once.

#include <gtest/gtest.h>
#include <vorn/core/clock.h>

#include "voice/native_voice/audio_thread.h"
#include "voice_harness.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using voice_test::EventLog;
using voice_test::Json;

std::size_t count_lines(EventLog& log, const std::string& part) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

bool wait_count(EventLog& log, const std::string& part, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_lines(log, part) >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(AudioThread, MissingDevicesRecoverThreeTimesThenStay) {
  EventLog log;
  VoicePhaseLog phase([] { return std::chrono::steady_clock::now(); }, log.breadcrumbs());
  auto clock = std::make_shared<core::ManualClock>();
  auto shared = std::make_shared<VoiceOutputShared>(1, false, false, OutputSide::both, 1.0F, 1.0F,
                                                    ProcessingOptions{}, std::map<std::string, float>{});
  AudioThreadConfig config{log.emitter(), std::make_shared<audio::FakeHost>(), std::nullopt, std::nullopt, shared,
                           std::make_shared<IncomingVoices>(), nullptr, &phase, clock, nullptr};
  auto handle = spawn_audio_thread(std::move(config));

  ASSERT_TRUE(wait_count(log, "audio device recovery 1/3", 1));
  EXPECT_TRUE(log.wait_line("speakers unavailable", 1s));
  EXPECT_TRUE(log.wait_line("microphone unavailable (rate 48000)", 1s));
  EXPECT_TRUE(log.wait_line("audio unavailable gen=1", 1s));
  auto error = log.wait_event([](const Json& e) { return e.value("kind", "") == "output"; }, 1s);
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["message"], "no speakers found");

  for (auto [delay, next] : {std::pair{500ms, 2}, std::pair{1000ms, 3}, std::pair{1500ms, 4}}) {
    const auto runs = static_cast<std::size_t>(next - 1);
    clock->advance(delay - 1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_lines(log, "audio thread started"), runs) << "not before " << delay.count() << " ms";
    clock->advance(1ms);
    ASSERT_TRUE(wait_count(log, "audio thread started", runs + 1)) << delay.count();
    if (next < 4) {
      ASSERT_TRUE(wait_count(log, "audio device recovery " + std::to_string(next) + "/3", 1));
    }
  }
  // The fourth run is the last: it keeps going though nothing opened.
  clock->advance(10s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_lines(log, "audio thread started"), 4U);
  EXPECT_EQ(count_lines(log, "audio device recovery"), 3U);

  const auto started = std::chrono::steady_clock::now();
  handle.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(AudioThread, AnEndedSessionStopsTheThreadWithoutRecovery) {
  EventLog log;
  VoicePhaseLog phase([] { return std::chrono::steady_clock::now(); }, log.breadcrumbs());
  voice_test::ScriptedSoundCard card;
  auto shared = std::make_shared<VoiceOutputShared>(2, false, false, OutputSide::both, 1.0F, 1.0F,
                                                    ProcessingOptions{}, std::map<std::string, float>{});
  auto source = std::make_shared<media_bindings::NativeAudioSource>(media_bindings::AudioSourceOptions{}, 48000, 1, 0);
  AudioThreadConfig config{log.emitter(), card.host, std::nullopt, std::nullopt, shared,
                           std::make_shared<IncomingVoices>(), source, &phase, nullptr, nullptr};
  auto handle = spawn_audio_thread(std::move(config));
  ASSERT_TRUE(log.wait_line("audio running gen=2", 10s));
  EXPECT_TRUE(log.wait_line("input=open output=open", 1s));
  // Both streams are fed: levels come from the pump.
  EXPECT_TRUE(log.wait_event([](const Json& e) { return e.value("type", "") == "local_level"; }, 10s));
  shared->ended.store(true);
  const auto started = std::chrono::steady_clock::now();
  handle.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(count_lines(log, "audio device recovery"), 0U);
}

// A session's output chosen by the escaped id of a name that is not UTF-8
// opens that very device, and the breadcrumb names it by that id.
TEST(AudioThread, OutputChosenByAnEscapedIdOpensThatDevice) {
  EventLog log;
  VoicePhaseLog phase([] { return std::chrono::steady_clock::now(); }, log.breadcrumbs());
  voice_test::ScriptedSoundCard card;
  auto raw = std::make_shared<audio::FakeDevice>("hw:\xff");
  raw->output_ranges = std::vector<audio::ConfigRange>{{2, 48000, 48000, std::nullopt, audio::SampleFormat::F32}};
  card.host->devices_listed.push_back(raw);
  auto shared = std::make_shared<VoiceOutputShared>(3, false, false, OutputSide::both, 1.0F, 1.0F,
                                                    ProcessingOptions{}, std::map<std::string, float>{});
  AudioThreadConfig config{log.emitter(), card.host, std::nullopt, std::string("%raw:hw:%FF"), shared,
                           std::make_shared<IncomingVoices>(), nullptr, &phase, nullptr, nullptr};
  auto handle = spawn_audio_thread(std::move(config));
  EXPECT_TRUE(log.wait_line("output device=%raw:hw:%FF rate=48000", 10s));
  // The device line comes before its stream is built; "speakers open" after.
  ASSERT_TRUE(log.wait_line("speakers open", 10s));
  EXPECT_EQ(raw->streams().size(), 1U);
  shared->ended.store(true);
  handle.stop_and_join();
}

} // namespace
} // namespace vorn
