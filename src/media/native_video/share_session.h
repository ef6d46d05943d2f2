#pragma once

// The screen share of one voice session: the share members of the session's
// video state, the revision rule that orders starts and stops, the start
// (previous share replaced, capture thread, first frame, "screen" track
// published) and the stop (capture stopped, tracks taken out of the room).
//
// Runs on the async runtime; the capture runs on its own thread
// "vorn-native-capture". Time comes from an injected clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/sync.h>

#include "local_services/obs_ingest.h"
#include "media/native_video/capture_state.h"
#include "media/native_video/seams.h"
#include "media/native_video/share_options.h"

namespace vorn::native_video {

inline constexpr const char* kShareCancelled = "screen share cancelled";
inline constexpr const char* kPreviousStillClosing = "previous screen capture is still closing";
inline constexpr const char* kTrackStillClosing = "screen track is still closing";

inline constexpr std::chrono::seconds kUnpublishLimit{5};
inline constexpr std::chrono::seconds kPublishScreenLimit{15};
inline constexpr std::chrono::seconds kPreviousCaptureWait{3};
inline constexpr std::chrono::milliseconds kPreviousCapturePoll{25};
inline constexpr std::chrono::milliseconds kFirstFrameTick{100};
inline constexpr std::chrono::seconds kFirstFrameDeadline{90};
inline constexpr std::chrono::seconds kObsFirstFrameDeadline{690};

// The screen share's members of a voice session's video state.
struct ShareState {
  core::AsyncMutex share_lock;
  std::mutex revision_lock;  // held by every change of `share_revision`
  std::atomic<std::uint64_t> share_revision{0};
  std::mutex capture_lock;
  ScreenCaptureStatePtr capture;  // guarded by capture_lock
  std::mutex publication_lock;
  std::optional<ScreenPublication> screen_publication;        // guarded by publication_lock
  std::optional<ScreenPublication> screen_audio_publication;  // guarded by publication_lock
  std::atomic<bool> closed{false};
  // Background tasks by key ("publisher-stats", "publisher-audio", ...): how to abort each.
  std::mutex task_lock;
  std::map<std::string, std::function<void()>> tasks;  // guarded by task_lock
};

// What a share start and stop need beside the state.
struct ShareEnvironment {
  core::Clock& clock;
  ScreenRoomPtr room;
  CapturerFactory capturers;
  // Where an "obs" share takes its picture; none fails such a share.
  ObsIngestPtr obs = nullptr;
};

// Stores a strictly newer revision (refused once closed); with
// `stop_previous` also stops the current share under the revision lock.
[[nodiscard]] bool accept_share_revision(ShareState& state, std::uint64_t revision, bool stop_previous);
// The voice session closing: every running start sees itself superseded.
void bump_share_revision(ShareState& state);
// Tasks "publisher-stats" and "publisher-audio" aborted, the sound track
// muted, the capture asked to stop and its preview emptied.
void stop_current_share(ShareState& state, ScreenRoom* room);
void abort_named_task(ShareState& state, const std::string& key);

// Sound, then video: each track taken out of the room within 5 s; a track
// that stays is put back (muted) and the answer is "screen track is still closing".
[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> unpublish_screen_tracks(
    ShareState& state, ScreenRoom& room, core::Clock& clock);

// Starts a share; success once the "screen" track is in the room.
[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> start_screen_share(
    ShareOptions options, std::shared_ptr<ShareState> state, ShareEnvironment env, std::uint64_t revision);

// Stops the share of `revision`; a stale stop does nothing. Error: "screen
// track is still closing" when a track could not be taken out of the room
// (the interface must not believe the share is gone while peers still see it).
[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> stop_screen_share(
    std::shared_ptr<ShareState> state, ShareEnvironment env, std::uint64_t revision);

} // namespace vorn::native_video
