// Shared media publishing with a scripted capture and room: request ids,
// overlapping preparations, captures that never start, rooms that never
// answer, stale stops and the page reload.

#include <gtest/gtest.h>

#include <future>

#include "child_process.h"
#include "media_publish/publisher.h"

namespace vorn::media_publish {
namespace {

using namespace std::chrono_literals;
using linux_share_audio::AudioFrame;

// One capture the test controls: its start report and its frames.
struct ScriptedCapture {
  // The handle given to the publisher shares this object, so a test can set level or failed as a
  // capture would and watch stop to see whether the publisher ended it.
  std::shared_ptr<linux_share_audio::DesktopAudioShared> shared = std::make_shared<linux_share_audio::DesktopAudioShared>();
  // Empty until start_capture makes the queue and moves the sending end in here.
  std::optional<linux_share_audio::FrameSender> frames;
  // Its future goes into the handle. Keeping the promise alive here matters for captures that
  // never report: destroying it unset would make the future ready with a broken-promise error
  // instead of leaving it pending.
  std::promise<linux_share_audio::StartResult> report;
};

// Notes the first sample of each frame, which the tests use as the frame's number to tell which
// frames got through.
class ScriptedTrack final : public SharedMediaTrack {
 public:
  core::Expected<void, std::string> capture(std::span<const std::int16_t> frame) override {
    // Holds the calling thread for 1.5 s of real time, whatever clock the services use.
    if (block.load()) std::this_thread::sleep_for(1500ms);
    firsts.push_back(frame[0]);
    return {};
  }
  void mute() override { muted = true; }
  std::atomic<bool> block{false};
  std::atomic<bool> muted{false};
  std::vector<std::int16_t> firsts;  // only the feed's thread writes, one frame at a time
};

class ScriptedRoom final : public SharedMediaRoom {
 public:
  core::Expected<SharedMediaTrackPtr, std::string> publish_shared_media() override {
    if (refuse) return core::unexpected(std::string("permission denied"));
    return track;
  }
  void close() override { closed = true; }
  bool disconnected() const override { return closed.load(); }
  bool refuse = false;
  // Nothing sets this back, and the fixture hands out the same room for each connection, so a test
  // that has closed the room finds it disconnected from then on.
  std::atomic<bool> closed{false};
  std::shared_ptr<ScriptedTrack> track = std::make_shared<ScriptedTrack>();
};

// Replaces the capture and the room behind the publisher with scripted ones. Each prepare that
// gets as far as start_capture appends to targets and captures, so captures[n] belongs to the n-th
// capture started; start goes through connect, which picks its outcome by URL. The helpers block
// the test thread until the coroutine on the runtime has finished.
class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() {
    services.runtime = &runtime;
    services.clock = clock;
    services.capture_running = [this] { return busy.load(); };
    services.breadcrumb = [this](std::string_view line) {
      // The publisher's coroutines run on the runtime's threads while the test reads crumbs from
      // its own.
      std::lock_guard lock(crumbs_lock);
      crumbs.emplace_back(line);
    };
    services.start_capture = [this](std::optional<std::string_view> target)
        -> core::Expected<linux_share_audio::DesktopAudioHandle, std::string> {
      targets.emplace_back(target.value_or(""));
      auto capture = std::make_shared<ScriptedCapture>();
      // Room for three frames; a fourth try_send fails until one has been taken out.
      auto [sender, receiver] = core::make_bounded_queue<AudioFrame>(3);
      capture->frames.emplace(std::move(sender));
      linux_share_audio::DesktopAudioHandle handle{capture->shared, std::move(receiver), capture->report.get_future()};
      // With the report already in, a preparation goes through without waiting. Otherwise it stays
      // pending until it is cancelled or times out.
      if (report_at_once) capture->report.set_value({});
      captures.push_back(capture);
      return handle;
    };
    services.connect = [this](const std::string& url, const std::string&)
        -> core::Expected<SharedMediaRoomPtr, std::string> {
      if (url == "ws://unreachable") {
        std::this_thread::sleep_for(300ms);
        return core::unexpected(std::string("never answered"));
      }
      if (url == "ws://refused") return core::unexpected(std::string("401 invalid token"));
      return room;
    };
  }

