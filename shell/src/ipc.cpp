// Invokes from pages: the message the page API posts, its checks (the page's origin,
// the page load's token), and its routing to the built-in event commands, a plugin
// or the application's handler; and the bridge registering each page load's token.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/base64.h>
#include <spdlog/spdlog.h>

#include "app_core.h"
#include "invoke_message.h"
#include "reply_state.h"
#include "vorn/core/hex.h"
#include "vorn/shell/event_name.h"
#include "vorn/shell/page_api.h"

namespace vorn::shell::detail {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kEventPlugin = "event";

// The one-member answer objects, written around their member's own text: the
// same bytes a dump of the whole object gives, without copying the value into
// it first.
std::string answer_text(const InvokeResponse& response) {
  const auto dumped = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // Written around the text, so its members keep their order.
  if (const auto* text = std::get_if<JsonText>(&response)) return "{\"value\":" + text->text + "}";
  if (const auto* value = std::get_if<nlohmann::json>(&response)) return "{\"value\":" + dumped(*value) + "}";
  // Base64 needs no escape.
  if (const auto* bytes = std::get_if<Bytes>(&response)) return "{\"bytes\":\"" + core::base64_encode(*bytes) + "\"}";
  return "{\"error\":" + dumped(std::get<InvokeError>(response).message) + "}";
}

std::string not_found(const std::string& key) { return "Command " + key + " not found"; }

constexpr std::string_view kForeignPage = "Invoke refused: the page is not of the application's own origin";
constexpr std::string_view kNoToken = "Invoke refused: the message does not come from the application's page API";

// Sends an answer text to the page. Main thread.
void return_answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* result = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

// Sends an answer text to the page and lets go of the references held for it. Main thread.
void send_answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  return_answer(reply, context, text);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

// The reply of one page invoke: holds WebKit's reply and its script context
// until the answer is sent, which happens on the main thread (at once when the
// answer is given there).
class PageReplyState final : public ReplyState {
 public:
  PageReplyState(std::string command, std::weak_ptr<AppCore> core, WebKitScriptMessageReply* reply,
                 JSCContext* context)
      : ReplyState(std::move(command)), core_(std::move(core)), reply_(reply), context_(context) {
    webkit_script_message_reply_ref(reply_);
    g_object_ref(context_);
  }
  ~PageReplyState() override { answer_if_unanswered(); }

 private:
  void deliver(InvokeResponse response) override {
    std::string text = answer_text(response);
    auto core = core_.lock();
    if (!core) return;  // the application is gone, and WebKit with it
    if (core->on_main_thread()) {
      send_answer(reply_, context_, text);
      return;
    }
    core->post([reply = reply_, context = context_, text = std::move(text)] { send_answer(reply, context, text); });
  }

  std::weak_ptr<AppCore> core_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Calls that travelled in one message. Those answered while the message is
// handled go back in its reply; each of the others gets a wait number there,
// which the page then asks for on its own. Main thread.
struct InvokeBatch {
  std::vector<std::optional<std::string>> answers;  // by call, until the reply
  std::vector<std::uint64_t> waits;                 // by call, after the reply
  bool replied = false;
};

// An answer of a call that is being waited for by number: to the page's request
// for it when that came first, else kept for it. Main thread.
void answer_wait(WebviewRecord& webview, std::uint64_t number, std::string text) {
  auto wait = webview.waits.find(number);
  if (wait == webview.waits.end()) return;
  if (wait->second.request.held()) {
    wait->second.request.answer_text(text);
    webview.waits.erase(wait);
    return;
  }
  wait->second.answer = std::move(text);
}

// Wait numbers are never used twice in a webview, and a new page load drops the
// waits of the one before: an answer for a page that has gone finds no wait.
void answer_batch_call(const std::weak_ptr<WebviewRecord>& weak, InvokeBatch& batch, std::size_t index,
                       std::string text) {
  if (!batch.replied) {
    batch.answers[index] = std::move(text);
    return;
  }
  if (auto webview = weak.lock()) answer_wait(*webview, batch.waits[index], std::move(text));
}

// The reply of one call of a batch.
class BatchReplyState final : public ReplyState {
 public:
  BatchReplyState(std::string command, std::weak_ptr<AppCore> core, std::weak_ptr<WebviewRecord> webview,
                  std::shared_ptr<InvokeBatch> batch, std::size_t index)
      : ReplyState(std::move(command)),
        core_(std::move(core)),
        webview_(std::move(webview)),
        batch_(std::move(batch)),
        index_(index) {}
  ~BatchReplyState() override { answer_if_unanswered(); }

