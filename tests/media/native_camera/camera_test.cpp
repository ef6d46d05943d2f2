// The camera track over a scripted camera and a room double, on a manual
// clock: the revision rules, the start's failures, the watchdog, the frame
// admission and the call lane's open task.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_v4l2.h"
#include "media/native_camera/camera_state.h"

namespace vorn::native_camera {
namespace {

using linux_camera::testing::FakeDevice;
using linux_camera::testing::FakeV4l2;
using linux_camera::testing::simple_camera;
using media_bindings::I420Frame;
using namespace std::chrono_literals;
using VoidResult = core::Expected<void, std::string>;

// Keeps the size and timestamp of each frame it is handed, so a test can see what passed the frame
// admission. The two vectors grow together under the mutex: entry i of both describes the same
// frame.
class CountingSource final : public CameraVideoSource {
 public:
  // These are the dimensions asked for when the source is made, not those of the frames. They show
  // what the start requested after limiting.
  CountingSource(std::uint32_t w, std::uint32_t h) : width(w), height(h) {}
  void capture(const I420Frame& frame, std::int64_t timestamp_us) override {
    std::lock_guard lock(mutex);
    sizes.emplace_back(frame.width, frame.height);
    stamps.push_back(timestamp_us);
  }
  // Takes the lock because frames may still be arriving from the capture side while a test counts.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sizes.size();
  }
  const std::uint32_t width;
  const std::uint32_t height;
  std::mutex mutex;
  std::vector<std::pair<int, int>> sizes;
  std::vector<std::int64_t> stamps;
};

// The room as the camera sees it; publish and unpublish may hang until the
// clock has gone far past the camera's limits.
class RoomDouble final : public CameraRoom {
 public:
  // Sharing the test's manual clock lets a hang last an hour of test time without costing real
  // time.
  explicit RoomDouble(core::ClockPtr clock) : clock_(std::move(clock)) {}

  CameraVideoSourcePtr create_video_source(std::uint32_t width, std::uint32_t height) override {
    auto source = std::make_shared<CountingSource>(width, height);
    std::lock_guard lock(mutex_);
    // The double keeps its own reference, so a test can still read the source through
    // last_source() after the camera has let go of it.
    sources.push_back(source);
    return source;
  }
  boost::asio::awaitable<core::Expected<CameraPublication, std::string>> publish_camera(
      CameraVideoSourcePtr, CameraPublishOptions options) override {
    publish_calls.fetch_add(1);
    // The call is counted before the sleep, so a hanging publish shows in publish_calls yet leaves
    // no options and no sid. The mutex is taken after the sleep and so is never held while the
    // coroutine is suspended.
    if (publish_hangs) co_await clock_->sleep_for(1h);
    std::lock_guard lock(mutex_);
    last_options = options;
    // Each publish gets a sid of its own, TR_camera_1, then TR_camera_2, so two tracks can be told
    // apart.
    const CameraPublication publication{"TR_camera_" + std::to_string(++next_sid_)};
    published.push_back(publication.sid);
    co_return publication;
  }
  boost::asio::awaitable<VoidResult> unpublish(CameraPublication publication) override {
    if (unpublish_hangs) co_await clock_->sleep_for(1h);
    std::lock_guard lock(mutex_);
    // Erasing a sid that is not in the list changes nothing, and the call still succeeds; an
    // unpublish may be repeated.
    std::erase(published, publication.sid);
    co_return VoidResult{};
  }
  std::optional<CameraPublication> local_camera_publication() override {
    std::lock_guard lock(mutex_);
    if (published.empty()) return std::nullopt;
    // Reports the oldest track in the list, including one a test put there by hand and the camera
    // state never published.
    return CameraPublication{published.front()};
  }

  std::vector<std::string> publications() {
    std::lock_guard lock(mutex_);
    return published;
  }
  std::shared_ptr<CountingSource> last_source() {
    std::lock_guard lock(mutex_);
    return sources.empty() ? nullptr : sources.back();
  }

  // The switches and the counter are atomic because the test thread touches them while coroutines
  // run on the runtime.
  std::atomic<bool> publish_hangs{false};
  std::atomic<int> publish_calls{0};
  std::atomic<bool> unpublish_hangs{false};
  CameraPublishOptions last_options;
  std::vector<std::string> published;

