// Share options and sources as tables, the frame slot, and the capture loop
// against a scripted capturer (the failure rows the kit's capturer cannot be
// made to show on demand).

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <thread>

#include <vorn/core/json_record.h>

#include "media/native_video/capture_state.h"
#include "media/native_video/native_capture.h"
#include "media/native_video/peer_capture.h"
#include "media/native_video/share_options.h"
#include "scoped_env.h"

namespace vorn::native_video {
namespace {

// Checks the sharing code from the inside out: option limits and JSON forms first, then the source
// list, frame fitting and the slot, and last the capture loop and the peer handle around it. The
// loop tests put a Script into a ScriptedCapturer and read the outcome through the first-frame
// future, the shared ScreenCaptureState and the preview slot. CaptureRun owns the loop's thread
// itself, while the PeerCapture tests leave that to PeerScreenCapture and poll it. Those tests
// share one process-wide claim, which has to be free before a capture can spawn.
bool testing_eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

ShareOptions options_of(std::string id, std::string kind, std::uint32_t width = 1280, std::uint32_t height = 720,
                        std::uint32_t fps = 30, std::uint64_t bitrate = 2000000) {
  ShareOptions o;
  o.id = std::move(id);
  o.kind = std::move(kind);
  o.width = width;
  o.height = height;
  o.fps = fps;
  o.bitrate = bitrate;
  return o;
}

TEST(ShareOptions, Normalisation) {
  // Frame rates go up to the next of 15, 30 and 60: 16 becomes 30 and 31 becomes 60. Above 60 the
  // rate is cut, so 240 gives 60.
  const std::pair<std::uint32_t, std::uint32_t> fps[] = {{0, 15}, {15, 15}, {16, 30}, {30, 30}, {31, 60}, {240, 60}};
  for (const auto& [in, out] : fps) EXPECT_EQ(parse_screen_source_id(options_of("1", "screen", 100, 100, in)).value().fps, out) << in;
  const std::pair<std::uint32_t, std::uint32_t> widths[] = {{0, 16}, {5000, 3840}, {1280, 1280}};
  for (const auto& [in, out] : widths) EXPECT_EQ(parse_screen_source_id(options_of("1", "screen", in)).value().width, out);
  EXPECT_EQ(parse_screen_source_id(options_of("1", "screen", 16, 4000)).value().height, 2160U);
  const std::pair<std::uint64_t, std::uint64_t> bitrates[] = {{0, 500000}, {500000, 500000}, {500001, 500001}, {30000000, 22000000}};
  for (const auto& [in, out] : bitrates) {
    EXPECT_EQ(parse_screen_source_id(options_of("1", "screen", 100, 100, 30, in)).value().bitrate, out) << in;
  }
  EXPECT_EQ(parse_screen_source_id(options_of("+42", "window")).value().id, "+42");
  EXPECT_TRUE(parse_screen_source_id(options_of("18446744073709551615", "portal")));
  EXPECT_TRUE(parse_screen_source_id(options_of("obs", "obs")));
  // The last id is 2^64, one past the largest accepted above, so an overflow is refused and does
  // not wrap to 0.
  for (const char* id : {"", "+", "-1", "4a", "18446744073709551616"}) {
    EXPECT_EQ(parse_screen_source_id(options_of(id, "window")).error(), "invalid screen id") << id;
  }
  EXPECT_EQ(parse_screen_source_id(options_of("1", "Screen")).error(), "invalid screen source");
  EXPECT_EQ(parse_screen_source_id(options_of("OBS", "obs")).error(), "invalid screen source");
}

TEST(ShareOptions, JsonForms) {
  // The array form is positional. Six values are enough, and the last three of the nine fall back
  // to no system audio, no target and a captured cursor.
  const auto six = core::json_read<ShareOptions>(R"(["7","window",1280,720,30,2500000])");
  ASSERT_TRUE(six);
  EXPECT_FALSE(six.value().system_audio);
  EXPECT_FALSE(six.value().audio_target);
  EXPECT_TRUE(six.value().capture_cursor);
  const auto object = core::json_read<ShareOptions>(
      R"({"id":"7","kind":"screen","width":1,"height":2,"fps":3,"bitrate":4,"audio_target":null,"other":1})");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object.value().capture_cursor);
  const auto five = core::json_read<ShareOptions>(R"(["7","window",1280,720,30])");
  ASSERT_FALSE(five);
  EXPECT_NE(five.error().message.find("struct ShareOptions with 9 elements"), std::string::npos) << five.error().message;
  // Unlike an unknown key in an object, a tenth array value is an error.
  const auto ten = core::json_read<ShareOptions>(R"(["7","window",1,2,3,4,false,null,true,5])");
  EXPECT_FALSE(ten);
  const auto missing = core::json_read<ShareOptions>(R"({"id":"7","width":1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `kind`"), std::string::npos) << missing.error().message;
  EXPECT_FALSE(core::json_read<ShareOptions>(R"({"id":"7","kind":"screen","width":1.5,"height":2,"fps":3,"bitrate":4})"));
}

