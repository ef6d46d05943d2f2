// The share session on a recording room and a manual clock: revisions,
// the previous capture, the first-frame wait, publishing and the stop.
// Captures are scripted (a gate holds the first frame back).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "media/native_video/livekit_screen_room.h"
#include "media/native_video/peer_capture.h"
#include "media/native_video/share_session.h"
#include "media/native_video/sender_stats.h"
#include "media/native_video/sound_publication.h"
#include <vorn/core/log.h>

namespace vorn::native_video {
namespace {

using Result = core::Expected<void, std::string>;

// A capturer whose pictures wait behind a gate.
class GatedCapturer final : public ScreenCapturer {
 public:
  // The test keeps its own pointer to the gate, so it can hold back or release pictures after the
  // session has taken ownership of the capturer. The buffer is 48 rows of 64 pixels at 4 bytes
  // each, 12288 bytes, matching the stride that capture_frame() passes on.
  explicit GatedCapturer(std::shared_ptr<std::atomic<bool>> gate) : gate_(std::move(gate)), pixels_(64 * 4 * 48, 0x40) {}
  std::vector<CapturerSource> sources() override { return {{5, "five"}}; }
  // Only id 5 exists here, which is why options() asks for "5".
  bool select_source(std::uint64_t id) override { return id == 5; }
  void start(Callback callback) override { callback_ = std::move(callback); }
  void capture_frame() override {
    // A closed gate still answers every call, with an error and no picture, so the capture loop
    // keeps turning and can notice a stop or a deadline.
    if (!gate_->load()) return callback_(CaptureResult::temporary_error, nullptr);
    // The picture is a local that points into pixels_. The callback has to finish with it before
    // returning.
    const DesktopPicture picture{64, 48, 64 * 4, pixels_.data()};
    callback_(CaptureResult::success, &picture);
  }

 private:
  std::shared_ptr<std::atomic<bool>> gate_;
  std::vector<std::uint8_t> pixels_;
  Callback callback_;
};

// Records publications; publishing or unpublishing can be made to hang.
class RecordingRoom final : public ScreenRoom {
 public:
  explicit RecordingRoom(core::Clock& clock) : clock_(clock) {}
  boost::asio::awaitable<core::Expected<ScreenPublication, std::string>> publish_screen(
      std::shared_ptr<media_bindings::NativeVideoSource> source, ScreenVideoPublishOptions options) override {
    // The hour is counted on the manual clock, so the call stays suspended until a test advances
    // that far. The sleep comes before the lock, because a mutex held across a suspension would
    // block find_publication() and mute().
    if (hang_publish) co_await clock_.sleep_for(std::chrono::hours(1));
    std::lock_guard lock(mutex);
    published_options = options;
    // Read from the source and not from the picture: the tests see 1280x720 here although the
    // capturer delivers 64x48.
    source_size = {source->width(), source->height()};
    // The counter rises before use, so the first publication is "TR_1" and no sid is handed out
    // twice.
    const ScreenPublication publication{"TR_" + std::to_string(++count), ScreenTrackSource::screen_share};
    live.push_back(publication);
    co_return publication;
  }
  boost::asio::awaitable<core::Expected<ScreenAudioPublication, std::string>> publish_screen_audio() override {
    // Sound publishing is always refused, so a share on this room can only succeed with its video.
    co_return core::unexpected(std::string("no sound in this room"));
  }
  boost::asio::awaitable<core::Expected<std::vector<OutboundRtpStats>, std::string>> sender_stats(
      ScreenTrackSource) override {
    // Read anew on each call, so a test can switch the failure on and off while the statistics
    // loop runs.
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
  std::optional<ScreenPublication> find_publication(ScreenTrackSource source) override {
    std::lock_guard lock(mutex);
    for (const auto& p : live) {
      if (p.source == source) return p;
    }
    return std::nullopt;
  }
  void mute(const ScreenPublication& publication) override {
    std::lock_guard lock(mutex);
    // Muting only notes the sid; the publication stays in `live` until unpublish() removes it.
    muted.push_back(publication.sid);
  }
  boost::asio::awaitable<core::Expected<void, std::string>> unpublish(std::string sid) override {
    // While this sleeps the publication is still in `live`, which is what a track stuck in the
    // room looks like to the session.
    if (hang_unpublish) co_await clock_.sleep_for(std::chrono::hours(1));
    std::lock_guard lock(mutex);
    // An unknown sid removes nothing and still counts as success.
    std::erase_if(live, [&](const ScreenPublication& p) { return p.sid == sid; });
    co_return core::Expected<void, std::string>();
  }

  std::mutex mutex;
  std::vector<ScreenPublication> live;
  std::vector<std::string> muted;
  std::optional<ScreenVideoPublishOptions> published_options;
  std::pair<int, int> source_size;
  int count = 0;
  // Atomic because the test thread sets the flags while the io thread reads them inside the
  // coroutines.
  std::atomic<bool> hang_publish{false};
  std::atomic<bool> hang_unpublish{false};

 private:
  core::Clock& clock_;
};

// Runs the session's coroutines on one io thread while the test body stays on its own thread,
// advances the clock and waits on futures. Both sides share state_, room_ and gate_, so fields the
// session may still be changing are read under their locks, or after a future has shown that the
// work is done.
class ShareSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // work_ already exists at this point, so run() does not return while there is nothing to do
    // yet.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    {
      // Captures still running are asked to stop; their threads free the claim.
      std::lock_guard lock(state_->capture_lock);
      if (state_->capture) state_->capture->stop = true;
      work_.reset();
      // stop() makes run() return even if coroutines are still suspended on the manual clock, such
      // as a publish in its hour-long sleep. The join then ensures that no handler runs while the
      // fixture's members are destroyed.
      io_.stop();
      thread_.join();
    }
    // The claim is the process's: the next test starts only once it is free.
    wait_claim_free();
  }