 private:
  core::ClockPtr clock_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<CountingSource>> sources;
  int next_sid_ = 0;
};

// Polls in real time and leaves the manual clock alone, which suits work done by threads that
// clock does not drive. The condition is tested before the deadline, so one that already holds
// returns at once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class CameraTest : public ::testing::Test {
 protected:
  CameraTest()
      : runtime_(core::RuntimeConfig{4}),
        clock_(std::make_shared<core::ManualClock>()),
        io_(std::make_shared<FakeV4l2>()),
        room_(std::make_shared<RoomDouble>(clock_)),
        state_(std::make_shared<CameraState>()) {
    io_->add_device("video0", simple_camera());
  }
  ~CameraTest() override {
    // The state is closed and its descriptors are awaited while the runtime still runs; shutting
    // the runtime down first would take it away from work that is still ending. The wait's result
    // is ignored, so a slow close delays teardown by at most the 20 s limit.
    close_camera_state(*state_);
    eventually([&] { return io_->open_descriptors() == 0; });
    runtime_.shutdown();
  }

  // The runtime goes in as a plain pointer, so it has to outlive the tasks; the clock and the
  // devices are shared.
  CameraServices services() { return {&runtime_, clock_, io_}; }

  // Only spawns the start and returns at once. The task makes progress on the runtime, but its
  // timed waits need finish() to move the clock.
  core::Task<VoidResult> start(std::uint64_t rev, CameraOptions options = {std::nullopt, 640, 480, 30, 1'500'000}) {
    return runtime_.spawn(start_camera(services(), state_, room_, rev, options));
  }
  core::Task<VoidResult> stop(std::uint64_t rev) { return runtime_.spawn(stop_camera(services(), state_, room_, rev)); }

  // Lets the manual clock run (30 ms steps) until the task ends; a start
  // polls for its first picture on that clock.
  VoidResult finish(core::Task<VoidResult>& task, std::chrono::milliseconds step = 30ms) {
    // Waiting comes before advancing, so a task that needs no time ends without the clock moving.
    // At 500 ms a step, 4000 rounds cover 2000 s, less than the room's one-hour hang: a result can
    // then come only from the camera's own limits, never from the hang ending.
    for (int i = 0; i < 4000; ++i) {
      if (auto done = task.wait_for(2ms)) {
        // There are two layers of result: the outer one says whether the task itself ran, the
        // inner one is what the start or stop returned. The prefix keeps a failed task from
        // passing for an expected refusal.
        if (!*done) return core::unexpected(std::string("task failed: ") + done->error().message);
        return std::move(done->value());
      }
      clock_->advance(step);
    }
    return core::unexpected(std::string("never finished"));
  }

  // Declaration order counts here: clock_ must exist before room_ copies it, and runtime_,
  // declared first, is destroyed last.
  core::Runtime runtime_;
  std::shared_ptr<core::ManualClock> clock_;
  std::shared_ptr<FakeV4l2> io_;
  std::shared_ptr<RoomDouble> room_;
  CameraStatePtr state_;
};

TEST(CameraOptionsTest, BindingAndLimits) {
  // One value lies below its limit and three above, so both ends are tried. Binding itself accepts
  // them and ignores the unknown key; the limits come in a separate step.
  auto bound = core::json_bind<CameraOptions>(nlohmann::json{{"width", 100}, {"height", 5000}, {"fps", 60},
                                                             {"bitrate", 10'000'000}, {"extra", true}});
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->device);
  const auto limited = normalise_camera_options(*bound);
  EXPECT_EQ(limited.width, 160u);
  EXPECT_EQ(limited.height, 1080u);
  EXPECT_EQ(limited.fps, 30u);
  EXPECT_EQ(limited.bitrate, 4'000'000u);
  // Values inside the limits, and the device name, must come through unchanged.
  const auto kept = normalise_camera_options({std::string("x"), 1280, 720, 30, 1'500'000});
  EXPECT_EQ(kept.width, 1280u);
  EXPECT_EQ(kept.height, 720u);
  EXPECT_EQ(kept.fps, 30u);
  EXPECT_EQ(kept.bitrate, 1'500'000u);
  EXPECT_EQ(*kept.device, "x");

  // An explicit null device binds just like an absent one: no device chosen.
  auto null_device = core::json_bind<CameraOptions>(
      nlohmann::json{{"device", nullptr}, {"width", 1}, {"height", 1}, {"fps", 1}, {"bitrate", 1}});
  ASSERT_TRUE(null_device);
  EXPECT_FALSE(null_device->device);
  auto not_object = core::json_bind<CameraOptions>(nlohmann::json("camera"));
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().text().find("struct CameraOptions"), std::string::npos) << not_object.error().text();
  auto missing = core::json_bind<CameraOptions>(nlohmann::json{{"width", 1}, {"height", 1}, {"fps", 1}});
  ASSERT_FALSE(missing);
  // A missing field is named in the error text, which is checked for the name alone and not word
  // for word.
  EXPECT_NE(missing.error().text().find("bitrate"), std::string::npos);
}

