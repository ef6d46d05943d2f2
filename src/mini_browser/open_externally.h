#pragma once

// Opening pop-up links in the system browser. Only ordinary web addresses
// leave the application: http or https, a host that is not this machine's
// loopback, and a URL that parses cleanly without control characters or
// spaces. The link goes to the application's one opener worker
// (opener_worker.h), which tries the desktop's programs in turn; the caller
// never waits for them.
//
// Thread-safety: any thread.

#include <mutex>
#include <optional>
#include <string_view>

#include "vorn/core/clock.h"
#include "vorn/shell/app.h"

namespace vorn {

// At most one pop-up a second goes to the browser, so that a page opening
// windows in a loop cannot flood the desktop with browser windows.
class PopupThrottle {
 public:
  explicit PopupThrottle(const core::Clock& clock) : clock_(clock) {}
  // True, noting now as the last pop-up, unless the last one was less than a
  // whole second ago; then false, and the noted time stays.
  [[nodiscard]] bool pass();

 private:
  const core::Clock& clock_;
  std::mutex mutex_;
  std::optional<core::Clock::time_point> last_popup_open_;  // guarded by mutex_
};

// The process's one throttle, on the steady clock.
[[nodiscard]] PopupThrottle& process_popup_throttle();

// True when `url` is an http(s) address of another machine that may be handed
// to the system browser.
[[nodiscard]] bool is_external_web_url(std::string_view url);

// Hands `url` to the opener worker and returns true when it qualifies
// (is_external_web_url), the process's throttle lets it pass and the worker
// took it; false otherwise, with nothing started.
[[nodiscard]] bool should_open_externally(const shell::App& app, std::string_view url);

} // namespace vorn
