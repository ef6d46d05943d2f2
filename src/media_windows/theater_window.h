#pragma once

// The theater and picture-in-picture viewer windows that the main page opens
// with window.open of its own pop-out pages. One viewer at a time: a request
// while either viewer is open is refused, as is any page that is not the
// application's own pop-out page.
//
// Thread-safety: main thread (called from the new-window hook).

#include <optional>
#include <string_view>

#include "vorn/shell/app.h"

namespace vorn {

inline constexpr std::string_view kTheaterViewerLabel = "theater-popout-viewer";
inline constexpr std::string_view kStreamPipViewerLabel = "stream-pip-viewer";
inline constexpr std::string_view kTheaterRefusedNotOwnPage =
    "Theater pop-out refused: not the app's own pop-out page";
inline constexpr std::string_view kTheaterRefusedAlreadyOpen = "a pop-out window is already open";

// The viewer label for a URL of the application's own origin whose path is
// exactly one of the two pop-out pages; none otherwise.
[[nodiscard]] std::optional<std::string_view> viewer_label_for(std::string_view url);

// Creates the viewer for `request` (related to its opener, which loads the URL
// into it) and answers create; answers deny, with a warning record, for a
// page that is not the application's own pop-out page, while a viewer is
// open, or when the window cannot be made.
[[nodiscard]] shell::NewWindowResponse open_theater_window(const shell::App& app,
                                                           const shell::NewWindowRequest& request);

} // namespace vorn