  // Unwraps three layers: wait_for running out of time, the task itself failing, and the
  // operation's own result. The first two become error texts of their own, so a hang shows up as
  // "still running" in a comparison and not as a publisher error.
  template <typename Op>
  core::Expected<void, std::string> run(Op op, std::chrono::seconds limit = 10s) {
    auto task = runtime.spawn(std::move(op));
    auto outcome = task.wait_for(limit);
    if (!outcome) return core::unexpected(std::string("still running"));
    if (!*outcome) return core::unexpected(std::string("task failed"));
    return std::move(outcome->value());
  }
  bool run_void(boost::asio::awaitable<void> op) {
    auto task = runtime.spawn(std::move(op));
    auto outcome = task.wait_for(10s);
    return outcome && *outcome;
  }
  core::Expected<void, std::string> prepare(std::string mode, std::optional<std::string> target,
                                            std::optional<std::string> id) {
    return run(prepare_media_capture(publisher, services, std::move(mode), std::move(target), std::move(id)));
  }
  core::Expected<void, std::string> start(std::optional<std::string> id, std::string url = "ws://room") {
    return run(start_media_publish(publisher, services, "prepared", std::move(url), "token", std::move(id)));
  }
  core::Expected<void, std::string> stop(std::optional<std::string> id) {
    return run(stop_for_request(publisher, *clock, std::move(id)));
  }

  core::Runtime runtime{core::RuntimeConfig{2}};
  std::shared_ptr<core::Clock> clock = std::make_shared<core::SteadyClock>();
  PublishServices services;
  MediaPublisher publisher;
  std::shared_ptr<ScriptedRoom> room = std::make_shared<ScriptedRoom>();
  std::vector<std::shared_ptr<ScriptedCapture>> captures;
  std::vector<std::string> targets;
  std::atomic<bool> busy{false};
  // Read inside start_capture, so a change affects only captures that start after it.
  bool report_at_once = true;
  std::mutex crumbs_lock;
  std::vector<std::string> crumbs;
};

// The cases share one publisher and run in order, so state carries over from one to the next. The
// refused ones come first, and the last two leave two captures for the checks after the loop.
TEST_F(PublisherTest, ModesAndTargets) {
  struct Case {
    const char* mode;
    std::optional<std::string> target;
    std::string error;  // empty: prepared
  };
  const std::vector<Case> cases = {
      {"Monitor", std::nullopt, "Unknown media capture mode: Monitor"},
      {"", std::nullopt, "Unknown media capture mode: "},
      {"picker", std::nullopt, "capture-failed: no app was chosen"},
      {"app", std::nullopt, "capture-failed: no app was chosen"},
      {"app", "", "capture-failed: no app was chosen"},
      {"app", "desktop", "capture-failed: no app was chosen"},
      {"app", "app:1234:99:7", ""},
      {"monitor", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto outcome = prepare(c.mode, c.target, "r1");
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
      EXPECT_TRUE(is_active(publisher));
      EXPECT_EQ(current_request_id(publisher), "r1");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.error);
    }
  }
  // The six refusals never reached start_capture, so only two targets are noted. "monitor" arrives
  // there as "desktop", a target that "app" mode turns down when it is asked for by name.
  EXPECT_EQ(targets, (std::vector<std::string>{"app:1234:99:7", "desktop"}));
  // Each new preparation stopped the one before.
  EXPECT_TRUE(captures[0]->shared->stop.load());
  EXPECT_FALSE(captures[1]->shared->stop.load());
  // An unknown mode stops nothing; "picker" stops the prepared capture first.
  ASSERT_FALSE(prepare("Picker", std::nullopt, "r2"));
  EXPECT_FALSE(captures[1]->shared->stop.load());
  ASSERT_FALSE(prepare("picker", std::nullopt, "r2"));
  EXPECT_TRUE(captures[1]->shared->stop.load());
  EXPECT_FALSE(is_active(publisher));
  // The failed "picker" request leaves neither its own id nor the one before it.
  EXPECT_EQ(current_request_id(publisher), std::nullopt);
}