 private:
  void deliver(InvokeResponse response) override {
    std::string text = answer_text(response);
    auto core = core_.lock();
    if (!core) return;
    if (core->on_main_thread()) {
      answer_batch_call(webview_, *batch_, index_, std::move(text));
      return;
    }
    // The batch and the webview's record are only ever touched on the main thread.
    core->post([webview = webview_, batch = batch_, index = index_, text = std::move(text)]() mutable {
      answer_batch_call(webview, *batch, index, std::move(text));
    });
  }

  std::weak_ptr<AppCore> core_;
  std::weak_ptr<WebviewRecord> webview_;
  std::shared_ptr<InvokeBatch> batch_;
  std::size_t index_;
};

// The shell's own "event" plugin: page emits.
bool handle_event_command(AppCore& core, std::string_view command, CommandCall& call) {
  const nlohmann::json* args = call.request.json();
  if (command == "listen" || command == "unlisten") {
    // Listeners live in the page; the host keeps nothing for them.
    (void)call.reply.ok(nullptr);
    return true;
  }
  if (command != "emit" && command != "emit_to") return false;
  if (args == nullptr || !args->is_object() || !args->contains("event") || !(*args)["event"].is_string()) {
    (void)call.reply.error("Missing event name");
    return true;
  }
  Event event{(*args)["event"].get<std::string>(), args->value("payload", nlohmann::json()), call.request.webview_label};
  if (auto valid = check_event_name(event.name); !valid) {
    (void)call.reply.error(valid.error());
    return true;
  }
  std::optional<std::string> target;
  if (command == "emit_to") {
    if (!args->contains("target") || !(*args)["target"].is_string()) {
      (void)call.reply.error("Missing emit target label");
      return true;
    }
    target = (*args)["target"].get<std::string>();
  }
  core.deliver_event(std::move(target), event);
  (void)call.reply.ok(nullptr);
  return true;
}

} // namespace

void HeldReply::answer_text(const std::string& text) {
  if (reply_ == nullptr) return;
  return_answer(reply_, context_, text);
  reset();
}

void AppCore::handle_ipc_message(const std::shared_ptr<WebviewRecord>& webview, std::string_view message,
                                 WebKitScriptMessageReply* webkit_reply, JSCContext* context) {
  const char* uri = webkit_web_view_get_uri(webview->view);
  std::string url = uri != nullptr ? uri : "";
  // Answered at once, while WebKit still holds the reply for this message.
  const auto refuse = [&](std::string text) {
    return_answer(webkit_reply, context, answer_text(InvokeError{std::move(text)}));
  };
  if (!is_local_url(url)) {
    // The page API is only ever injected into the application's own pages; a message from
    // anywhere else is refused outright.
    spdlog::warn("Refused an invoke from a page outside the application's origin: {}", url);
    refuse(std::string(kForeignPage));
    return;
  }
  // Any frame of the page can post to the handler; only the page API holds the token.
  const InvokeFrame frame = read_invoke_frame(webview->invoke_token, message);
  if (std::holds_alternative<WithoutToken>(frame)) {
    spdlog::warn("Refused an invoke without this page load's token");
    refuse(std::string(kNoToken));
    return;
  }
  if (const auto* batch = std::get_if<CallBatch>(&frame)) {
    handle_invoke_batch(webview, std::move(url), batch->messages, webkit_reply, context);
    return;
  }
  if (const auto* wait = std::get_if<AnswerWait>(&frame)) {
    handle_wait(*webview, wait->number, webkit_reply, context);
    return;
  }
  auto parsed = parse_message(std::get<OneCall>(frame).message);
  if (!parsed) {
    refuse(parsed.error());
    return;
  }
  Reply reply(std::make_shared<PageReplyState>(parsed->command, weak_from_this(), webkit_reply, context));
  route_call(webview, std::move(url), std::move(*parsed), std::move(reply));
}

void AppCore::handle_invoke_batch(const std::shared_ptr<WebviewRecord>& webview, std::string url,
                                  const std::vector<std::string_view>& parts, WebKitScriptMessageReply* webkit_reply,
                                  JSCContext* context) {
  auto batch = std::make_shared<InvokeBatch>();
  batch->answers.resize(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto parsed = parse_message(parts[i]);
    if (!parsed) {
      batch->answers[i] = answer_text(InvokeError{parsed.error()});
      continue;
    }
    Reply reply(std::make_shared<BatchReplyState>(parsed->command, weak_from_this(), webview, batch, i));
    route_call(webview, url, std::move(*parsed), std::move(reply));
  }
  // The calls answered by now go back at once; the others by their wait numbers.
  std::vector<std::string> texts;
  texts.reserve(parts.size());
  batch->waits.resize(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (batch->answers[i]) {
      texts.push_back(std::move(*batch->answers[i]));
      continue;
    }
    const std::uint64_t number = ++webview->last_wait;
    batch->waits[i] = number;
    webview->waits[number];
    texts.push_back(std::string(kWaitMark) + std::to_string(number));
  }
  batch->replied = true;
  batch->answers.clear();
  std::vector<const char*> strings;
  strings.reserve(texts.size() + 1);
  for (const auto& text : texts) strings.push_back(text.c_str());
  strings.push_back(nullptr);
  JSCValue* result = jsc_value_new_array_from_strv(context, strings.data());
  webkit_script_message_reply_return_value(webkit_reply, result);
  g_object_unref(result);
}

void AppCore::handle_wait(WebviewRecord& webview, std::optional<std::uint64_t> number,
                          WebKitScriptMessageReply* webkit_reply, JSCContext* context) {
  auto wait = number ? webview.waits.find(*number) : webview.waits.end();
  if (wait == webview.waits.end() || wait->second.request.held()) {
    return_answer(webkit_reply, context, answer_text(InvokeError{"Invoke refused: no call waits under that number"}));
    return;
  }
  if (wait->second.answer) {
    return_answer(webkit_reply, context, *wait->second.answer);
    webview.waits.erase(wait);
    return;
  }
  wait->second.request.hold(webkit_reply, context);
}

void AppCore::route_call(const std::shared_ptr<WebviewRecord>& webview, std::string url, ParsedMessage parsed,
                         Reply reply) {
  CommandCall call{
      InvokeRequest{handle(), Webview(webview), webview->window_label, webview->label, PageOrigin::local,
                    std::move(url), std::move(parsed.command), std::move(parsed.payload), std::move(parsed.headers),
                    std::move(parsed.repeated_members)},
      reply,
      std::nullopt,
  };
  const std::string key = call.request.command;  // the call is handed on below

  if (access) {
    auto admitted =
        access(AccessRequest{key, call.request.window_label, call.request.webview_label, PageOrigin::local, call.request.url});
    if (!admitted) {
      (void)reply.error(admitted.error());
      return;
    }
    call.grants = std::move(*admitted);
  }

  if (key.starts_with(kPluginPrefix)) {
    std::string_view rest = std::string_view(key).substr(kPluginPrefix.size());
    auto bar = rest.find('|');
    bool handled = false;
    if (bar != std::string_view::npos) {
      std::string_view plugin_name = rest.substr(0, bar);
      std::string_view command = rest.substr(bar + 1);
      if (plugin_name == kEventPlugin) {
        handled = handle_event_command(*this, command, call);
      } else {
        for (auto& plugin : plugins) {
          if (plugin.name == plugin_name && plugin.invoke) {
            handled = plugin.invoke(command, std::move(call));
            break;
          }
        }
      }
    }
    if (!handled) (void)reply.error(not_found(key));
    return;
  }

  bool handled = invoke ? invoke(std::move(call)) : false;
  if (!handled) (void)reply.error(not_found(key));
}

void AppCore::register_invoke_token(WebviewRecord& webview, std::string_view token, WebKitScriptMessageReply* reply,
                                    JSCContext* context) const {
  const auto answer = [&](const InvokeResponse& response) { return_answer(reply, context, answer_text(response)); };
  const char* uri = webkit_web_view_get_uri(webview.view);
  if (uri == nullptr || !is_local_url(uri)) return answer(InvokeError{std::string(kForeignPage)});
  const bool well_formed = token.size() == kInvokeTokenLength &&
                           std::ranges::all_of(token, [](char c) { return core::lower_hex_digit_value(c) >= 0; });
  if (!well_formed) return answer(InvokeError{"Invoke token must be 32 lower-case hexadecimal digits"});
  // Replaces the token of the page load before: that page is gone, and so are its waits.
  webview.invoke_token = token;
  webview.waits.clear();
  answer(nlohmann::json(nullptr));
}

} // namespace vorn::shell::detail
