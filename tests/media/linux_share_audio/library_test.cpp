// The PulseAudio client library as the share finds it: one without the
// per-stream monitor entry, and none at all.

#include <gtest/gtest.h>

#include <vorn/audio_host/pulse_api.h>

#include "media/linux_share_audio/desktop_audio.h"

namespace vorn::linux_share_audio {
namespace {

TEST(PulseLibrary, MissingEntryPointStopsTheLoad) {
  auto loaded = audio::PulseApi::load(VORN_PARTIAL_LIBPULSE);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("PulseAudio symbol: ")) << loaded.error();
  // The first missing entry is the one named; nothing after it was looked up.
  EXPECT_NE(loaded.error().find("pa_stream_set_monitor_stream"), std::string::npos) << loaded.error();

  SoundServerEnv env;
  env.library = VORN_PARTIAL_LIBPULSE;
  auto handle = start_desktop_audio("desktop", env);
  ASSERT_TRUE(handle);
  const auto result = handle.value().start_result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), loaded.error());
  EXPECT_TRUE(handle.value().shared->failed.load());

  env.library = "libpulse-absent.so.0";
  const auto apps = discover_audio_apps(env);
  ASSERT_FALSE(apps);
  EXPECT_TRUE(apps.error().starts_with("load PulseAudio client: ")) << apps.error();
}

TEST(PulseLibrary, AvailabilityIsAskedOnce) {
  const bool first = audio::pulse_available();
  EXPECT_EQ(audio::pulse_available(), first);
  EXPECT_EQ(first, static_cast<bool>(audio::PulseApi::load()));
}

} // namespace
} // namespace vorn::linux_share_audio