TEST_F(PublisherTest, PublishesWithRequestIdsAndStopsOnlyItsOwn) {
  ASSERT_TRUE(prepare("monitor", std::nullopt, "r1"));
  EXPECT_EQ(publish_level(publisher), 0.0F);  // prepared only: the level waits for the publication
  // Neither this refusal nor the unknown mode below uses up the preparation: start("r1") still
  // succeeds further down.
  EXPECT_EQ(start("other").error(), "Media session changed");
  EXPECT_EQ(run(start_media_publish(publisher, services, "picker", "ws://room", "token", std::nullopt)).error(),
            "Unknown media capture mode: picker");
  // Frames from before the publication are not sent.
  captures[0]->shared->level = 0.5F;
  // Frames 1 to 3 fill the queue. Had one of them been sent, the track's first entry would be 1, 2
  // or 3 and not 42.
  for (std::int16_t i = 1; i <= 3; ++i) {
    AudioFrame frame{};
    frame[0] = i;
    ASSERT_TRUE(captures[0]->frames->try_send(frame));
  }
  ASSERT_TRUE(start("r1")) << "start";
  EXPECT_EQ(publish_level(publisher), 0.5F);
  AudioFrame live{};
  live[0] = 42;
  // The old frames may still fill the queue, so the send is repeated until there is room.
  ASSERT_TRUE(testing::eventually([&] { return captures[0]->frames->try_send(live).has_value(); }));
  ASSERT_TRUE(testing::eventually([&] { return !room->track->firsts.empty(); }));
  EXPECT_EQ(room->track->firsts.front(), 42);
  {
    std::lock_guard lock(crumbs_lock);
    // Comparing the whole list also shows that the two refused starts left no line, not even
    // "connecting".
    EXPECT_EQ(crumbs, (std::vector<std::string>{"media publish: connecting", "media publish: started"}));
  }
  // A second start after the one preparation has nothing left.
  EXPECT_EQ(start(std::nullopt).error(), "Nothing to play: choose it again");

  // The wrong id must change nothing, so the checks below look at both the publisher and the track
  // before the right id stops them.
  EXPECT_EQ(stop("stale").error(), "Media session changed; the current publisher was not stopped");
  EXPECT_TRUE(is_active(publisher));
  EXPECT_FALSE(room->track->muted.load());
  ASSERT_TRUE(stop("r1"));
  EXPECT_TRUE(room->track->muted.load());
  EXPECT_TRUE(room->closed.load());
  EXPECT_TRUE(captures[0]->shared->stop.load());
  EXPECT_FALSE(is_active(publisher));
  EXPECT_EQ(current_request_id(publisher), std::nullopt);
  // With nothing there, a stale stop and a stop without id both answer null.
  EXPECT_TRUE(stop("stale"));
  EXPECT_TRUE(stop(std::nullopt));
}

