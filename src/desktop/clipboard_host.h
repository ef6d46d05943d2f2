#pragma once

// What the clipboard commands need of the window shell: the GTK main thread,
// where every clipboard call happens, and the focus of the calling window.
// The commands run on the async runtime and reach the main thread only
// through `post`, waiting for one-shot replies on their injected clock.
//
// Thread-safety: `post` and `focused` from any thread; `focused_on_main` on the
// GTK main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/command_tasks.h"

namespace vorn {

class ClipboardHost {
 public:
  virtual ~ClipboardHost() = default;
  // Hands the job to the GTK main thread; false when it cannot be handed over.
  // A job that is dropped unrun is destroyed, which closes its replies.
  [[nodiscard]] virtual bool post(std::function<void()> job) = 0;
  // Whether the window is focused, asked from any thread; failures read false.
  [[nodiscard]] virtual bool focused(const std::string& label) = 0;
  // The same on the main thread.
  [[nodiscard]] virtual bool focused_on_main(const std::string& label) = 0;
};
using ClipboardHostPtr = std::shared_ptr<ClipboardHost>;

// The host of the running application (through the slot).
[[nodiscard]] ClipboardHostPtr make_shell_clipboard_host(std::shared_ptr<AppHandleSlot> app);

// Chat windows: "main", "chat-popout-…" and "dm-popout-…".
[[nodiscard]] bool is_chat_window_label(std::string_view label);

} // namespace vorn
