#include "vorn/shell/channel.h"

#include <charconv>
#include <string>

#include <vorn/core/base64.h>

#include "app_core.h"
#include "page_backlog.h"

namespace vorn::shell {

namespace {

constexpr std::string_view kChannelPrefix = "__VORN_CHANNEL__:";

} // namespace

Channel::Channel(App app, Webview webview, std::uint64_t id)
    : app_(std::move(app)), webview_(std::move(webview)), id_(id),
      page_load_(webview_.page_loads().value_or(0)),
      next_index_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      flow_(app_.core().backlog->open_flow(webview_.label())) {}

Result<Channel> Channel::from_value(const InvokeRequest& request, const nlohmann::json& value) {
  if (!value.is_string()) return make_error("The argument is not a channel");
  const auto& text = value.get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix)) return make_error("The argument is not a channel");
  std::string_view digits = std::string_view(text).substr(kChannelPrefix.size());
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return make_error("The argument is not a channel");
  }
  return Channel(request.app, request.webview, id);
}

Result<Channel> Channel::from_request(const InvokeRequest& request, std::string_view key) {
  const nlohmann::json* args = request.json();
  if (args == nullptr || !args->is_object()) return make_error("Missing channel argument " + std::string(key));
  auto it = args->find(key);
  if (it == args->end()) return make_error("Missing channel argument " + std::string(key));
  return from_value(request, *it);
}

Result<void> Channel::send(nlohmann::json message) const {
  std::uint64_t index = next_index_->fetch_add(1);
  return deliver(detail::to_script_literal(
      nlohmann::json{{"kind", "channel"}, {"id", id_}, {"index", index}, {"message", std::move(message)}}));
}

Result<void> Channel::send_bytes(Bytes message) const {
  std::uint64_t index = next_index_->fetch_add(1);
  return deliver(detail::to_script_literal(
      nlohmann::json{{"kind", "channel"}, {"id", id_}, {"index", index}, {"bytes", core::base64_encode(message)}}));
}

Result<void> Channel::send_json_text(std::string_view message_json) const {
  std::uint64_t index = next_index_->fetch_add(1);
  std::string envelope = R"({"kind":"channel","id":)" + std::to_string(id_) + R"(,"index":)" + std::to_string(index) +
                         R"(,"message":)";
  envelope.append(message_json);
  envelope.push_back('}');
  return deliver(std::move(envelope));
}

Result<void> Channel::deliver(std::string message_json) const {
  auto& core = app_.core();
  const auto load = webview_.page_loads();
  if (!load || *load != page_load_) return make_error("The page of the channel is gone");
  // Counted until the page has run it; a task the loop drops gives it back too.
  auto ticket = core.backlog->hold(flow_, message_json.size());
  core.post([webview = webview_, core = core.shared_from_this(), text = std::move(message_json),
             ticket = std::move(ticket)]() mutable {
    WebKitWebView* view = webview.native();
    if (view == nullptr) return;
    auto it = core->webviews.find(webview.label());
    if (it == core->webviews.end() || it->second->view != view) return;
    core->push_to_webview(*it->second, text, std::move(ticket));
    // The text is in the script now: its copy here goes with this task.
  });
  return {};
}

void Channel::when_room(std::function<void()> ready) const { flow_->backlog().when_room(flow_, std::move(ready)); }

} // namespace vorn::shell
