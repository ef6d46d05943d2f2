// The desktop's sound for a call's screen share: the desktop-audio capture's
// 10 ms frames pumped into a 48 kHz stereo source that the share's
// "screen-audio" track sends. The capture stops when the share lets go of it.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <vorn/media_bindings/audio.h>

#include "media/linux_share_audio/desktop_audio.h"
#include "peerweave/calls/call_kit/kit_call_media.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;

// A source's queue of this many milliseconds: the capture hands over 10 ms
// at a time, at its own pace.
constexpr std::uint32_t kSoundQueueMs = 100;

boost::asio::awaitable<void> pump_screen_sound(core::Runtime& runtime, linux_share_audio::FrameReceiver frames,
                                               std::shared_ptr<mb::NativeAudioSource> source,
                                               std::shared_ptr<std::atomic<bool>> stopped) {
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame || stopped->load()) co_return;
    // A full source queue waits: off the runtime's workers.
    auto push = [source, frame = std::move(*frame)] { return source->capture_frame(frame, 2).has_value(); };
    auto pushing = runtime.run_blocking(std::move(push));
    const bool pushed = co_await std::move(pushing);
    if (!pushed) co_return;
  }
}

struct SoundCapture {
  std::shared_ptr<linux_share_audio::DesktopAudioShared> shared;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::optional<core::Task<void>> pump;
  ~SoundCapture() {
    stopped->store(true);
    if (shared) {
      shared->stop.store(true);
      shared->ready.store(false);
    }
    if (pump) pump->cancel();
  }
};

} // namespace

CallResult<CallScreenSound> desktop_screen_sound(core::Runtime& runtime) {
  auto handle = linux_share_audio::start_desktop_audio(std::nullopt);
  if (!handle) return core::unexpected(std::move(handle).error());
  // The screen's sound as it is: no echo cancelling, noise suppression or gain.
  auto source = std::make_shared<mb::NativeAudioSource>(mb::AudioSourceOptions{}, 48000, 2, kSoundQueueMs);
  auto capture = std::make_shared<SoundCapture>();
  capture->shared = handle->shared;
  capture->pump.emplace(runtime.spawn(pump_screen_sound(runtime, std::move(handle->frames), source, capture->stopped)));
  return CallScreenSound{std::move(source), std::move(capture)};
}

} // namespace vorn::peerweave
