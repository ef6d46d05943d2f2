// Invokes from pages: the message a page's bridge posts, its checks, and its routing to
// the built-in event commands, a plugin or the application's handler.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <vorn/core/base64.h>
#include <spdlog/spdlog.h>

#include "app_core.h"
#include "reply_state.h"
#include "vorn/shell/event_name.h"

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

struct ParsedMessage {
  std::string command;
  InvokeBody payload;
  std::map<std::string, std::string> headers;
};

// How deep an invoke's payload may nest (the payload itself is level one): far
// beyond any command's arguments. Deeper input is refused while it is read, so
// it never becomes a value that a recursive copy or walk could overflow the
// main thread's stack with.
constexpr std::size_t kPayloadDepthLimit = 128;
// The message object wraps the payload.
constexpr std::size_t kMessageDepthLimit = kPayloadDepthLimit + 1;

constexpr std::string_view kCommandMember = "cmd";
constexpr std::string_view kPayloadMember = "payload";

// Builds the message value from the parser's events and stops at the first
// container past the depth limit, remembering which command and argument it
// was reading so the refusal can say so.
class BoundedMessageBuilder {
 public:
  explicit BoundedMessageBuilder(nlohmann::json& out) : dom_(out, /*allow_exceptions=*/false) {}
  // Reads the payload alone, as the member `payload` of the message of `command`.
  BoundedMessageBuilder(nlohmann::json& out, std::string command)
      : dom_(out, /*allow_exceptions=*/false), depth_(1), top_key_(kPayloadMember), command_(std::move(command)) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(std::int64_t value) { return dom_.number_integer(value); }
  bool number_unsigned(std::uint64_t value) { return dom_.number_unsigned(value); }
  bool number_float(double value, const std::string& token) { return dom_.number_float(value, token); }
  bool string(std::string& value) {
    if (depth_ == 1 && top_key_ == kCommandMember) command_ = value;
    return dom_.string(value);
  }
  bool binary(nlohmann::json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  bool key(std::string& name) {
    if (depth_ == 1) {
      top_key_ = name;
      argument_key_.reset();
    } else if (depth_ == 2 && top_key_ == kPayloadMember) {
      argument_key_ = name;
    }
    return dom_.key(name);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::json::exception& error) {
    syntax_error_ = error.what();
    return false;
  }

  [[nodiscard]] bool too_deep() const { return too_deep_; }
  [[nodiscard]] const std::optional<std::string>& syntax_error() const { return syntax_error_; }

  // The refusal of a message past the limit, worded as the argument binder words its own.
  [[nodiscard]] std::string too_deep_text() const {
    const std::string reason = "recursion limit exceeded";
    if (!command_) return "Invoke payload is nested too deeply: " + reason;
    if (!argument_key_) return "invalid args for command `" + *command_ + "`: " + reason;
    return "invalid args `" + *argument_key_ + "` for command `" + *command_ + "`: " + reason;
  }

 private:
  bool enter() {
    if (++depth_ <= kMessageDepthLimit) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
  std::size_t depth_ = 0;
  std::string top_key_;
  std::optional<std::string> command_;
  std::optional<std::string> argument_key_;
  bool too_deep_ = false;
  std::optional<std::string> syntax_error_;
};

// The message as the page API writes it for a call with a JSON payload and no
// headers, {"cmd":"<name>","payload":<value>}, with a plain ASCII name: the
// payload read on its own, which gives what reading the whole message gives.
// Nothing for any other text, or a payload that does not read cleanly: the
// whole message is read then, and its refusal worded as always.
std::optional<ParsedMessage> parse_plain_message(std::string_view text) {
  constexpr std::string_view head = "{\"cmd\":\"";
  constexpr std::string_view between = "\",\"payload\":";
  if (!text.starts_with(head) || !text.ends_with('}')) return std::nullopt;
  const std::size_t name_end = text.find('"', head.size());
  if (name_end == std::string_view::npos || name_end == head.size()) return std::nullopt;
  const std::string_view name = text.substr(head.size(), name_end - head.size());
  for (const char c : name) {
    if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
  }
  if (text.substr(name_end).substr(0, between.size()) != between) return std::nullopt;
  const std::size_t payload_start = name_end + between.size();
  if (payload_start >= text.size() - 1) return std::nullopt;
  const std::string_view payload = text.substr(payload_start, text.size() - 1 - payload_start);
  ParsedMessage parsed;
  parsed.command = std::string(name);
  nlohmann::json value;
  BoundedMessageBuilder builder(value, parsed.command);
  if (!nlohmann::json::sax_parse(payload, &builder) || builder.too_deep()) return std::nullopt;
  parsed.payload = std::move(value);
  return parsed;
}

Result<ParsedMessage> parse_message(std::string_view text) {
  if (auto plain = parse_plain_message(text)) return std::move(*plain);
  nlohmann::json message;
  {
    BoundedMessageBuilder builder(message);
    const bool parsed = nlohmann::json::sax_parse(text, &builder);
    if (builder.too_deep()) return make_error(builder.too_deep_text());
    if (!parsed) {
      return make_error("Invoke payload is not JSON: " + builder.syntax_error().value_or("unreadable"));
    }
  }
  if (!message.is_object()) return make_error("Invoke message must be a JSON object");
  ParsedMessage parsed;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return make_error("Invoke names no command");
  }
  parsed.command = cmd->get<std::string>();
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    auto decoded = bytes->is_string() ? core::base64_decode(bytes->get_ref<const std::string&>()) : std::nullopt;
    if (!decoded) return make_error("Invoke bytes are not valid Base64");
    parsed.payload = std::move(*decoded);
  } else if (auto payload = message.find("payload"); payload != message.end()) {
    parsed.payload = std::move(*payload);
  } else {
    parsed.payload = nlohmann::json::object();
  }
  if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (const auto& [key, value] : headers->items()) {
      if (value.is_string()) parsed.headers.emplace(key, value.get<std::string>());
    }
  }
  return parsed;
}