TEST_F(CameraTest, StartPublishesTheCameraTrackWithTheLimitedOptions) {
  EXPECT_FALSE(camera_preview(*state_)) << "no preview before a camera runs";
  // The same out-of-range values as in the options test go in raw, so the checks on the room below
  // show that the start limits them itself, for both the source's size and the publish options.
  auto task = start(1, {std::nullopt, 100, 5000, 60, 10'000'000});
  ASSERT_TRUE(finish(task));
  ASSERT_EQ(room_->publications().size(), 1u);
  EXPECT_EQ(room_->last_options.video_codec, "h264");
  EXPECT_EQ(room_->last_options.max_bitrate, 4'000'000u);
  EXPECT_EQ(room_->last_options.max_framerate, 30.0);
  auto source = room_->last_source();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->width, 160u);
  EXPECT_EQ(source->height, 1080u);
  // At least one, not exactly one: the start waits for a first picture, and more may land before
  // this line.
  EXPECT_GE(source->count(), 1u);
  {
    // slot_lock guards the capture, the watchdog and the feed. The block gives it back before the
    // next start is spawned, as that task may need it.
    std::lock_guard lock(state_->slot_lock);
    EXPECT_TRUE(state_->capture);
    EXPECT_TRUE(state_->watchdog);
    ASSERT_TRUE(state_->feed);
    // Zero is the mark of a feed that has had no picture yet.
    EXPECT_GT(state_->feed->last_picture_ms.load(), 0u);
  }

  // A repeated revision neither starts nor disturbs the running camera.
  auto again = start(1);
  auto refused = finish(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "camera cancelled");
  EXPECT_EQ(room_->publications().size(), 1u);
  // Still one descriptor: the refused start neither closed the running camera nor left a second
  // one open.
  EXPECT_EQ(io_->open_descriptors(), 1);

  // A stop of the same revision is a silent no-op; a newer one takes the track out.
  auto same = stop(1);
  EXPECT_TRUE(finish(same));
  EXPECT_EQ(room_->publications().size(), 1u);
  auto newer = stop(2);
  EXPECT_TRUE(finish(newer));
  EXPECT_TRUE(room_->publications().empty());
  // The descriptor may close a little after the stop has returned, so this is polled and not
  // checked once.
  EXPECT_TRUE(eventually([&] { return io_->open_descriptors() == 0; }));
}

TEST_F(CameraTest, ANewerStartOvertakesOneStillWaitingForItsPicture) {
  // Without pictures the start opens the device and then stays in its wait, which is where the
  // newer start has to catch it.
  io_->set_sends_pictures("video0", false);
  auto five = start(5);
  // An open descriptor proves that five is past its open before six claims the revision.
  ASSERT_TRUE(eventually([&] { return io_->open_descriptors() == 1; }));
  io_->set_sends_pictures("video0", true);
  auto six = start(6);
  // Both starts share the clock, so driving five to its end moves six along as well.
  auto five_result = finish(five);
  ASSERT_FALSE(five_result);
  EXPECT_EQ(five_result.error(), "camera cancelled");
  EXPECT_TRUE(finish(six));
  EXPECT_EQ(room_->publications().size(), 1u);
  EXPECT_TRUE(eventually([&] { return io_->open_descriptors() == 1; })) << "only six's camera is left open";
}

