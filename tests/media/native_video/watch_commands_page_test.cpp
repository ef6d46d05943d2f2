// The remote video and shared media commands as the page of `main` invokes
// them through a real shell: argument binding, the window and session
// checks, raw picture bytes, the snapshot's JSON, and the publisher's status.

#include <gtest/gtest.h>

#include "media/native_video/watch_commands.h"
#include "media_publish/commands.h"
#include "child_process.h"
#include "page_invoke_fixture.h"
#include "scripted_watch_room.h"
#include "voice/native_voice/manager.h"
#include "webview_pump.h"

namespace vorn {
namespace {

using namespace native_video;

// Starts one page host for the whole suite and sends commands to it as a page would, either
// through invoke or through a script run in the page. The command bodies reach a scripted room and
// its RemoteVideo through a lookup that knows a single generation, so tests can change or inspect
// the same objects from outside. These objects are static and carry over between tests: the frame
// test works on the room and video that the watch test has already sent a request to, and sends
// none itself.
struct Session {
  std::shared_ptr<ScriptedRoom> room = std::make_shared<ScriptedRoom>(lobby());
  RemoteVideoPtr video = std::make_shared<RemoteVideo>();
  std::shared_ptr<VideoFrameSlot> camera = std::make_shared<VideoFrameSlot>();
};

class VideoCommands : public testing::PageInvokeTest {
 protected:
  static void SetUpTestSuite() {
    // Created before the host starts, because the lookup below reads session_ whenever a command
    // asks for a session.
    session_ = new Session();
    publisher_ = std::make_shared<MediaPublisher>();
    testing::PageHostSetup setup;
    // The second window exists so that a command meant for main can be tried from somewhere else.
    setup.windows = {"main", "popout"};
    setup.register_bodies = [](CommandBodies& bodies, core::Runtime& runtime, const std::filesystem::path&) {
      WatchSessionLookup lookup = [](std::uint64_t generation) -> std::optional<WatchedSession> {
        // Only generation 7 has a session; the tests use 6 and 8 to get the answer for an ended
        // one.
        if (generation != 7) return std::nullopt;
        WatchedSession found;
        found.video = session_->video;
        found.room = session_->room;
        return found;
      };
      ASSERT_TRUE(register_remote_video_commands(bodies, RemoteVideoCommandDeps{&runtime, lookup}));
      // The commands take a bare pointer, so the publisher has to outlive them; publisher_ and the
      // builder's managed state both hold it.
      ASSERT_TRUE(register_media_publish_commands(bodies, MediaPublishCommandDeps{&runtime, nullptr, publisher_.get(), {}}));
    };
    // The states the declarations inject: the voice manager and the publisher.
    setup.adjust_builder = [](shell::AppBuilder& builder, core::Runtime&) {
      builder.manage(std::make_shared<NativeVoiceManager>());
      builder.manage(publisher_);
    };
    // Comes last, since the host works from the windows and callbacks filled in above.
    start_page_host(setup);
  }
  static void TearDownTestSuite() { remove_page_host_files(); }
  static inline Session* session_ = nullptr;
  static inline std::shared_ptr<MediaPublisher> publisher_;
};

// Builds a complete argument set under the names the page uses, so a test varies one thing at a
// time. The media argument is null unless given; paused and audioEnabled are fixed.
nlohmann::json watch_args(std::uint64_t generation, std::uint64_t revision, nlohmann::json ids,
                          nlohmann::json visible, nlohmann::json media = nullptr) {
  return {{"generation", generation}, {"revision", revision}, {"ids", std::move(ids)}, {"paused", false},
          {"audioEnabled", true}, {"visibleSid", std::move(visible)}, {"media", std::move(media)}};
}

TEST_F(VideoCommands, WatchChecksItsArgumentsWindowAndSession) {
  // The generation is the valid one, so the refusal is about the five ids alone.
  auto five = invoke("native_video_watch", watch_args(7, 1, {"a", "b", "c", "d", "e"}, nullptr));
  EXPECT_EQ(five["error"], "too many video subscriptions") << five.dump();
  // An empty id list passes the count check, which leaves the unknown generation as the reason.
  auto stale = invoke("native_video_watch", watch_args(6, 1, nlohmann::json::array(), nullptr));
  EXPECT_EQ(stale["error"], "voice session ended") << stale.dump();
  // A string stands where the accepted call below passes an object; the error has to name the
  // argument so the page can tell which one failed to bind.
  auto bad_media = invoke("native_video_watch", watch_args(7, 1, nlohmann::json::array(), nullptr, "loud"));
  ASSERT_TRUE(bad_media.contains("error")) << bad_media.dump();
  EXPECT_NE(bad_media["error"].get<std::string>().find("`media`"), std::string::npos) << bad_media.dump();
  auto no_ids = invoke("native_video_watch", {{"generation", 7}, {"revision", 1}});
  EXPECT_TRUE(no_ids.contains("error")) << no_ids.dump();
  // The arguments bind and the session exists, so the calling window is what gets this refused.
  auto popout = invoke("native_video_watch", watch_args(7, 1, nlohmann::json::array(), nullptr), "popout");
  EXPECT_TRUE(popout.contains("error")) << popout.dump();

  // Uses revision 2, above the 1 of the refused calls.
  auto watched = invoke("native_video_watch", watch_args(7, 2, {"TR_bob_screen"}, "TR_bob_screen",
                                                         {{"default_volume", 0.5}}));
  ASSERT_TRUE(watched.contains("ok")) << watched.dump();
  EXPECT_TRUE(watched["ok"].is_null());
  // Only the screen was listed in ids, yet the request, sent with audioEnabled true, also sets the
  // wishes for two tracks it did not name.
  EXPECT_TRUE(session_->room->wishes["TR_bob_screen"]);
  EXPECT_TRUE(session_->room->wishes["TR_bob_sound"]);
  EXPECT_TRUE(session_->room->wishes["TR_carol_media"]);
}

TEST_F(VideoCommands, FramesAreRawBytesAndTheSnapshotIsOrdered) {
  session_->room->deliver();
  // Must follow deliver and precede the push: the feed looked up next has to exist before a frame
  // can be put into it.
  session_->video->apply_subscriptions(*session_->room);
  auto feed = session_->room->feeds["TR_bob_screen"];
  ASSERT_TRUE(feed);
  auto frame = media_bindings::I420Frame::black(1280, 720);
  feed->push(StoredFrame{std::make_shared<const media_bindings::I420Frame>(std::move(frame)), 1, 90});
  // The pushed frame reaches the slot some time later, so the page may read only once sequence 1
  // is there.
  ASSERT_TRUE(::vorn::testing::eventually([&] {
    auto slot = session_->video->slot("TR_bob_screen");
    return slot && slot->read().sequence == 1;
  }));
  // Reads the same picture three times: first, again unchanged, and with refresh set. The answer
  // starts with four little-endian 32-bit words, read at offsets 0, 4, 8 and 12.
  const std::string read = R"(
    const args = {generation: 7, sid: 'TR_bob_screen', width: 640, height: 640, rgba: false, refresh: false};
    const bytes = (b) => new Uint8Array(b instanceof ArrayBuffer ? b : (b.buffer ?? b));
    const first = bytes(await window.__VORN__.core.invoke('native_video_frame', args));
    const again = bytes(await window.__VORN__.core.invoke('native_video_frame', args));
    const refreshed = bytes(await window.__VORN__.core.invoke('native_video_frame', {...args, refresh: true}));
    const view = new DataView(first.buffer, first.byteOffset);
    return {length: first.length, format: view.getUint32(0, true), width: view.getUint32(4, true),
            height: view.getUint32(8, true), rotation: view.getUint32(12, true), again: again.length,
            refreshed: refreshed.length};
  )";
  auto answer = testing::call_in_page(page("main"), read);
  ASSERT_TRUE(answer) << "no answer";
  // Four header words take 16 bytes. 1280 × 720 fitted into 640 × 640 is halved to 640 × 360, and
  // I420 needs one and a half bytes a pixel: 345600, so 345616 in all.
  EXPECT_EQ((*answer)["length"], 16 + 640 * 360 * 3 / 2) << answer->dump();
  EXPECT_EQ((*answer)["format"], 1);
  EXPECT_EQ((*answer)["width"], 640);
  EXPECT_EQ((*answer)["height"], 360);
  // The rotation is only reported: the picture keeps its 640 × 360 layout and the page has to turn
  // it.
  EXPECT_EQ((*answer)["rotation"], 90);
  // A frame the page has already been given comes back as zero bytes; refresh asks for it in full
  // again.
  EXPECT_EQ((*answer)["again"], 0);
  EXPECT_EQ((*answer)["refreshed"], 16 + 640 * 360 * 3 / 2);