TEST(ShareSources, WaylandDetection) {
  // A non-empty display name is enough by itself. An empty one counts as unset, and then the
  // session type decides, matched with case: wayland passes, Wayland does not.
  struct Row {
    std::optional<std::string> wayland_display;
    std::optional<std::string> session_type;
    bool wayland;
  } rows[] = {{"wayland-0", std::nullopt, true},  {"", "Wayland", false},     {"", "wayland", true},
              {std::nullopt, "x11", false},      {std::nullopt, std::nullopt, false}};
  for (const auto& row : rows) {
    testing::ScopedEnv display("WAYLAND_DISPLAY", row.wayland_display);
    testing::ScopedEnv type("XDG_SESSION_TYPE", row.session_type);
    EXPECT_EQ(is_wayland_session(), row.wayland);
  }
  testing::ScopedEnv type("XDG_SESSION_TYPE", std::optional<std::string>("wayland"));
  const auto list = list_screen_sources(nullptr);
  ASSERT_TRUE(list);
  EXPECT_EQ(list.value(), (std::vector<ScreenSourceInfo>{{"0", "portal", ""}, {"obs", "obs", "OBS"}}));
  EXPECT_EQ(core::json_encode(list.value()[1]).dump(), R"({"id":"obs","kind":"obs","title":"OBS"})");
}

TEST(CaptureSize, FitTable) {
  // The source is scaled by the smaller of the two ratios, is not enlarged, and each side then
  // goes down to an even number of at least 2. For 1366x768 in 1280x720 the width ratio wins: 768
  // * 1280 / 1366 is about 719.6, which becomes 718. An empty 0x0 source still gives 2x2.
  struct Row {
    std::uint32_t sw, sh, bw, bh, w, h;
  } rows[] = {{3840, 2160, 1920, 1080, 1920, 1080}, {1366, 768, 1280, 720, 1280, 718}, {1000, 3000, 1920, 1080, 360, 1080},
              {641, 481, 1920, 1080, 640, 480},     {1, 1, 1920, 1080, 2, 2},          {0, 0, 16, 16, 2, 2}};
  for (const auto& r : rows) EXPECT_EQ(fit_capture_size(r.sw, r.sh, r.bw, r.bh), (FrameSize{r.w, r.h})) << r.sw << "x" << r.sh;
}

TEST(FrameSlot, StoreAndClear) {
  VideoFrameSlot slot;
  auto frame = std::make_shared<const media_bindings::I420Frame>(media_bindings::I420Frame::black(4, 4));
  slot.store_frame({frame, 5, 0});
  slot.store_frame({frame, 6, 0});
  auto view = slot.read();
  EXPECT_EQ(view.sequence, 2U);
  EXPECT_EQ(view.frame->timestamp_us, 6);
  EXPECT_EQ(view.frame->frame.get(), frame.get());  // the same buffer, no copy
  slot.clear();
  view = slot.read();
  EXPECT_FALSE(view.frame);
  EXPECT_EQ(view.sequence, 0U);
  EXPECT_EQ(view.served_format, VideoFrameSlot::kNeverServed);
}

// ---- the capture loop against a scripted capturer ----

struct Script {
  bool selectable = true;
  // While closed, every attempt is a temporary error (no first frame yet).
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
  std::deque<CaptureResult> results;  // then successes with a picture
  int width = 1366;
  int height = 768;
};

// Runs the callback inside capture_frame, on the caller's thread, and takes one scripted result
// per call. start has to come before capture_frame, because it is what fills callback_.
class ScriptedCapturer final : public ScreenCapturer {
 public:
  explicit ScriptedCapturer(Script script) : script_(std::move(script)) {
    pixels_.assign(static_cast<std::size_t>(script_.width) * 4 * script_.height, 0x80);
  }
  std::vector<CapturerSource> sources() override { return {{5, "five"}}; }
  bool select_source(std::uint64_t id) override { return script_.selectable && id == 5; }
  void start(Callback callback) override { callback_ = std::move(callback); }
  void capture_frame() override {
    // A closed gate returns before the queue is touched, so no scripted result is used up while a
    // test holds the first frame back.
    if (!script_.gate->load()) return callback_(CaptureResult::temporary_error, nullptr);
    CaptureResult result = CaptureResult::success;
    if (!script_.results.empty()) {
      result = script_.results.front();
      script_.results.pop_front();
    }
    // The picture borrows pixels_, so it is valid while the capturer lives; results other than
    // success pass a null picture.
    const DesktopPicture picture{script_.width, script_.height, script_.width * 4, pixels_.data()};
    callback_(result, result == CaptureResult::success ? &picture : nullptr);
  }

