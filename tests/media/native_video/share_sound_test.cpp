// A share with sound end to end on a headless PulseAudio: the screen track
// from a scripted window, the desktop audio of a paplay player captured and
// pumped into the "screen-audio" track of a recording room.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "media/native_video/share_session.h"
#include "sound_server.h"

namespace vorn::native_video {
namespace {

// Runs one share with sound on the real clock: a window that always has a picture feeds the video,
// while a player on the test's sound server feeds the desktop capture. The room hands out a single
// track that measures what the pump pushes, and the test thread polls those measurements while the
// coroutines run on a second thread. A stop with a newer revision follows, after which the track,
// the sound capture and the screen capture claim must all come to rest.
class Window final : public ScreenCapturer {
 public:
  std::vector<CapturerSource> sources() override { return {{5, "five"}}; }
  bool select_source(std::uint64_t id) override { return id == 5; }
  void start(Callback callback) override { callback_ = std::move(callback); }
  void capture_frame() override {
    // 256 is the stride, 64 pixels of 4 bytes; with 48 rows it accounts for the whole buffer.
    const DesktopPicture picture{64, 48, 256, pixels_.data()};
    callback_(CaptureResult::success, &picture);
  }

 private:
  std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(256 * 48, 0x20);
  Callback callback_;
};

class LoudestTrack final : public ScreenAudioTrack {
 public:
  boost::asio::awaitable<core::Expected<void, std::string>> push(std::vector<std::int16_t> block) override {
    int peak = 0;
    // Widened to int because the magnitude of -32768 is 32768, one more than a 16-bit sample can
    // hold.
    for (const auto sample : block) peak = std::max(peak, std::abs(static_cast<int>(sample)));
    loudest = std::max(loudest.load(), peak);
    ++blocks;
    co_return core::Expected<void, std::string>();
  }
  void mute() override { muted = true; }
  // Written on the io thread and polled from the test thread, hence atomic.
  std::atomic<int> blocks{0};
  std::atomic<int> loudest{0};
  std::atomic<bool> muted{false};
};

class SoundRoom final : public ScreenRoom {
 public:
  boost::asio::awaitable<core::Expected<ScreenPublication, std::string>> publish_screen(
      std::shared_ptr<media_bindings::NativeVideoSource>, ScreenVideoPublishOptions) override {
    const ScreenPublication publication{"TR_V", ScreenTrackSource::screen_share};
    co_return publication;
  }
  boost::asio::awaitable<core::Expected<ScreenAudioPublication, std::string>> publish_screen_audio() override {
    // The publication shares the room's own track, so the test can read the results through
    // room->track.
    const ScreenAudioPublication publication{{"TR_A", ScreenTrackSource::screen_share_audio}, track};
    co_return publication;
  }
  boost::asio::awaitable<core::Expected<std::vector<OutboundRtpStats>, std::string>> sender_stats(
      ScreenTrackSource) override {
    if (stats_fail) co_return core::unexpected(std::string("no transport"));
    OutboundRtpStats entry;
    entry.kind = "video";
    entry.encoder = "OpenH264";
    entry.width = 1280;
    entry.height = 720;
    std::vector<OutboundRtpStats> entries{entry};
    co_return entries;
  }
  std::atomic<bool> stats_fail{false};
  // Nothing is remembered here, so the room reports no published track at any time.
  std::optional<ScreenPublication> find_publication(ScreenTrackSource) override { return std::nullopt; }
  void mute(const ScreenPublication&) override {}
  boost::asio::awaitable<core::Expected<void, std::string>> unpublish(std::string) override {
    co_return core::Expected<void, std::string>();
  }
  std::shared_ptr<LoudestTrack> track = std::make_shared<LoudestTrack>();
};

TEST(ShareSound, DesktopAudioReachesTheScreenAudioTrack) {
  // Declared before the player, so the server is still there when the player is destroyed.
  testing::SoundServer server;
  ASSERT_TRUE(testing::SoundServer::ok());
  testing::Player player(server, "Share Tone", "sharetone");
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Real sound arrives in real time, so the waits in this test have generous limits in seconds
  // instead of clock steps.
  core::SteadyClock clock;
  auto room = std::make_shared<SoundRoom>();
  auto state = std::make_shared<ShareState>();
  ShareEnvironment env{clock, room, [](CaptureSourceType, bool) -> ScreenCapturerPtr { return std::make_unique<Window>(); }};
  ShareOptions options;
  options.id = "5";
  options.kind = "window";
  options.width = 640;
  options.height = 360;
  options.fps = 30;
  options.bitrate = 1000000;
  options.system_audio = true;
  options.audio_target = "desktop";

  std::promise<core::Expected<void, std::string>> started;
  auto result = started.get_future();
  // The lambda refers to the test's locals, so the test thread has to wait for the future before
  // it moves on.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto starting = start_screen_share(options, state, env, 1);
    started.set_value(co_await std::move(starting));
  }, boost::asio::detached);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto outcome = result.get();
  ASSERT_TRUE(outcome) << outcome.error();
  // Both conditions are needed: captured silence would also deliver blocks, but with a peak near
  // zero, and a single loud block would not show a steady flow.
  EXPECT_TRUE(testing::eventually([&] { return room->track->blocks.load() >= 100 && room->track->loudest.load() > 1000; },
                                  std::chrono::seconds(20)))
      << room->track->blocks << " blocks, loudest " << room->track->loudest;

  std::promise<void> stopped;
  auto stop_done = stopped.get_future();
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    // Revision 2 is newer than the start's 1; an equal one would be ignored as stale.
    auto stopping = stop_screen_share(state, env, 2);
    (void)co_await std::move(stopping);
    stopped.set_value();
  }, boost::asio::detached);
  ASSERT_EQ(stop_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // These three are polled because the stop may return before the pump and the capture threads
  // have wound down.
  EXPECT_TRUE(testing::eventually([&] { return room->track->muted.load(); }));
  EXPECT_TRUE(testing::eventually([] { return !linux_share_audio::desktop_audio_capture_running(); }));
  EXPECT_TRUE(testing::eventually([] { return !ScreenCaptureClaim::active(); }));
  work.reset();
  io.stop();
  // The join has to come before the locals used by the coroutines go out of scope; destroying a
  // thread that was not joined would also terminate the process.
  runner.join();
}

} // namespace
} // namespace vorn::native_video