// Each round prepares afresh and fails for a different reason: the capture is over, the connection
// is refused, or the room turns the track down. After each, the capture must be stopped and a
// second start must find nothing.
TEST_F(PublisherTest, FailuresConsumeThePreparedCapture) {
  struct Case {
    const char* url;
    bool ended;
    bool refuse;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ws://room", true, false, "capture-failed: the capture ended"},
      {"ws://refused", false, false, "Could not connect: 401 invalid token"},
      {"ws://room", false, true, "Could not publish the audio track: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    room->refuse = c.refuse;
    ASSERT_TRUE(prepare("monitor", std::nullopt, std::nullopt));
    // Set after the preparation succeeded, so it is the start that has to notice. back() is this
    // round's capture, since each prepare adds one.
    if (c.ended) captures.back()->shared->failed = true;
    auto outcome = start(std::nullopt, c.url);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(captures.back()->shared->stop.load());
    EXPECT_EQ(start(std::nullopt).error(), "Nothing to play: choose it again");
  }
  EXPECT_TRUE(room->closed.load());  // the refused publication closed its room
}

TEST_F(PublisherTest, ASourceThatStallsEndsTheFeedAndReadsFailed) {
  ASSERT_TRUE(prepare("monitor", std::nullopt, std::nullopt));
  ASSERT_TRUE(start(std::nullopt));
  // Set before the first frame is sent, so that frame is the one that gets stuck in capture().
  room->track->block = true;
  AudioFrame frame{};
  ASSERT_TRUE(captures[0]->frames->try_send(frame));
  // The stall is real time, which is why this wait gets a limit of 5 s, well past the 1.5 s block.
  EXPECT_TRUE(testing::eventually([&] { return publish_failed(publisher); }, 5s));
  EXPECT_TRUE(captures[0]->shared->stop.load());
  // A failed feed and an active publication go together here: publish_failed reports the first,
  // while is_active stays true.
  EXPECT_TRUE(is_active(publisher));  // published until a stop
  ASSERT_TRUE(stop(std::nullopt));
}

TEST_F(PublisherTest, OverlapsAndCancellations) {
  // The first preparation waits for a report that never comes; the second
  // one cancels it.
  report_at_once = false;
  auto first = runtime.spawn(prepare_media_capture(publisher, services, "monitor", std::nullopt, "r1"));
  // start_capture reads report_at_once just before it adds the capture, so waiting for the entry
  // keeps the change below from letting the first capture report.
  ASSERT_TRUE(testing::eventually([&] { return captures.size() == 1; }));
  report_at_once = true;
  auto second = runtime.spawn(prepare_media_capture(publisher, services, "monitor", std::nullopt, "r2"));
  auto first_outcome = first.wait_for(10s);
  ASSERT_TRUE(first_outcome && *first_outcome);
  EXPECT_EQ(first_outcome->value().error(), "cancelled");
  auto second_outcome = second.wait_for(10s);
  ASSERT_TRUE(second_outcome && *second_outcome);
  EXPECT_TRUE(second_outcome->value()) << second_outcome->value().error();
  EXPECT_TRUE(captures[0]->shared->stop.load());
  // The cancelled first preparation must not clear or replace the id of the one that overtook it.
  EXPECT_EQ(current_request_id(publisher), "r2");

  // A stop of a preparation still waiting for its capture cancels it.
  report_at_once = false;
  auto waiting = runtime.spawn(prepare_media_capture(publisher, services, "monitor", std::nullopt, "r3"));
  // The third entry is r3's capture; r1 and r2 left the first two.
  ASSERT_TRUE(testing::eventually([&] { return captures.size() == 3; }));
  // The stop itself succeeds although nothing was prepared yet; the waiting preparation is what
  // gets the error.
  EXPECT_TRUE(stop("r3"));
  auto cancelled = waiting.wait_for(10s);
  ASSERT_TRUE(cancelled && *cancelled);
  ASSERT_FALSE(cancelled->value());
  EXPECT_EQ(cancelled->value().error(), "cancelled");
  EXPECT_TRUE(captures[2]->shared->stop.load());
  EXPECT_EQ(current_request_id(publisher), std::nullopt);
  EXPECT_FALSE(is_active(publisher));

  // An earlier capture that does not finish within 2 s.
  report_at_once = true;
  busy = true;
  // The fixture's clock is a steady one, so this wait is real, and run's 10 s limit leaves room
  // for it.
  EXPECT_EQ(prepare("monitor", std::nullopt, "r4").error(), "audio-busy");
  EXPECT_EQ(current_request_id(publisher), std::nullopt);
}

// Both time limits pass by moving a manual clock, so the test needs neither the 4 s nor the 15 s
// in real time.
TEST_F(PublisherTest, CapturesThatNeverReportAndRoomsThatNeverAnswerOnAManualClock) {
  auto manual = std::make_shared<core::ManualClock>();
  services.clock = manual;
  report_at_once = false;
  auto preparing = runtime.spawn(prepare_media_capture(publisher, services, "monitor", std::nullopt, "r1"));
  // The time limit has to be asleep before the clock moves; if it began after the advance, it
  // would count from the later time and not run out.
  ASSERT_TRUE(testing::eventually([&] { return manual->sleeper_count() > 0; }));
  manual->advance(4s);
  auto prepared = preparing.wait_for(10s);
  ASSERT_TRUE(prepared && *prepared);
  EXPECT_EQ(prepared->value().error(), "capture-failed: the capture did not start");
  EXPECT_TRUE(captures[0]->shared->stop.load());

  report_at_once = true;
  // This capture reports at once, so the preparation finishes without another advance.
  ASSERT_TRUE(run(prepare_media_capture(publisher, services, "monitor", std::nullopt, std::nullopt)));
  services.connect = [](const std::string&, const std::string&) -> core::Expected<SharedMediaRoomPtr, std::string> {
    // Half a second of real time keeps the connection pending while the clock jumps 15 s, so the
    // time limit ends the start and the "late" error is not what it returns.
    std::this_thread::sleep_for(500ms);
    return core::unexpected(std::string("late"));
  };
  auto starting = runtime.spawn(start_media_publish(publisher, services, "prepared", "ws://x", "t", std::nullopt));
  ASSERT_TRUE(testing::eventually([&] { return manual->sleeper_count() > 0; }));
  manual->advance(15s);
  auto started = starting.wait_for(10s);
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(started->value().error(), "Connection timed out after 15s");
  EXPECT_TRUE(captures[1]->shared->stop.load());
  // 600 ms outlasts the 500 ms sleep in connect, so that call is over before the fixture is torn
  // down.
  std::this_thread::sleep_for(600ms);  // the abandoned connect ends on its own
}

TEST_F(PublisherTest, APageReloadStopsOnlyWhatIsActive) {
  std::vector<std::string> reload_crumbs;
  // Needs no lock, unlike the fixture's crumbs: run_void returns after the operation has finished,
  // and only then does the test read the list.
  auto crumb = [&](std::string_view line) { reload_crumbs.emplace_back(line); };
  ASSERT_TRUE(run_void(stop_on_main_page_reload(publisher, *clock, crumb)));
  // With nothing prepared or published, a reload succeeds and leaves no line.
  EXPECT_TRUE(reload_crumbs.empty());
  ASSERT_TRUE(prepare("monitor", std::nullopt, "r1"));
  ASSERT_TRUE(start("r1"));
  ASSERT_TRUE(run_void(stop_on_main_page_reload(publisher, *clock, crumb)));
  // Exactly one line, from the second reload, as the first had nothing to stop.
  EXPECT_EQ(reload_crumbs, std::vector<std::string>{"media publish: stopped by page reload"});
  EXPECT_FALSE(is_active(publisher));
  EXPECT_TRUE(room->closed.load());
}

} // namespace
} // namespace vorn::media_publish