 private:
  Script script_;
  std::vector<std::uint8_t> pixels_;
  Callback callback_;
};

struct CaptureRun {
  ScreenCaptureStatePtr capture = std::make_shared<ScreenCaptureState>();
  // Can be read once: get() leaves the future without a state, so first_frame is called once per
  // run.
  std::future<FirstFrameResult> first;
  std::thread thread;
  std::atomic<int> frames{0};
  std::atomic<int> last_width{0};

  CaptureRun(Script script, ShareOptions options) {
    FirstFrameSender sender;
    first = sender.get_future();
    CapturerFactory factory = [script](CaptureSourceType, bool) -> ScreenCapturerPtr {
      return std::make_unique<ScriptedCapturer>(script);
    };
    // Started in the constructor body, when all members exist: frames and last_width are declared
    // after thread, and the callback writes both. The lambda is mutable because the sender is
    // moved out of it.
    thread = std::thread([this, factory, options, sender = std::move(sender)]() mutable {
      start_native_capture(options, factory,
                           [this](const media_bindings::I420Frame& frame, std::int64_t) {
                             // Stored before the count goes up, so a test that has seen the count
                             // also sees a width.
                             last_width = frame.width;
                             ++frames;
                             return true;
                           },
                           capture, std::move(sender));
    });
  }
  ~CaptureRun() {
    // Without the stop flag a healthy loop would keep join waiting; without the join, destroying a
    // running std::thread ends the process.
    capture->stop = true;
    thread.join();
  }
  // The first-frame answer, "stopped" for a sender dropped unused.
  std::string first_frame() {
    if (first.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "timeout";
    try {
      auto result = first.get();
      return result ? "ok" : result.error();
    } catch (const std::future_error&) {
      return "stopped";
    }
  }
};

TEST(NativeCapture, FailureRows) {
  {
    Script script;
    script.selectable = false;  // a window that vanished
    CaptureRun run(script, options_of("5", "window"));
    EXPECT_EQ(run.first_frame(), kSourceUnavailable);
    // Read without a wait, so the loop has to set the flag before it answers the first frame; the
    // next block relies on the same order for stop.
    EXPECT_TRUE(run.capture->capture_failed);
  }
  {
    Script script;
    script.results = {CaptureResult::temporary_error, CaptureResult::permanent_error};  // closed before the first frame
    CaptureRun run(script, options_of("5", "window"));
    EXPECT_EQ(run.first_frame(), kCaptureEnded);
    EXPECT_TRUE(run.capture->capture_failed);
    EXPECT_TRUE(run.capture->stop);
  }
  {
    Script script;
    script.results = {CaptureResult::success, CaptureResult::success, CaptureResult::permanent_error};
    CaptureRun run(script, options_of("5", "window"));
    EXPECT_EQ(run.first_frame(), "ok");
    // The first frame was already answered ok, so the later loss shows in the shared state and
    // needs a wait.
    EXPECT_TRUE(testing_eventually([&] { return run.capture->capture_failed.load(); }));
  }
  {
    auto capture = std::make_shared<ScreenCaptureState>();
    // With stop set beforehand the call returns on this thread with a null factory and a null
    // sink, and the sender is dropped unanswered.
    capture->stop = true;
    FirstFrameSender sender;
    auto first = sender.get_future();
    start_native_capture(options_of("5", "window"), nullptr, nullptr, capture, std::move(sender));
    EXPECT_THROW(first.get(), std::future_error);  // the session reads "screen capture stopped"
  }
}

TEST(NativeCapture, FramesAreFittedAndPreviewed) {
  Script script;
  CaptureRun run(script, options_of("5", "screen", 1280, 720, 60));
  ASSERT_EQ(run.first_frame(), "ok");
  ASSERT_TRUE(testing_eventually([&] { return run.frames >= 3; }));
  EXPECT_EQ(run.last_width, 1280);
  const auto view = run.capture->preview->read();
  ASSERT_TRUE(view.frame);
  EXPECT_EQ(view.frame->frame->width, 1280);
  EXPECT_EQ(view.frame->frame->height, 718);
  // Needs no wait as long as the loop stores a frame in the preview before it calls the sink that
  // counts it.
  EXPECT_GE(view.sequence, 3U);
}

TEST(ScreenCaptureClaim, OneAtATime) {
  auto first = ScreenCaptureClaim::try_claim();
  ASSERT_TRUE(first);
  EXPECT_FALSE(ScreenCaptureClaim::try_claim());
  { ScreenCaptureClaim moved(std::move(*first)); EXPECT_TRUE(ScreenCaptureClaim::active()); }
  first.reset();
  EXPECT_FALSE(ScreenCaptureClaim::active());
  EXPECT_TRUE(ScreenCaptureClaim::try_claim());
}

// The script is copied into the factory and again into each capturer, so results start from the
// front every time, while the gate stays shared through its pointer.
CapturerFactory scripted(Script script) {
  return [script](CaptureSourceType, bool) -> ScreenCapturerPtr { return std::make_unique<ScriptedCapturer>(script); };
}

std::string poll_text(PeerScreenCapture& capture) {
  const auto polled = capture.poll();
  return polled ? (polled.value() ? "true" : "false") : polled.error();
}

TEST(PeerCapture, PollsSpawnsAndRefusals) {
  EXPECT_EQ(PeerScreenCapture::prepare(options_of("obs", "obs"), false, 0).error(),
            "native desktop capture is not available here");
  EXPECT_EQ(PeerScreenCapture::prepare(options_of("x", "window"), false, 0).error(), "invalid screen id");

  Script script;
  script.gate->store(false);
  auto first = PeerScreenCapture::prepare(options_of("5", "window"), true, 5, scripted(script)).value();
  EXPECT_EQ(poll_text(*first), "false");  // prepared
  ASSERT_TRUE(first->spawn());
  EXPECT_EQ(poll_text(*first), "false");  // no frame yet
  EXPECT_EQ(first->state()->fps_cap, 5U);

  // A second capture while the first runs: refused, and it stays refused.
  auto second = PeerScreenCapture::prepare(options_of("5", "window"), false, 0, scripted(script)).value();
  EXPECT_EQ(second->spawn().error(), kCaptureInUse);
  // The refused spawn used up the prepared capture, so a repeat has nothing to start and counts as
  // success; the refusal remains visible through poll.
  EXPECT_TRUE(second->spawn());  // nothing pending any more
  EXPECT_EQ(poll_text(*second), kCaptureInUse);

  script.gate->store(true);
  EXPECT_TRUE(testing_eventually([&] { return poll_text(*first) == "true"; }));
  EXPECT_EQ(poll_text(*first), "true");

  first.reset();  // dropping the handle ends its thread and frees the claim
  // The thread may let go of the claim after reset has returned, and a spawn before that would be
  // refused.
  EXPECT_TRUE(testing_eventually([] { return !ScreenCaptureClaim::active(); }));
  auto third = PeerScreenCapture::prepare(options_of("5", "window"), false, 0, scripted(script)).value();
  ASSERT_TRUE(third->spawn());
  EXPECT_TRUE(testing_eventually([&] { return poll_text(*third) == "true"; }));
}

TEST(PeerCapture, LostSourceStopsIt) {
  // The handle from an earlier test may still be winding down on its thread, and its claim would
  // make this spawn fail.
  EXPECT_TRUE(testing_eventually([] { return !ScreenCaptureClaim::active(); }));
  Script script;
  script.results = {CaptureResult::success, CaptureResult::success, CaptureResult::permanent_error};
  auto capture = PeerScreenCapture::prepare(options_of("5", "window"), false, 0, scripted(script)).value();
  ASSERT_TRUE(capture->spawn());
  EXPECT_TRUE(testing_eventually([&] { return poll_text(*capture) == kCaptureStopped; }));

  Script missing;
  missing.selectable = false;
  capture.reset();
  EXPECT_TRUE(testing_eventually([] { return !ScreenCaptureClaim::active(); }));
  auto unavailable = PeerScreenCapture::prepare(options_of("5", "window"), false, 0, scripted(missing)).value();
  ASSERT_TRUE(unavailable->spawn());
  // Either text ends the wait; the test leaves open which of the two a poll reports for a source
  // that cannot be selected.
  EXPECT_TRUE(testing_eventually([&] {
    const auto text = poll_text(*unavailable);
    return text == kSourceUnavailable || text == kCaptureStopped;
  }));
}

} // namespace
} // namespace vorn::native_video
