#pragma once

// The operations of shared media publishing on the one `MediaPublisher`:
// preparing the capture, publishing it, stopping, and the readings the
// status commands answer with. Errors are the texts the interface shows.
//
// Runs on the async runtime; every wait suspends the task. Time comes from
// an injected clock.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "media_publish/state.h"

namespace vorn::media_publish {

inline constexpr const char* kMediaLogTarget = "vorn_media";
inline constexpr std::string_view kUnknownMode = "Unknown media capture mode: ";
inline constexpr std::string_view kSessionChanged = "Media session changed";
inline constexpr std::string_view kPublisherNotStopped = "Media session changed; the current publisher was not stopped";
inline constexpr std::string_view kNothingToPlay = "Nothing to play: choose it again";
inline constexpr std::string_view kCaptureEnded = "capture-failed: the capture ended";
inline constexpr std::string_view kNoAppChosen = "capture-failed: no app was chosen";
inline constexpr std::string_view kCaptureDidNotStart = "capture-failed: the capture did not start";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kAudioBusy = "audio-busy";
inline constexpr std::string_view kVideoOwnedByMain = "video is owned by the main window";

inline constexpr std::chrono::seconds kConnectLimit{15};
inline constexpr std::chrono::seconds kPublishLimit{15};
inline constexpr std::chrono::seconds kCloseLimit{5};
inline constexpr std::chrono::seconds kFeedPushLimit{1};
inline constexpr std::chrono::seconds kCaptureStartLimit{4};
inline constexpr std::chrono::seconds kBusyWait{2};
inline constexpr std::chrono::milliseconds kBusyPoll{50};

using CaptureStarter = std::function<core::Expected<linux_share_audio::DesktopAudioHandle, std::string>(
    std::optional<std::string_view> target)>;

// What the operations run on.
struct PublishServices {
  core::Runtime* runtime = nullptr;
  core::ClockPtr clock;
  SharedMediaConnector connect;                    // our room client when empty
  CaptureStarter start_capture;                    // the desktop-audio capture when empty
  std::function<bool()> capture_running;           // the desktop-audio capture's flag when empty
  std::function<void(std::string_view)> breadcrumb;  // the breadcrumb file when empty
};

// Readings; they never take `op_lock`.
[[nodiscard]] std::optional<std::string> current_request_id(MediaPublisher& publisher);
[[nodiscard]] bool is_active(MediaPublisher& publisher);
[[nodiscard]] float publish_level(MediaPublisher& publisher);
[[nodiscard]] bool publish_failed(MediaPublisher& publisher);

[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> prepare_media_capture(
    MediaPublisher& publisher, PublishServices services, std::string mode, std::optional<std::string> audio_target,
    std::optional<std::string> request_id);

[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> start_media_publish(
    MediaPublisher& publisher, PublishServices services, std::string mode, std::string url, std::string token,
    std::optional<std::string> request_id);

// Stops whatever is published or prepared; the caller holds `op_lock`.
[[nodiscard]] boost::asio::awaitable<void> stop_publisher(MediaPublisher& publisher, core::Clock& clock);

// Stops the media of `request_id` (anything when absent). Error: "Media
// session changed; the current publisher was not stopped".
[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> stop_for_request(
    MediaPublisher& publisher, core::Clock& clock, std::optional<std::string> request_id);

// The main page loaded again: a warning and a breadcrumb when something was
// active, then the stop.
[[nodiscard]] boost::asio::awaitable<void> stop_on_main_page_reload(MediaPublisher& publisher, core::Clock& clock,
                                                                    const std::function<void(std::string_view)>& breadcrumb);

} // namespace vorn::media_publish