  ShareEnvironment env() {
    // The factory copies the gate pointer instead of capturing `this`, so it and the capturers it
    // makes do not depend on the fixture staying alive. Kind and flag are ignored: each request
    // gets a gated capturer.
    return {clock_, room_, [gate = gate_](CaptureSourceType, bool) -> ScreenCapturerPtr {
              return std::make_unique<GatedCapturer>(gate);
            }};
  }
  static ShareOptions options(std::string kind = "window") {
    ShareOptions o;
    o.id = "5";
    o.kind = std::move(kind);
    o.width = 1280;
    o.height = 720;
    // Frame rate and bitrate are chosen so that the session has to change them: 31 is published as
    // 60, and 30000000 as 22000000.
    o.fps = 31;
    o.bitrate = 30000000;
    return o;
  }
  std::future<Result> start(std::uint64_t revision, ShareOptions o = options()) {
    std::promise<Result> promise;
    auto future = promise.get_future();
    // co_spawn keeps the lambda, and with it the copied options and the promise, alive until the
    // coroutine ends. The lambda is mutable because set_value() changes the captured promise.
    // start() itself returns at once, so a test can act while the share is still starting.
    boost::asio::co_spawn(io_, [this, revision, o, promise = std::move(promise)]() mutable -> boost::asio::awaitable<void> {
      promise.set_value(co_await start_screen_share(o, state_, env(), revision));
    }, boost::asio::detached);
    return future;
  }
  std::future<Result> stop(std::uint64_t revision) {
    std::promise<Result> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(io_, [this, revision, promise = std::move(promise)]() mutable -> boost::asio::awaitable<void> {
      promise.set_value(co_await stop_screen_share(state_, env(), revision));
    }, boost::asio::detached);
    return future;
  }
  // Moves the manual clock in small steps until the future is ready.
  std::string settle(std::future<Result>& future, std::chrono::milliseconds step = std::chrono::milliseconds(100),
                     int steps = 2000) {
    // Each round gives the io thread up to 5 ms of real time before the clock moves. Small steps
    // matter because a coroutine may begin its next sleep only after the previous one ended, and
    // that sleep needs a later advance. The defaults cover 2000 x 100 ms, or 200 simulated
    // seconds.
    for (int i = 0; i < steps; ++i) {
      if (future.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
      clock_.advance(step);
    }
    // A last wait in real time, with the clock standing still, for work that is already due but
    // not finished. get() empties the future, so each future can be settled once.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "still waiting";
    auto result = future.get();
    return result ? "ok" : result.error();
  }
  void wait_claim_free() {
    // Polls for up to 2000 x 5 ms, ten real seconds, because the claim is freed by a capture
    // thread that the manual clock does not drive. The assertion leaves only this helper; the
    // calling test carries on after a failure.
    for (int i = 0; i < 2000 && ScreenCaptureClaim::active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(ScreenCaptureClaim::active());
  }

  // The order of these members matters: room_ takes a reference to clock_, and work_ needs the
  // executor of io_, so each must be declared after what it uses. Destruction runs the other way
  // round.
  core::ManualClock clock_;
  std::shared_ptr<RecordingRoom> room_ = std::make_shared<RecordingRoom>(clock_);
  std::shared_ptr<ShareState> state_ = std::make_shared<ShareState>();
  // Open by default; a test that needs a missing first frame closes it before calling start().
  std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(true);
  boost::asio::io_context io_;
  // Optional so that TearDown() can drop the guard before it joins the thread.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(ShareSession, StartsPublishesAndStops) {
  auto started = start(1);
  ASSERT_EQ(settle(started), "ok");
  ASSERT_EQ(room_->live.size(), 1U);
  EXPECT_EQ(room_->published_options->max_bitrate, 22000000U);
  EXPECT_EQ(room_->published_options->max_framerate, 60U);
  EXPECT_EQ(room_->published_options->degradation_preference, 3);
  EXPECT_EQ(room_->source_size, (std::pair<int, int>{1280, 720}));
  ScreenCaptureStatePtr capture;
  {
    std::lock_guard lock(state_->capture_lock);
    // Keeps the capture alive through its own pointer, so its stop flag can be checked after the
    // session has let go of it.
    capture = state_->capture;
  }
  ASSERT_TRUE(capture);

  auto stale = stop(1);  // not newer: nothing happens
  EXPECT_EQ(settle(stale), "ok");
  EXPECT_FALSE(capture->stop);
  auto stopped = stop(2);
  EXPECT_EQ(settle(stopped), "ok");
  EXPECT_TRUE(capture->stop);
  EXPECT_TRUE(room_->live.empty());
  wait_claim_free();
}

TEST_F(ShareSession, AnObsShareWithoutTheIngestFailsAtItsFirstFrame) {
  ShareOptions o = options("obs");
  o.id = "obs";
  o.system_audio = true;
  auto started = start(1, o);
  // The gate is open and the factory would supply pictures, so this error shows that an "obs"
  // share does not get its first frame from the capturer.
  EXPECT_EQ(settle(started), "obs ingest is unavailable");
  EXPECT_TRUE(room_->live.empty());
  ScreenCaptureStatePtr capture;
  {
    std::lock_guard lock(state_->capture_lock);
    capture = state_->capture;
  }
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->capture_failed.load());
  // The sound OBS would have sent was prepared for the share and is refused with it.
  std::lock_guard lock(capture->audio_lock);
  ASSERT_TRUE(capture->prepared_audio.has_value());
  EXPECT_EQ(capture->prepared_audio->start_result.get().error(), "OBS did not connect");
  wait_claim_free();
}

TEST_F(ShareSession, StaleRevisionDoesNotWaitForTheLock) {
  // Revision 7 counts as accepted from here on, so the later start(7) is not newer and must be
  // refused.
  ASSERT_TRUE(accept_share_revision(*state_, 7, false));
  // With the lock taken, a start that tried to acquire it before checking its revision would hang,
  // and the wait below would run out.
  auto held = state_->share_lock.try_lock();
  ASSERT_TRUE(held);
  auto started = start(7);
  // The clock is not advanced, so the answer cannot come from a timeout inside the session.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(started.get().error(), kShareCancelled);
  state_->closed = true;
  // Revision 8 is newer than 7 and would pass on its number alone; the closed state refuses it.
  EXPECT_FALSE(accept_share_revision(*state_, 8, false));
}

TEST_F(ShareSession, StopDuringTheFirstFrameWait) {
  gate_->store(false);
  auto started = start(1);
  // A sleeper on the clock shows that the start has reached a wait. Without this, the stop could
  // overtake the start and the test would exercise a different path.
  for (int i = 0; i < 200 && clock_.sleeper_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto stopped = stop(2);
  const std::string text = settle(started);
  // Both texts are valid endings: the start may be turned away by the newer revision or by its
  // capture having been stopped.
  EXPECT_TRUE(text == kShareCancelled || text == "screen capture stopped") << text;
  EXPECT_EQ(settle(stopped), "ok");
  EXPECT_TRUE(room_->live.empty());
  wait_claim_free();
}

TEST_F(ShareSession, FirstFrameDeadline) {
  gate_->store(false);
  auto started = start(1);
  // 200 steps of one second allow 200 simulated seconds, and the session's own deadline has to
  // fall within them.
  EXPECT_EQ(settle(started, std::chrono::seconds(1), 200), "screen selection timed out");
  wait_claim_free();
}

TEST_F(ShareSession, PreviousCaptureStillClosing) {
  auto old = std::make_shared<ScreenCaptureState>();
  {
    std::lock_guard lock(state_->capture_lock);
    // This capture has no thread behind it and never sets `finished`, so the start can ask it to
    // stop but waits in vain.
    state_->capture = old;
  }
  auto started = start(1);
  EXPECT_EQ(settle(started, std::chrono::milliseconds(25)), kPreviousStillClosing);
  EXPECT_TRUE(old->stop);

  // A peer capture holds the one screen capture claim.
  old->finished = true;
  // The old capture is now out of the way, so only the claim can block the second start. It is
  // held in a local until the end of the test, and TearDown() then waits for it to be free.
  auto claim = ScreenCaptureClaim::try_claim();
  ASSERT_TRUE(claim);
  auto blocked = start(2);
  EXPECT_EQ(settle(blocked), kPreviousStillClosing);
}

TEST_F(ShareSession, PublishTimeLimit) {
  room_->hang_publish = true;
  auto started = start(1);
  // At most 100 simulated seconds pass, far less than the hour publish_screen() sleeps, so the
  // ending has to come from the session's time limit. Only the prefix is compared; the rest of the
  // text is left open.
  const std::string text = settle(started, std::chrono::seconds(1), 100);
  EXPECT_TRUE(text.starts_with("publish screen: ")) << text;
  // A failed publish must also end the capture that was already delivering frames.
  wait_claim_free();
}

TEST_F(ShareSession, StopReportsATrackStillInTheRoom) {
  auto started = start(1);
  ASSERT_EQ(settle(started), "ok");
  room_->hang_unpublish = true;
  auto stopped = stop(2);
  // The same margin as for publishing: 100 seconds against an hour, so unpublish() is still
  // pending when the stop reports.
  EXPECT_EQ(settle(stopped, std::chrono::seconds(1), 100), kTrackStillClosing);
  std::lock_guard lock(state_->publication_lock);
  ASSERT_TRUE(state_->screen_publication);  // back in its slot, muted
  EXPECT_FALSE(room_->muted.empty());
}

TEST_F(ShareSession, VideoGoesOnWhenTheSoundCannotStart) {
  ShareOptions with_sound = options();
  with_sound.system_audio = true;  // and no audio target
  auto started = start(1, with_sound);
  ASSERT_EQ(settle(started), "ok");
  EXPECT_EQ(room_->live.size(), 1U);
  // capture_lock comes first because it guards the pointer through which audio_lock is reached.
  std::lock_guard lock(state_->capture_lock);
  std::lock_guard audio(state_->capture->audio_lock);
  ASSERT_TRUE(state_->capture->audio_shared);
  // The failure is recorded on the sound alone; the start above still returned "ok".
  EXPECT_TRUE(state_->capture->audio_shared->failed);
  EXPECT_TRUE(state_->capture->audio_shared->stop);
}

// A track that takes blocks, or stalls on the block after `stall_after`.
class CountingTrack final : public ScreenAudioTrack {
 public:
  CountingTrack(core::Clock& clock, int stall_after) : clock_(clock), stall_after_(stall_after) {}
  boost::asio::awaitable<core::Expected<void, std::string>> push(std::vector<std::int16_t> block) override {
    // A block of any other length is refused and not counted, so wrongly cut sound shows up in
    // `pushed`.
    if (block.size() != 960) co_return core::unexpected(std::string("wrong block"));
    // Checked before counting: with stall_after 2, blocks one and two are counted, and the third
    // sleeps while `pushed` stays at 2.
    if (pushed >= stall_after_) co_await clock_.sleep_for(std::chrono::hours(1));
    ++pushed;
    co_return core::Expected<void, std::string>();
  }
  void mute() override { muted = true; }
  std::atomic<int> pushed{0};
  std::atomic<bool> muted{false};

 private:
  core::Clock& clock_;
  int stall_after_;
};

TEST_F(ShareSession, SoundPumpFeedsTheTrackUntilItStalls) {
  // The queue holds exactly the three frames sent below, so every try_send() succeeds even if the
  // pump has not taken one yet.
  auto [sender, receiver] = core::make_bounded_queue<linux_share_audio::AudioFrame>(3);
  auto shared = std::make_shared<linux_share_audio::DesktopAudioShared>();
  auto capture = std::make_shared<ScreenCaptureState>();
  auto track = std::make_shared<CountingTrack>(clock_, 2);
  std::promise<void> done;
  auto finished = done.get_future();
  // Most locals are captured by reference, so the test must not leave before `finished` is ready.
  // The receiver is moved in, as the pump takes it over.
  boost::asio::co_spawn(io_, [&, receiver = std::move(receiver), done = std::move(done)]() mutable -> boost::asio::awaitable<void> {
    co_await run_desktop_audio_pump(std::move(receiver), capture, shared, track, clock_, std::make_shared<std::atomic<bool>>(false));
    done.set_value();
  }, boost::asio::detached);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.try_send(linux_share_audio::AudioFrame{}));
  // Up to 400 x 100 ms, 40 simulated seconds, so the pump has to give up on the stalled block long
  // before its hour is over.
  for (int i = 0; i < 400 && finished.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
    clock_.advance(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(track->pushed, 2);
  EXPECT_TRUE(shared->failed);
  EXPECT_TRUE(shared->stop);
  EXPECT_TRUE(track->muted);
  EXPECT_FALSE(sender.try_send(linux_share_audio::AudioFrame{}));  // the pump closed the channel
}

TEST_F(ShareSession, SoundPumpEndsQuietlyWhenProducersAreGone) {
  auto [sender, receiver] = core::make_bounded_queue<linux_share_audio::AudioFrame>(3);
  auto shared = std::make_shared<linux_share_audio::DesktopAudioShared>();
  // The limit of 100 is out of reach with one frame, so a stall cannot be what ends this pump.
  auto track = std::make_shared<CountingTrack>(clock_, 100);
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(io_, [&, receiver = std::move(receiver), done = std::move(done)]() mutable -> boost::asio::awaitable<void> {
    co_await run_desktop_audio_pump(std::move(receiver), std::make_shared<ScreenCaptureState>(), shared, track, clock_,
                                    std::make_shared<std::atomic<bool>>(false));
    done.set_value();
  }, boost::asio::detached);
  ASSERT_TRUE(sender.try_send(linux_share_audio::AudioFrame{}));
  { auto gone = std::move(sender); }
  // No clock movement here: the pump has to end because the queue has lost its sender. The frame
  // sent before that is still delivered, hence the count of 1.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(track->pushed, 1);
  // `failed` separates this ending from a stall; `stop` is set in both.
  EXPECT_FALSE(shared->failed);
  EXPECT_TRUE(shared->stop);
}

TEST_F(ShareSession, SenderStatisticsAndTheirFailures) {
  auto sink = std::make_shared<core::CapturingLogSink>();
  // The logger belongs to the whole process, so the last line of the test has to put a stderr sink
  // back.
  core::process_logger().configure(*core::LogFilter::parse("info"), {sink});
  auto capture = std::make_shared<ScreenCaptureState>();
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(io_, [&, done = std::move(done)]() mutable -> boost::asio::awaitable<void> {
    co_await run_video_sender_stats(capture, room_, clock_, aborted);
    done.set_value();
  }, boost::asio::detached);
  const auto cycle = [&] {
    // Waits until the loop is asleep on the clock, since an advance made earlier would not wake
    // it. The second wait, after the advance, lets it finish its poll and fall asleep again, so
    // its log records are there when cycle() returns.
    for (int i = 0; i < 400 && clock_.sleeper_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock_.advance(kStatsPeriod);
    for (int i = 0; i < 400 && clock_.sleeper_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  const auto count = [&](const std::string& message) {
    int n = 0;
    for (const auto& record : sink->records()) n += record.message == message ? 1 : 0;
    return n;
  };
  cycle();
  EXPECT_EQ(count("native screen sender"), 1);
  const auto records = sink->records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().fields.front().value, "\"OpenH264\"");  // names the encoder

  room_->stats_fail = true;
  // Twelve failed polls in a row, of which only the first, sixth and twelfth may be logged, each
  // with the running count.
  for (int failure = 1; failure <= 12; ++failure) cycle();
  std::vector<std::string> counts;
  for (const auto& record : sink->records()) {
    if (record.message != "native sender stats unavailable; stream continues") continue;
    for (const auto& field : record.fields) {
      if (field.name == "stats_failures") counts.push_back(field.value);
    }
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "6", "12"}));
  room_->stats_fail = false;
  cycle();
  // One success after the failures is reported once.
  EXPECT_EQ(count("native sender stats recovered"), 1);
  capture->stop = true;
  // The flag alone does not wake a sleeping loop; one more period lets it run and see the stop.
  clock_.advance(kStatsPeriod);
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  core::process_logger().configure(core::LogFilter(), {core::make_stderr_log_sink()});
}

// Sender counts as the kit may report them: negative, not a number, past
// the field's range or fractional; each reads as a count in range.
TEST(SenderStatistics, CountsOutOfRangeReadAsTheNearestCount) {
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  // One input with its expected reading in a 32-bit field (`width`) and in a 64-bit field
  // (`bytes`).
  struct Case {
    double given;
    std::uint32_t width;
    std::uint64_t bytes;
  };
  // 123.9 loses its fraction. 4294967296 is one more than 32 bits can hold, so the width stops at
  // 4294967295 while the byte count keeps the exact value. 18446744073709551616 is 2^64, the value
  // the largest 64-bit count rounds to as a double; a check using only "greater than" would let it
  // through to an undefined conversion.
  for (const Case& c : {Case{-5.0, 0, 0}, Case{std::nan(""), 0, 0}, Case{-1e300, 0, 0}, Case{123.9, 123, 123},
                        Case{4294967296.0, u32_max, 4294967296ULL}, Case{1e30, u32_max, u64_max},
                        Case{18446744073709551616.0, u32_max, u64_max}}) {
    SCOPED_TRACE(c.given);
    const auto stats = outbound_rtp_stats(
        {{"kind", "video"}, {"frameWidth", c.given}, {"frameHeight", c.given}, {"framesEncoded", c.given},
         {"bytesSent", c.given}, {"packetsSent", c.given}});
    EXPECT_EQ(stats.width, c.width);
    // The height is a 32-bit count as well, so it shares the expected width.
    EXPECT_EQ(stats.height, c.width);
    EXPECT_EQ(stats.bytes_sent, c.bytes);
    EXPECT_EQ(stats.frames_encoded, c.bytes);
    EXPECT_EQ(stats.packets_sent, c.bytes);
  }
}

} // namespace
} // namespace vorn::native_video
