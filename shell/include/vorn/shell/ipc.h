#pragma once

// One invoke of a page: the request the host receives and the reply that carries exactly
// one answer back to the calling page.
//
// Threads: a request is built on the main thread and may then move to any thread. A
// Reply may be answered from any thread; the answer is delivered on the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/shell/access.h"
#include "vorn/shell/app.h"
#include "vorn/shell/result.h"
#include "vorn/shell/webview.h"

namespace vorn::shell {

using Bytes = std::vector<std::uint8_t>;

// A payload or an answer: a JSON value or raw bytes.
using InvokeBody = std::variant<nlohmann::json, Bytes>;

struct InvokeError {
  std::string message;
  friend bool operator==(const InvokeError&, const InvokeError&) = default;
};

// A JSON value already written out, as the page receives it: object members keep the
// order of the text (the JSON value type orders them by key).
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

// What reaches the page: a JSON value (or its text), raw bytes, or an error text.
using InvokeResponse = std::variant<nlohmann::json, Bytes, InvokeError, JsonText>;

namespace detail {
struct ReplyState;
} // namespace detail

// The answer channel of one invoke. Copies share one answer: the first ok/bytes/error
// call answers the page, every later call returns an error and changes nothing. When the
// last copy goes away unanswered, the page gets "Command <name> ended without an answer".
class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::ReplyState> state);

  Result<void> ok(nlohmann::json value) const;
  // `text` must be one valid JSON value; the caller vouches for it.
  Result<void> ok_text(std::string text) const;
  Result<void> bytes(Bytes value) const;
  Result<void> error(std::string message) const;
  Result<void> respond(InvokeResponse response) const;

  [[nodiscard]] bool answered() const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

struct InvokeRequest {
  App app;              // managed state, windows, events
  Webview webview;      // the calling webview
  std::string window_label;
  std::string webview_label;
  PageOrigin origin = PageOrigin::remote;
  std::string url;      // the page URL when the invoke arrived
  std::string command;  // "name" or "plugin:<plugin>|<command>"
  InvokeBody payload = nlohmann::json::object();
  std::map<std::string, std::string> headers;
  // By argument key: the first member name given twice in one object inside
  // that argument's value. The payload keeps the later value, as JSON readers
  // do; a command whose records refuse a repeated member reads it here.
  std::map<std::string, std::string> repeated_members;

  // The JSON payload, or null when the payload is raw bytes.
  [[nodiscard]] const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&payload); }
  [[nodiscard]] const Bytes* raw() const { return std::get_if<Bytes>(&payload); }
};

// One invoke as the shell hands it to the application's invoke handler.
struct CommandCall {
  InvokeRequest request;
  Reply reply;
  std::optional<std::vector<AccessEntry>> grants;
};

} // namespace vorn::shell
