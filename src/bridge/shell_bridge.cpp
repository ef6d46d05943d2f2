#include "bridge/shell_bridge.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app_context/asset_serving.h"
#include "vorn/shell/channel.h"

namespace vorn {

namespace {

constexpr int kHttpServiceUnavailable = 503;

// Answers for the calling window of one invoke. The labels are fixed when the
// call is made; the managed state is looked up through the app handle, which
// any thread may do.
class ShellEventChannel final : public EventChannel {
 public:
  ShellEventChannel(shell::Channel channel, shell::Webview webview, std::optional<std::uint64_t> page_loads)
      : channel_(std::move(channel)), webview_(std::move(webview)), page_loads_(page_loads) {}
  [[nodiscard]] std::uint64_t id() const override { return channel_.id(); }
  bool send(std::string_view message_json) override { return channel_.send_json_text(message_json).ok(); }
  void when_room(std::function<void()> ready) override { channel_.when_room(std::move(ready)); }
  [[nodiscard]] bool page_current() const override {
    return page_loads_.has_value() && webview_.page_loads() == page_loads_;
  }

 private:
  shell::Channel channel_;
  shell::Webview webview_;
  std::optional<std::uint64_t> page_loads_;  // when the invoke arrived
};

class ShellCallSite final : public CallSite {
 public:
  // Made on the main thread as the invoke arrives, which is where page loads
  // are counted too.
  ShellCallSite(shell::App app, shell::Webview webview, std::string window_label, bool qualifies,
                ManagedStateProbe probe)
      : app_(std::move(app)), webview_(std::move(webview)), window_label_(std::move(window_label)),
        qualifies_(qualifies), probe_(std::move(probe)), page_loads_(webview_.page_loads()) {}

  [[nodiscard]] bool calling_window_qualifies() const override { return qualifies_; }

  [[nodiscard]] bool has_managed_state(ManagedState state) const override {
    return probe_ && probe_(app_, state);
  }

  [[nodiscard]] std::string window_label() const override { return window_label_; }

  [[nodiscard]] std::shared_ptr<EventChannel> channel(const nlohmann::json& value) const override {
    const shell::InvokeRequest request{app_, webview_};
    auto channel = shell::Channel::from_value(request, value);
    if (!channel.ok()) return nullptr;
    return std::make_shared<ShellEventChannel>(std::move(channel).value(), webview_, page_loads_);
  }

 private:
  shell::App app_;
  shell::Webview webview_;
  std::string window_label_;
  bool qualifies_;
  ManagedStateProbe probe_;
  std::optional<std::uint64_t> page_loads_;
};

// True when every webview of the window carries the window's own label (no
// child webview of another label sits in it). Main thread.
[[nodiscard]] bool window_qualifies(const shell::App& app, const std::string& window_label) {
  for (const auto& webview : app.webviews()) {
    if (webview.window_label() == window_label && webview.label() != window_label) return false;
  }
  return true;
}

void forward_answer(const shell::Reply& reply, const CommandAnswer& answer) {
  switch (answer.form()) {
    case CommandAnswer::Form::json:
      // Written by the JSON writer itself, so it goes on as text: re-reading it
      // into a value would cost a parse and sort the members of its objects.
      (void)reply.ok_text(answer.text());
      return;
    case CommandAnswer::Form::bytes:
      (void)reply.bytes(answer.body());
      return;
    case CommandAnswer::Form::error:
      (void)reply.error(answer.text());
      return;
  }
}

[[nodiscard]] shell::AssetResponse unavailable() {
  const std::string text = "The application is still starting";
  return shell::AssetResponse{kHttpServiceUnavailable,
                              {{"Content-Type", "text/plain"}},
                              std::vector<std::uint8_t>(text.begin(), text.end())};
}

} // namespace

shell::AssetHandler make_app_asset_handler(std::shared_ptr<const BuiltContext> built) {
  return [built = std::move(built)](const shell::AssetRequest& request) {
    if (!built->context || !built->context->assets) return unavailable();
    const auto& context = *built->context;
    auto served = serve_app_asset(*context.assets, context.config.app.security.content_security_policy,
                                  request.url_tail);
    return shell::AssetResponse{served.status, std::move(served.headers), std::move(served.body)};
  };
}

shell::AccessCheck make_access_check(std::shared_ptr<const BuiltContext> built) {
  return [built = std::move(built)](
             const shell::AccessRequest& request) -> shell::Result<std::vector<shell::AccessEntry>> {
    if (!built->access) return shell::make_error(not_allowed_text(request.key));
    const CallerOrigin origin{request.origin == shell::PageOrigin::remote, request.url};
    auto admitted = built->access->check(request.key, request.window_label, request.webview_label, origin);
    if (!admitted) return shell::make_error(admitted.error());
    return std::move(admitted).value();
  };
}

shell::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandDispatcher> dispatcher,
                                        ManagedStateProbe probe) {
  return [dispatcher = std::move(dispatcher), probe = std::move(probe)](shell::CommandCall call) {
    return dispatcher->dispatch(to_bridge_call(std::move(call), probe));
  };
}

CommandCall to_bridge_call(shell::CommandCall call, const ManagedStateProbe& probe) {
  auto& request = call.request;
  CommandRequest out;
  out.command = std::move(request.command);
  // Moved, never copied: a value a page sent is not walked again here.
  out.payload = std::move(request.payload);
  out.headers = std::move(request.headers);
  out.repeated_members = std::move(request.repeated_members);
  const bool qualifies = window_qualifies(request.app, request.window_label);
  out.site = std::make_shared<const ShellCallSite>(request.app, request.webview, request.window_label, qualifies,
                                                      probe);
  Reply reply([shell_reply = call.reply](CommandAnswer answer) { forward_answer(shell_reply, answer); });
  return CommandCall{std::move(out), std::move(reply), std::move(call.grants)};
}

} // namespace vorn
