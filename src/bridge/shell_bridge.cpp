#include "bridge/shell_bridge.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app_context/asset_serving.h"
#include "bridge/managed_state.h"

namespace vorn {

namespace {

constexpr int kHttpServiceUnavailable = 503;

// Answers for the calling window of one invoke. The labels are fixed when the
// call is made; the managed state is looked up through the app handle, which
// any thread may do.
class ShellCallSite final : public CallSite {
 public:
  ShellCallSite(shell::App app, std::string window_label, bool qualifies)
      : app_(std::move(app)), window_label_(std::move(window_label)), qualifies_(qualifies) {}

  [[nodiscard]] bool calling_window_qualifies() const override { return qualifies_; }

  [[nodiscard]] bool has_managed_state(ManagedState state) const override {
    switch (state) {
      case ManagedState::native_voice_manager: return app_.try_state<NativeVoiceManager>() != nullptr;
      case ManagedState::media_publisher: return app_.try_state<MediaPublisher>() != nullptr;
      case ManagedState::obs_ingest: return app_.try_state<ObsIngest>() != nullptr;
      case ManagedState::native_denoise_manager: return app_.try_state<NativeDenoiseManager>() != nullptr;
      case ManagedState::pending_package: return app_.try_state<PendingPackage>() != nullptr;
    }
    return false;
  }

  [[nodiscard]] std::string window_label() const override { return window_label_; }

 private:
  shell::App app_;
  std::string window_label_;
  bool qualifies_;
};

// True when every webview of the window carries the window's own label (no
// child webview of another label sits in it). Main thread.
[[nodiscard]] bool window_qualifies(const shell::App& app, const std::string& window_label) {
  for (const auto& webview : app.webviews()) {
    if (webview.window_label() == window_label && webview.label() != window_label) return false;
  }
  return true;
}

[[nodiscard]] AccessEntry to_bridge_entry(const shell::AccessEntry& entry) {
  AccessEntry out;
  out.context = entry.context == shell::PageOrigin::local ? OriginContext::local : OriginContext::remote;
  out.remote_url_pattern = entry.remote_url_pattern;
  out.window_patterns = entry.windows;
  out.webview_patterns = entry.webviews;
  return out;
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
    std::vector<shell::AccessEntry> entries;
    entries.reserve(admitted->size());
    for (const auto& entry : *admitted) entries.push_back(to_shell_entry(entry));
    return entries;
  };
}

shell::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandDispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](shell::CommandCall call) {
    return dispatcher->dispatch(to_bridge_call(std::move(call)));
  };
}

shell::AccessEntry to_shell_entry(const AccessEntry& entry) {
  shell::AccessEntry out;
  out.context = entry.context == OriginContext::local ? shell::PageOrigin::local : shell::PageOrigin::remote;
  out.remote_url_pattern = entry.remote_url_pattern;
  out.windows = entry.window_patterns;
  out.webviews = entry.webview_patterns;
  return out;
}

CommandCall to_bridge_call(shell::CommandCall call) {
  auto& request = call.request;
  CommandRequest out;
  out.command = request.command;
  if (const auto* json = request.json()) {
    out.payload = *json;
  } else if (const auto* raw = request.raw()) {
    out.payload = RawBytes(raw->begin(), raw->end());
  }
  out.headers.assign(request.headers.begin(), request.headers.end());
  const bool qualifies = window_qualifies(request.app, request.window_label);
  out.site = std::make_shared<const ShellCallSite>(request.app, request.window_label, qualifies);

  std::optional<std::vector<AccessEntry>> grants;
  if (call.grants) {
    grants.emplace();
    for (const auto& entry : *call.grants) grants->push_back(to_bridge_entry(entry));
  }
  Reply reply([shell_reply = call.reply](CommandAnswer answer) { forward_answer(shell_reply, answer); });
  return CommandCall{std::move(out), std::move(reply), std::move(grants)};
}

} // namespace vorn
