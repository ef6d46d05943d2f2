#pragma once

// Opening links in the system browser. Only ordinary web addresses leave the
// application: http or https, a host that is not this machine's loopback, and
// a URL that parses cleanly without control characters or spaces. The link
// goes to the system opener (system_opener.h: xdg-open first, then the other
// candidates, run directly, never through a shell) on a thread of its own,
// without waiting; on Wayland it gets the compositor's activation token in
// XDG_ACTIVATION_TOKEN when one is granted.
//
// Thread-safety: any thread.

#include <string_view>

#include "vorn/shell/app.h"

namespace vorn {

inline constexpr const char* kSystemOpener = "xdg-open";

// True when `url` is an http(s) address of another machine that may be handed
// to the system browser.
[[nodiscard]] bool is_external_web_url(std::string_view url);

// Hands `url` to the system opener and returns true when it qualifies
// (is_external_web_url); false otherwise, with nothing started.
[[nodiscard]] bool should_open_externally(const shell::App& app, std::string_view url);

} // namespace vorn
