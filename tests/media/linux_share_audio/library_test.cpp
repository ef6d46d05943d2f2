// The PulseAudio client library as the share finds it: one without the
// per-stream monitor entry, and none at all.

#include <dlfcn.h>

#include <atomic>
#include <string_view>

#include <gtest/gtest.h>

#include <vorn/audio_host/pulse_api.h>

#include "media/linux_share_audio/desktop_audio.h"

// Every dlopen of this process passes here (the executable's definition
// comes before libc's), so the opens of libpulse can be counted.
namespace {
std::atomic<int> pulse_opens{0};
} // namespace

extern "C" void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
  if (file != nullptr && std::string_view(file) == "libpulse.so.0") pulse_opens.fetch_add(1);
  return real(file, mode);
}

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
  const int before = pulse_opens.load();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(audio::pulse_available(), first);
  EXPECT_EQ(pulse_opens.load(), before) << "the probe opened libpulse again";

  // A load of its own is counted: the count sees every open of the library.
  auto loaded = audio::PulseApi::load();
  EXPECT_EQ(pulse_opens.load(), before + 1);
  EXPECT_EQ(first, static_cast<bool>(loaded));
  if (loaded) loaded.value().close();
}

} // namespace
} // namespace vorn::linux_share_audio