TEST_F(CameraTest, AStopWhileWaitingForThePictureCancelsTheStart) {
  io_->set_sends_pictures("video0", false);
  auto started = start(1);
  ASSERT_TRUE(eventually([&] { return io_->open_descriptors() == 1; }));
  // Revision 2 is above the waiting start's 1, so the stop takes the claim over and the start
  // finds itself overtaken.
  auto stopped = stop(2);
  auto result = finish(started);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "camera cancelled");
  EXPECT_TRUE(finish(stopped));
  EXPECT_TRUE(room_->publications().empty());
  EXPECT_TRUE(eventually([&] { return io_->open_descriptors() == 0; }));
}

TEST_F(CameraTest, FailuresOfTheStartLeaveNothingBehind) {
  io_->set_sends_pictures("video0", false);
  auto silent = start(1);
  // No picture will ever come, so larger steps merely bring the end of the wait sooner.
  auto no_picture = finish(silent, 200ms);
  ASSERT_FALSE(no_picture);
  EXPECT_EQ(no_picture.error(), "the camera sent no picture");
  EXPECT_TRUE(eventually([&] { return io_->open_descriptors() == 0; }));

  io_->set_sends_pictures("video0", true);
  room_->publish_hangs = true;
  auto hanging = start(2);
  // The camera's first picture comes in real time: only once it is there
  // does the manual clock run on, or the start's wait for it would end first.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state_->slot_lock);
    return state_->feed && state_->feed->last_picture_ms.load() != 0;
  }));
  // The publish sleeps for an hour and the start gives up after 15 s, which is 30 steps of 500 ms.
  auto late = finish(hanging, 500ms);
  // The count shows that the failure came from the publish itself and that it was not tried again.
  EXPECT_EQ(room_->publish_calls.load(), 1);
  ASSERT_FALSE(late);
  // Searching backwards from position 0 can match only at the start of the text, so this is a
  // prefix check.
  EXPECT_EQ(late.error().rfind("publish camera: ", 0), 0u) << late.error();
  EXPECT_NE(late.error().find("15s"), std::string::npos) << late.error();
  EXPECT_TRUE(eventually([&] { return io_->open_descriptors() == 0; }));
  {
    std::lock_guard lock(state_->slot_lock);
    EXPECT_FALSE(state_->capture);
    EXPECT_FALSE(state_->watchdog);
    // The feed object stays in the state but is marked stopped, so a frame that arrives late is
    // dropped.
    EXPECT_TRUE(state_->feed->stopped.load());
  }

  room_->publish_hangs = false;
  io_->remove_device("video0");
  auto unplugged = start(3);
  auto gone = finish(unplugged);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no camera was found");
}

TEST_F(CameraTest, AnOldTrackThatDoesNotCloseBlocksTheStartBeforeAnyOpen) {
  // Only the room knows this track. The start has to ask the room for it, not just look at its own
  // record.
  room_->published.push_back("TR_old");
  room_->unpublish_hangs = true;
  auto blocked = start(1);
  auto result = finish(blocked, 500ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "camera track is still closing");
  EXPECT_EQ(io_->opens_of("video0"), 0);
  {
    std::lock_guard lock(state_->slot_lock);
    // The state has taken the room's track over as its own publication, which gives the later stop
    // something to remove.
    ASSERT_TRUE(state_->publication);
    EXPECT_EQ(state_->publication->sid, "TR_old") << "kept for a later try";
  }
  room_->unpublish_hangs = false;
  auto retried = stop(2);
  EXPECT_TRUE(finish(retried));
  EXPECT_TRUE(room_->publications().empty());
}

