/*
 * Queues window closes and destroys as one-shot callbacks on the GLib main loop. Both public
 * functions share one helper and differ only in a flag; the queued request holds its own copy of
 * the window handle.
 */
#include "media_windows/window_posts.h"

#include <glib.h>

namespace vorn {

namespace {

struct PendingRequest {
  shell::WebviewWindow window;
  bool destroy = false;
};

void post(const shell::WebviewWindow& window, bool destroy) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* pending = static_cast<PendingRequest*>(data);
        (void)(pending->destroy ? pending->window.destroy() : pending->window.close());
        // Removing the source also runs the destroy notify, which frees the request.
        return G_SOURCE_REMOVE;
      },
      new PendingRequest{window, destroy}, [](gpointer data) { delete static_cast<PendingRequest*>(data); });
}

} // namespace

void post_window_close(const shell::WebviewWindow& window) { post(window, false); }
void post_window_destroy(const shell::WebviewWindow& window) { post(window, true); }

} // namespace vorn
