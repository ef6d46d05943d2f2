#include "desktop/clipboard_host.h"

#include <chrono>

namespace vorn {

namespace {

// How long a focus question may wait for a busy main thread before it reads
// as "not focused".
constexpr auto kFocusWait = std::chrono::milliseconds(1000);

class ShellClipboardHost final : public ClipboardHost {
 public:
  explicit ShellClipboardHost(std::shared_ptr<AppHandleSlot> app) : app_(std::move(app)) {}

  bool post(std::function<void()> job) override {
    auto app = app_of(app_);
    if (!app) return false;
    app->run_on_main_thread(std::move(job));
    return true;
  }

  bool focused(const std::string& label) override {
    auto app = app_of(app_);
    if (!app) return false;
    if (app->on_main_thread()) return focused_on_main(label);
    auto answer = app->run_on_main_thread_wait([this, label] { return focused_on_main(label); }, kFocusWait);
    return answer && *answer;
  }

  bool focused_on_main(const std::string& label) override {
    auto app = app_of(app_);
    if (!app) return false;
    auto window = app->window(label);
    if (!window) return false;
    auto focused = window->is_focused();
    return focused && *focused;
  }

 private:
  std::shared_ptr<AppHandleSlot> app_;
};

} // namespace

ClipboardHostPtr make_shell_clipboard_host(std::shared_ptr<AppHandleSlot> app) {
  return std::make_shared<ShellClipboardHost>(std::move(app));
}

bool is_chat_window_label(std::string_view label) {
  return label == "main" || label.starts_with("chat-popout-") || label.starts_with("dm-popout-");
}

} // namespace vorn