  // Key order as the page sees it.
  auto keys = testing::call_in_page(page("main"), R"(
    const snapshot = await window.__VORN__.core.invoke('native_video_snapshot', {generation: 7});
    return {keys: Object.keys(snapshot), tracks: snapshot.tracks.length, entry: Object.keys(snapshot.tracks[0])};
  )");
  ASSERT_TRUE(keys) << "no snapshot";
  // Both sides are arrays, which compare element by element, so a changed key order fails as well
  // as a missing key.
  EXPECT_EQ((*keys)["keys"], nlohmann::json({"tracks", "sharing", "capture_failed", "audio_state", "audio_level",
                                             "audio_diagnostics", "camera", "camera_failed"}));
  EXPECT_EQ((*keys)["entry"], nlohmann::json({"sid", "identity", "name", "screen", "muted", "sound"}));
  EXPECT_EQ((*keys)["tracks"], 3);
  EXPECT_EQ(invoke("native_video_snapshot", {{"generation", 8}})["error"], "voice session ended");
}

TEST_F(VideoCommands, SharedMediaCommandsAnswerFromMain) {
  // The mode picker is unknown to this command but known to prepare_media_capture, which below
  // fails on it for a different reason.
  auto mode = invoke("start_media_publish", {{"mode", "picker"}, {"windowId", 0}, {"livekitUrl", "ws://x"},
                                             {"livekitToken", "t"}});
  EXPECT_EQ(mode["error"], "Unknown media capture mode: picker") << mode.dump();
  // The mode is accepted here, but no capture was prepared before, so there is nothing to publish.
  auto nothing = invoke("start_media_publish", {{"mode", "prepared"}, {"windowId", 0}, {"livekitUrl", "ws://x"},
                                                {"livekitToken", "t"}, {"requestId", nullptr}});
  EXPECT_EQ(nothing["error"], "Nothing to play: choose it again") << nothing.dump();
  // Mode names are matched with their case, and the error repeats the name as it was sent.
  auto unknown = invoke("prepare_media_capture", {{"mode", "Monitor"}, {"requestId", "r1"}});
  EXPECT_EQ(unknown["error"], "Unknown media capture mode: Monitor") << unknown.dump();
  auto picker = invoke("prepare_media_capture", {{"mode", "picker"}, {"requestId", "r1"}});
  EXPECT_EQ(picker["error"], "capture-failed: no app was chosen") << picker.dump();
  // No request r0 was ever made; stopping it still succeeds and answers null.
  auto stop = invoke("stop_media_publish", {{"requestId", "r0"}});
  EXPECT_TRUE(stop.contains("ok") && stop["ok"].is_null()) << stop.dump();
  auto status = testing::call_in_page(page("main"),
                                      "return JSON.stringify(await window.__VORN__.core.invoke('media_publish_status'));");
  ASSERT_TRUE(status) << "no status";
  // Compared as text made in the page, which pins the key order and the level written as 0. The
  // refused calls above leave no trace: no error and no requestId.
  EXPECT_EQ(*status, R"({"active":false,"failed":false,"level":0,"error":null,"requestId":null})");
  auto level = invoke("media_publish_level");
  EXPECT_EQ(level["ok"], 0.0) << level.dump();
}

} // namespace
} // namespace vorn
