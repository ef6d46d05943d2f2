#pragma once

// Opening links in the system browser. Only ordinary web addresses leave the
// application: http or https, a host that is not this machine's loopback, and
// a URL that parses cleanly without control characters or spaces. The browser
// is started as `xdg-open <url>`, found on PATH and run directly (never
// through a shell), without waiting for it; on Wayland it gets the
// compositor's activation token in XDG_ACTIVATION_TOKEN when one is granted.
//
// Thread-safety: any thread.

#include <string_view>

#include "vorn/shell/app.h"

namespace vorn {

inline constexpr const char* kSystemOpener = "xdg-open";

// True when `url` is an http(s) address of another machine that may be handed
// to the system browser.
[[nodiscard]] bool is_external_web_url(std::string_view url);

// Opens `url` in the system browser and returns true when it qualifies
// (is_external_web_url) and the opener could be started; false otherwise,
// with nothing started.
[[nodiscard]] bool should_open_externally(const shell::App& app, std::string_view url);

} // namespace vorn