std::string not_found(const std::string& key) { return "Command " + key + " not found"; }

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

void AppCore::handle_ipc_message(const std::shared_ptr<WebviewRecord>& webview, std::string_view message,
                                 std::function<void(const std::string&)> answer) {
  const char* uri = webkit_web_view_get_uri(webview->view);
  std::string url = uri != nullptr ? uri : "";
  if (!is_local_url(url)) {
    // The bridge is only ever injected into the application's own pages; a message from
    // anywhere else is refused outright.
    spdlog::warn("Refused an invoke from a page outside the application's origin: {}", url);
    answer(answer_text(InvokeError{"Invoke refused: the page is not of the application's own origin"}));
    return;
  }
  auto parsed = parse_message(message);
  if (!parsed) {
    answer(answer_text(InvokeError{parsed.error()}));
    return;
  }

  // Answers may come from any thread; WebKit is answered on the main thread, at once
  // when the answer is given there.
  std::weak_ptr<AppCore> weak_core = weak_from_this();
  auto deliver = [weak_core, answer = std::move(answer)](InvokeResponse response) {
    auto core = weak_core.lock();
    if (!core) return;
    std::string text = answer_text(response);
    if (core->on_main_thread()) {
      answer(text);
      return;
    }
    core->post([answer, text = std::move(text)] { answer(text); });
  };
  Reply reply(std::make_shared<ReplyState>(parsed->command, std::move(deliver)));

  CommandCall call{
      InvokeRequest{handle(), Webview(webview), webview->window_label, webview->label, PageOrigin::local, url,
                    parsed->command, std::move(parsed->payload), std::move(parsed->headers)},
      reply,
      std::nullopt,
  };
  const std::string key = call.request.command;

  if (access) {
    auto admitted = access(AccessRequest{key, call.request.window_label, call.request.webview_label, PageOrigin::local, url});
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

} // namespace vorn::shell::detail