TEST_F(CameraTest, ACameraThatStopsSendingIsMarkedStalledAfterFourSeconds) {
  auto task = start(1);
  ASSERT_TRUE(finish(task));
  CameraFeedPtr feed;
  {
    std::lock_guard lock(state_->slot_lock);
    // A copy of the shared pointer lets the loop below read the feed's atomics without holding
    // slot_lock.
    feed = state_->feed;
  }
  io_->set_sends_pictures("video0", false);
  std::this_thread::sleep_for(50ms);  // a picture already on its way lands now
  const auto before = feed->last_picture_ms.load();
  int seconds = 0;
  while (!feed->stalled.load() && seconds < 10) {
    // The clock moves only once something sleeps on it. Advancing before the watchdog has gone to
    // sleep would spend a second it never waited for, and the count of seconds would be wrong.
    ASSERT_TRUE(eventually([&] { return clock_->sleeper_count() >= 1; }));
    clock_->advance(1s);
    ++seconds;
    // Gives the watchdog time to act on the step or to sleep again. The result is not needed, as
    // the loop tests stalled itself, and the limit of ten rounds ends the loop in any case.
    eventually([&] { return feed->stalled.load() || clock_->sleeper_count() >= 1; }, 2s);
  }
  EXPECT_TRUE(feed->stalled.load());
  EXPECT_GE(seconds, 4);
  EXPECT_LE(seconds, 5);
  // The mark has not moved since the pictures stopped, so the stall comes from silence and not
  // from a late frame.
  EXPECT_EQ(feed->last_picture_ms.load(), before);
  EXPECT_EQ(room_->publications().size(), 1u) << "a stalled camera stays published";
  EXPECT_TRUE(camera_has_failed(*state_));
  auto stopped = stop(2);
  EXPECT_TRUE(finish(stopped));
  EXPECT_FALSE(camera_has_failed(*state_)) << "a stopped camera is no longer failed";
}

TEST_F(CameraTest, ThePreviewIsTheNewestPictureAsTheCameraSentIt) {
  // 1280 × 720 from the device fitted to the asked 640 × 480.
  auto task = start(1, {std::nullopt, 640, 480, 30, 1'000'000});
  ASSERT_TRUE(finish(task));
  auto first = camera_preview(*state_);
  ASSERT_TRUE(first && first->frame);
  // The scale is the smaller of 640/1280 = 0.5 and 480/720 = 0.67, so 1280 × 720 becomes 640 × 360
  // and keeps its shape.
  EXPECT_EQ(first->frame->width, 640);
  EXPECT_EQ(first->frame->height, 360);
  EXPECT_FALSE(camera_has_failed(*state_));
  // Frames are stamped from the manual clock, so without this step a newer picture would not get a
  // later timestamp.
  clock_->advance(100ms);
  ASSERT_TRUE(eventually([&] {
    auto newer = camera_preview(*state_);
    // Frames are compared by pointer and not by content; first still holds the old one, so its
    // address cannot be reused.
    return newer && newer->frame != first->frame && newer->timestamp_us > first->timestamp_us;
  })) << "the preview does not follow the camera";
}

TEST_F(CameraTest, AClosedStateAcceptsNothing) {
  // The fixture's destructor closes the same state again, so closing must bear being repeated.
  close_camera_state(*state_);
  auto started = start(1);
  auto refused = finish(started);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "camera cancelled");
  auto stopped = stop(2);
  EXPECT_TRUE(finish(stopped));
  EXPECT_EQ(io_->opens_of("video0"), 0);
}

TEST_F(CameraTest, TheCallLaneKeepsTheNewestCaptureAndClosesTheOneItReplaces) {
  io_->add_device("video1", simple_camera("Second"));
  auto slot = std::make_shared<CallCameraSlot>();
  auto ticket = std::make_shared<CameraState>();
  // Runs one open task to its end before the next, so the order in which results reach the slot is
  // fixed. The clock is not advanced here; the wait is in real time.
  auto open_once = [&](std::optional<std::string> device) {
    auto task = runtime_.spawn(call_camera_open_task(services(), {std::move(device), 640, 480, 15, 0}, ticket, slot,
                                                     [](linux_camera::FramePtr) {}));
    auto done = task.wait_for(20s);
    ASSERT_TRUE(done && *done);
  };
  open_once(std::nullopt);
  ASSERT_EQ(io_->open_descriptors(), 1);
  open_once(std::string("/dev/video1"));
  {
    std::lock_guard lock(slot->lock);
    ASSERT_TRUE(slot->result);
    // A result is either the running capture or the text of the error, never both.
    ASSERT_TRUE(std::holds_alternative<linux_camera::CameraCapture>(*slot->result));
    EXPECT_EQ(std::get<linux_camera::CameraCapture>(*slot->result).label(), "Second");
  }
  EXPECT_TRUE(eventually([&] { return io_->open_descriptors() == 1; })) << "the replaced capture was closed";

  // No such device was added. The failed open still replaces the slot's content, so the error text
  // takes the place of the running capture and that capture closes.
  open_once(std::string("/dev/video7"));
  {
    std::lock_guard lock(slot->lock);
    ASSERT_TRUE(std::holds_alternative<std::string>(*slot->result));
    EXPECT_EQ(std::get<std::string>(*slot->result), "the camera is no longer connected");
  }
  EXPECT_TRUE(eventually([&] { return io_->open_descriptors() == 0; }));

  close_camera_state(*ticket);
  open_once(std::nullopt);
  std::lock_guard lock(slot->lock);
  // The slot still holds the text left by the failed open; finding a capture here would mean the
  // closed ticket had been ignored.
  EXPECT_TRUE(std::holds_alternative<std::string>(*slot->result)) << "a closed ticket stores nothing";
}

