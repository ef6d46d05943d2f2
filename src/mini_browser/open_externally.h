#pragma once

// Opening pop-up links in the system browser. Only ordinary web addresses
// leave the application: http or https, a host that is not this machine's
// loopback, and a URL that parses cleanly without control characters or
// spaces. The link goes to the application's one opener worker
// (opener_worker.h), which tries the desktop's programs in turn; the caller
// never waits for them.
//
// Thread-safety: any thread.

#include <string_view>

#include "vorn/shell/app.h"

namespace vorn {

// True when `url` is an http(s) address of another machine that may be handed
// to the system browser.
[[nodiscard]] bool is_external_web_url(std::string_view url);

// Hands `url` to the opener worker and returns true when it qualifies
// (is_external_web_url) and the worker took it; false otherwise, with nothing
// started.
[[nodiscard]] bool should_open_externally(const shell::App& app, std::string_view url);

} // namespace vorn
