// The screen share commands invoked from the page of `main` under Xvfb, on a
// scripted display and a recording room (the voice session's lookup stands
// in for the session until the session holds its share state).

#include <gtest/gtest.h>

#include "media/native_video/commands.h"
#include "media_publish/commands.h"
#include "page_invoke_fixture.h"
#include "voice/native_voice/manager.h"

namespace vorn {
namespace {

using native_video::ScreenPublication;
using native_video::ScreenTrackSource;

// Stands in for the voice room with an in-memory list: publishing appends to `live`, unpublishing
// erases by sid, and the tests read the list back through `find_publication` to see what a command
// really did. The mutex guards `live` because the command coroutines and the test body need not
// run on the same thread.
class ListRoom final : public native_video::ScreenRoom {
 public:
  // The source and the options are ignored, and every publication carries the sid "TR_1". Two live
  // at once would therefore both go with a single `unpublish`.
  boost::asio::awaitable<core::Expected<ScreenPublication, std::string>> publish_screen(
      std::shared_ptr<media_bindings::NativeVideoSource>, native_video::ScreenVideoPublishOptions) override {
    // A named record: braced temporaries in coroutine bodies are not safe
    // with every compiler we build with.
    const ScreenPublication publication{"TR_1", ScreenTrackSource::screen_share};
    // There is no `co_await` after this point, so the lock is never held across a suspension.
    std::lock_guard lock(mutex);
    live.push_back(publication);
    co_return publication;
  }
  boost::asio::awaitable<core::Expected<native_video::ScreenAudioPublication, std::string>> publish_screen_audio()
      override {
    co_return core::unexpected(std::string("no sound here"));
  }
  boost::asio::awaitable<core::Expected<std::vector<native_video::OutboundRtpStats>, std::string>> sender_stats(
      ScreenTrackSource) override {
    if (stats_fail) co_return core::unexpected(std::string("no transport"));
    native_video::OutboundRtpStats entry;
    entry.kind = "video";
    entry.encoder = "OpenH264";
    entry.width = 1280;
    entry.height = 720;
    std::vector<native_video::OutboundRtpStats> entries{entry};
    co_return entries;
  }
  std::atomic<bool> stats_fail{false};
  // Returns a copy, so the caller can keep using the result after the lock is released and the
  // list changes.
  std::optional<ScreenPublication> find_publication(ScreenTrackSource source) override {
    std::lock_guard lock(mutex);
    for (const auto& p : live) {
      if (p.source == source) return p;
    }
    return std::nullopt;
  }
  // Leaves `live` alone, so a muted track is still found until it is unpublished.
  void mute(const ScreenPublication&) override {}
  boost::asio::awaitable<core::Expected<void, std::string>> unpublish(std::string sid) override {
    std::lock_guard lock(mutex);
    // A sid that is not in the list erases nothing, and the call still reports success.
    std::erase_if(live, [&](const ScreenPublication& p) { return p.sid == sid; });
    co_return core::Expected<void, std::string>();
  }
  std::mutex mutex;
  std::vector<ScreenPublication> live;
};

// A capturer without a display: `capture_frame` delivers the same picture synchronously, on the
// caller's thread. `start` has to come first, since `callback_` is empty until then.
class StillWindow final : public native_video::ScreenCapturer {
 public:
  std::vector<native_video::CapturerSource> sources() override { return {{5, "five"}}; }
  // Accepts just the id that `sources` lists, which the tests pass as the string "5" in their
  // options.
  bool select_source(std::uint64_t id) override { return id == 5; }
  void start(Callback callback) override { callback_ = std::move(callback); }
  void capture_frame() override {
    // 64 pixels of 4 bytes make the 256-byte row. The picture is a local, so the pointer handed to
    // the callback is valid only during that call.
    const native_video::DesktopPicture picture{64, 48, 256, pixels_.data()};
    callback_(native_video::CaptureResult::success, &picture);
  }

 private:
  // 256 bytes × 48 rows = 12288 bytes, the full picture at that stride; a change of the size in
  // `capture_frame` has to be matched here.
  std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(256 * 48, 0x33);
  Callback callback_;
};

// One page host serves the whole suite, and `share_` and `room_` are static, so what one test
// leaves published is seen by the next. A test that starts a share has to stop it again.
class ScreenShareCommands : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    testing::PageHostSetup setup;
    // `chat-popout-1` may call the video commands (the capability table lets
    // the application's pop-outs through), so their own window check answers it.
    setup.windows = {"main", "popout", "chat-popout-1"};
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      NativeVideoCommandDeps deps;
      deps.runtime = &runtime;
      // A scripted display: one screen and one window, both source 5.
      deps.capturers = [](native_video::CaptureSourceType, bool) -> native_video::ScreenCapturerPtr {
        return std::make_unique<StillWindow>();
      };
      // Generation 4 is the only live session; any other number looks like one that has ended.
      // Each lookup hands out the same share state and room, which lets a stop find what an
      // earlier start published.
      deps.lookup = [](std::uint64_t generation) -> std::optional<VideoSession> {
        if (generation != 4) return std::nullopt;
        return VideoSession{share_, room_};
      };
      auto registered = register_native_video_commands(bodies, deps);
      // A failed assertion returns from this lambda alone, so the media publish commands are then
      // not registered.
      ASSERT_TRUE(registered) << registered.error();
      MediaPublishCommandDeps publish;
      publish.runtime = &runtime;
      auto publishing = register_media_publish_commands(bodies, publish);
      ASSERT_TRUE(publishing) << publishing.error();
    };
    // The commands name the voice manager as their state; the host manages it.
    setup.adjust_builder = [](shell::AppBuilder& builder, core::Runtime&) {
      builder.manage(std::make_shared<NativeVoiceManager>());
    };
    start_page_host(setup);
  }
  static void TearDownTestSuite() { remove_page_host_files(); }

  static inline std::shared_ptr<native_video::ShareState> share_ = std::make_shared<native_video::ShareState>();
  static inline std::shared_ptr<ListRoom> room_ = std::make_shared<ListRoom>();
};

