#pragma once

// Window requests that must not run inside the caller: a close or destroy
// queued on the main loop, behind the work already queued, so that a command
// or a hook running now finishes first. The shell's own main-thread post runs
// a closure at once when called on the main thread, which these must not.
//
// Thread-safety: main thread (the handle is copied there and used there).

#include "vorn/shell/webview.h"

namespace vorn {

// The same request as the user closing the window: the window-event hook sees it.
void post_window_close(const shell::WebviewWindow& window);
// Destroys the window without asking the hook.
void post_window_destroy(const shell::WebviewWindow& window);

} // namespace vorn