// Frame admission on the capture thread's side, with frames stamped by hand.
class AdmissionTest : public ::testing::Test {
 protected:
  // The sink is called straight from the test thread, with no device and no runtime. The feed is
  // created at the clock's starting time, from which its marks count.
  AdmissionTest()
      : clock_(std::make_shared<core::ManualClock>()),
        feed_(std::make_shared<CameraFeed>(clock_->now())),
        source_(std::make_shared<CountingSource>(0, 0)),
        sink_(camera_frame_sink(feed_, source_, clock_)) {}

  // The picture is plain black because only its size and its time of arrival matter here.
  void deliver(int width, int height) { sink_(std::make_shared<const I420Frame>(I420Frame::black(width, height))); }

  std::shared_ptr<core::ManualClock> clock_;
  CameraFeedPtr feed_;
  std::shared_ptr<CountingSource> source_;
  linux_camera::CameraFrameSink sink_;
};

TEST_F(AdmissionTest, RateCapAlternatesFramesFiftyMillisecondsApart) {
  feed_->fps_cap = 15;
  clock_->advance(100us);
  deliver(320, 240);
  // 100 µs rounds down to 0 ms, which would read as no picture yet, so the first mark is at least
  // 1.
  EXPECT_EQ(feed_->last_picture_ms.load(), 1u) << "the first picture counts even within a millisecond";
  for (int i = 0; i < 5; ++i) {
    clock_->advance(50ms);
    deliver(320, 240);
  }
  // At 15 a second frames are due about 67 ms apart. One 50 ms after the last accepted frame is
  // too early and one 100 ms after it passes, so every second frame is kept.
  EXPECT_EQ(source_->count(), 3u);  // 0, 100 and 200 ms of 0, 50 … 250
  EXPECT_EQ(source_->stamps.front(), 100);
}

TEST_F(AdmissionTest, BoundsTo360pWhenAskedAndKeepsThePreviewUnbounded) {
  feed_->limit_to_360p = true;
  // 1280 × 720 is halved, 640 × 480 is scaled by 360/480 = 0.75 to 480 × 360, and 320 × 240 is
  // already small enough and is not enlarged.
  const std::vector<std::pair<std::pair<int, int>, std::pair<int, int>>> cases = {
      {{1280, 720}, {640, 360}}, {{640, 480}, {480, 360}}, {{320, 240}, {320, 240}}};
  for (const auto& [in, out] : cases) {
    clock_->advance(10ms);
    deliver(in.first, in.second);
    EXPECT_EQ(source_->sizes.back(), out);
    // The lock lasts until the end of the round and must be gone before the next deliver(), which
    // updates the preview on this same thread.
    std::lock_guard lock(feed_->preview.lock);
    EXPECT_EQ(feed_->preview.frame->width, in.first);
  }
}

TEST_F(AdmissionTest, AStoppedFeedDropsFramesWithoutMovingTheClockMark) {
  clock_->advance(20ms);
  deliver(320, 240);
  const auto mark = feed_->last_picture_ms.load();
  feed_->stopped = true;
  clock_->advance(20ms);
  deliver(320, 240);
  // The mark tells when the camera last sent a picture that counted; a frame dropped after the
  // stop must not make the feed look alive.
  EXPECT_EQ(feed_->last_picture_ms.load(), mark);
  EXPECT_EQ(source_->count(), 1u);
}

} // namespace
} // namespace vorn::native_camera