TEST_F(ScreenShareCommands, SourcesFromMainOnly) {
  const auto sources = invoke("native_screen_sources");
  ASSERT_TRUE(sources.contains("ok")) << sources.dump();
  // Has to be fatal: `back()` and `[0]` below are undefined on an empty array.
  ASSERT_FALSE(sources["ok"].empty());
  EXPECT_EQ(sources["ok"].back(), (nlohmann::json{{"id", "obs"}, {"kind", "obs"}, {"title", "OBS"}}));
  // The capturer's numeric id 5 reaches the page as a string.
  EXPECT_EQ(sources["ok"][0], (nlohmann::json{{"id", "5"}, {"kind", "screen"}, {"title", "five"}}));
  EXPECT_EQ(sources["ok"][1]["kind"], "window");
  const auto refused = invoke("native_screen_sources", nlohmann::json::object(), "popout");
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
}

TEST_F(ScreenShareCommands, StartAndStopOnTheSessionOfTheGeneration) {
  const nlohmann::json options = {{"id", "5"}, {"kind", "screen"}, {"width", 1280}, {"height", 720},
                                  {"fps", 30}, {"bitrate", 2000000}, {"capture_cursor", false}};
  const auto ended = invoke("native_screen_start", {{"generation", 3}, {"revision", 1}, {"options", options}});
  EXPECT_EQ(ended, (nlohmann::json{{"error", "voice session ended"}})) << ended.dump();
  // `{1, 2}` becomes a JSON array, not an object, so the options cannot be bound even though the
  // generation is live. The start below reuses revision 1 and succeeds, so the failed call did not
  // use that revision up.
  const auto bad = invoke("native_screen_start", {{"generation", 4}, {"revision", 1}, {"options", {1, 2}}});
  EXPECT_TRUE(bad.contains("error")) << bad.dump();
  // Stopping an ended session counts as success. Its revision 9 must not touch generation 4, or
  // the start with revision 1 below would be out of date.
  const auto stale_stop = invoke("native_screen_stop", {{"generation", 3}, {"revision", 9}});
  EXPECT_EQ(stale_stop, (nlohmann::json{{"ok", nullptr}})) << stale_stop.dump();

  const auto started = invoke("native_screen_start", {{"generation", 4}, {"revision", 1}, {"options", options}});
  EXPECT_EQ(started, (nlohmann::json{{"ok", nullptr}})) << started.dump();
  // Read without waiting: the start replies only once the track is published.
  const auto published = room_->find_publication(ScreenTrackSource::screen_share);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->sid, "TR_1");
  const auto stopped = invoke("native_screen_stop", {{"generation", 4}, {"revision", 2}});
  EXPECT_EQ(stopped, (nlohmann::json{{"ok", nullptr}})) << stopped.dump();
  EXPECT_FALSE(room_->find_publication(ScreenTrackSource::screen_share));
  const auto refused = invoke("native_screen_stop", {{"generation", 4}, {"revision", 3}}, "popout");
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
}

// The options are bound before the window is looked at: a pop-out's request
// without `kind` gets the binding error, a well-formed one the window refusal.
TEST_F(ScreenShareCommands, OptionsAreBoundBeforeTheWindowCheck) {
  // `capture_cursor` is left out and binding still succeeds, as the window refusal further down
  // shows.
  const nlohmann::json options = {{"id", "5"}, {"kind", "screen"}, {"width", 1280}, {"height", 720},
                                  {"fps", 30}, {"bitrate", 2000000}};
  nlohmann::json without_kind = options;
  without_kind.erase("kind");
  const std::string invalid = "invalid args `options` for command `native_screen_start`";
  for (const char* label : {"chat-popout-1", "main"}) {
    const auto unbound = invoke("native_screen_start", {{"generation", 4}, {"revision", 1}, {"options", without_kind}}, label);
    ASSERT_TRUE(unbound.contains("error")) << unbound.dump();
    // Only the prefix is compared, as the binding error goes on with its own detail.
    EXPECT_TRUE(unbound["error"].get<std::string>().starts_with(invalid)) << label << ": " << unbound.dump();
  }
  const auto refused = invoke("native_screen_start", {{"generation", 4}, {"revision", 1}, {"options", options}},
                              "chat-popout-1");
  EXPECT_EQ(refused, (nlohmann::json{{"error", "video is owned by the main window"}})) << refused.dump();
  // Holds only because the earlier test stopped its share in the same room.
  EXPECT_FALSE(room_->find_publication(ScreenTrackSource::screen_share));
}

// No window list on this platform, whatever windows are open.
TEST_F(ScreenShareCommands, CaptureWindowsAreNotListed) {
  for (const char* label : {"main", "chat-popout-1"}) {
    // The answer is a successful null, not an error or an empty array, and the pop-out gets the
    // same one as the main window.
    EXPECT_EQ(invoke("list_capture_windows", nlohmann::json::object(), label), (nlohmann::json{{"ok", nullptr}}))
        << label;
  }
}

} // namespace
} // namespace vorn
