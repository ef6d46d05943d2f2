#pragma once

// The theater and picture-in-picture viewer windows that the main page opens
// with window.open of its own pop-out pages, the page's control of the
// picture-in-picture viewer, and closing every pop-out window at once.
//
// One viewer at a time: a request while either viewer is open is refused, as
// is any page that is not the application's own pop-out page. While a
// picture-in-picture viewer is open, the process-wide viewer slot holds its
// state; the viewer's close request or destruction marks it closing, and its
// destruction empties the slot when the slot still holds it.
//
// Thread-safety: `open_theater_window` and `run_pip_control` run on the main
// thread; `current_pip_viewer`, `is_current_pip_viewer`, `control_stream_pip`
// and `close_popout_windows` on any thread (`control_stream_pip` blocks for up
// to six seconds, so never on the main thread).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kTheaterViewerLabel = "theater-popout-viewer";
inline constexpr std::string_view kStreamPipViewerLabel = "stream-pip-viewer";
inline constexpr std::string_view kTheaterRefused = "Theater pop-out refused";
inline constexpr std::string_view kTheaterRefusedNotOwnPage =
    "Theater pop-out refused: not the app's own pop-out page";
inline constexpr std::string_view kTheaterRefusedAlreadyOpen = "a pop-out window is already open";

inline constexpr std::string_view kOnlyMainControlsViewer = "Only the main window can control the viewer";
inline constexpr std::string_view kInvalidPipAction = "Invalid PiP action";
inline constexpr std::string_view kViewerClosed = "Viewer is closed";
inline constexpr std::string_view kViewerClosing = "Viewer is closing";
inline constexpr std::string_view kAutomaticPipUnavailable = "Automatic PiP is unavailable";
inline constexpr std::string_view kPipControlTimedOut = "PiP control timed out";
inline constexpr std::string_view kPipControlCancelled = "PiP control cancelled";
inline constexpr std::string_view kPipWindowDidNotClose = "PiP window did not close";
inline constexpr std::string_view kInvalidViewerOpacity = "Invalid viewer opacity";
inline constexpr std::string_view kViewerOverlaysUnavailable = "Viewer overlays are unavailable on this platform";

// The viewer label for a URL of the main window's origin (`owner_url`, its
// address: same scheme, host and port, no user information) whose path is
// exactly one of the two pop-out pages; none otherwise.
[[nodiscard]] std::optional<std::string_view> viewer_label_for(std::string_view url, std::string_view owner_url);

// Whether a viewer whose frame's top-left corner is (x, y) and whose frame is
// `width` wide can be seen: some monitor overlaps its horizontal extent by at
// least 100 pixels while its top edge lies inside that monitor and at least 40
// pixels above the monitor's bottom (physical pixels). Otherwise it is centered.
[[nodiscard]] bool viewer_on_screen(int x, int y, unsigned width, const std::vector<shell::ScreenArea>& monitors);

// Creates the viewer for `request` (related to its opener, which loads the URL
// into it) and answers create; answers deny, with a warning record, when
// there is no main window or it has no address, for a page that is not the
// application's own pop-out page, while a viewer is open, or when the window
// cannot be made. A viewer that opens where no monitor shows it is centered. A picture-in-picture viewer gets a
// fresh state in the viewer slot.
[[nodiscard]] shell::NewWindowResponse open_theater_window(const shell::App& app,
                                                           const shell::NewWindowRequest& request);

// The record of one open picture-in-picture viewer. Its mutex is never held
// together with the viewer slot's.
struct PipViewerState {
  std::mutex mutex;
  bool automatic = false;  // the automatic mode last asked for (guarded by mutex)
  bool closing = false;    // a close was asked for, or the window is gone (guarded by mutex)
};
using PipViewerRef = std::shared_ptr<PipViewerState>;

// The state in the viewer slot, or null while no picture-in-picture viewer is open.
[[nodiscard]] PipViewerRef current_pip_viewer();
[[nodiscard]] bool is_current_pip_viewer(const PipViewerRef& state);

// One action for the main thread. `answer` is called at most once, with
// nothing for success or the error text; `still_waiting` tells whether the
// command still waits for it.
struct PipControlRequest {
  std::string action;
  bool close = false;
  PipViewerRef state;
  std::function<void(std::optional<std::string>)> answer;
  std::function<bool()> still_waiting;
};
void run_pip_control(const shell::App& app, PipControlRequest request);

// The page's control of the picture-in-picture viewer ("drag", "close",
// "show", "follow" or "probe-follow") from the window labelled `caller`.
// Success is the JSON `false` the page expects.
[[nodiscard]] core::Expected<bool, std::string> control_stream_pip(const shell::App& app, std::string_view caller,
                                                                   std::string_view action);

// Checks the caller and the opacity; on this platform the overlay never applies.
[[nodiscard]] core::Expected<bool, std::string> set_theater_overlay(std::string_view caller, double opacity);

// Destroys the picture-in-picture viewer and asks every other pop-out window
// (labels beginning "dm-popout-", "portal-popout-", "chat-popout-" or
// "theater-popout-") to close. Failed requests are dropped.
void close_popout_windows(const shell::App& app);

} // namespace vorn
