#pragma once

// The message the page API posts for an invoke: this page load's token, then
// one call's {"cmd": name, "payload": value or "bytes": Base64, "headers":
// {name: text}}, several such calls each after a line end, or "#<number>" to
// ask for the answer of a call that waits. A payload may nest at most 128
// levels; deeper input is refused while it is read.
//
// Thread-safety: free functions, any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/shell/ipc.h"
#include "vorn/shell/result.h"

namespace vorn::shell::detail {

struct ParsedMessage {
  std::string command;
  InvokeBody payload;
  std::map<std::string, std::string> headers;
  // See InvokeRequest::repeated_members.
  std::map<std::string, std::string> repeated_members;
};

// What a posted text asks for, once its token is checked against the page
// load's (`registered`; empty before the bridge registered one, which no text
// matches). The token is compared without an early exit, so the time taken
// tells nothing of how much of a guess was right.
struct WithoutToken {};
struct OneCall {
  std::string_view message;
};
struct CallBatch {
  std::vector<std::string_view> messages;
};
struct AnswerWait {
  std::optional<std::uint64_t> number;  // none when the text after "#" is no number
};
using InvokeFrame = std::variant<WithoutToken, OneCall, CallBatch, AnswerWait>;
[[nodiscard]] InvokeFrame read_invoke_frame(std::string_view registered, std::string_view text);

// The message, or the refusal worded for the page.
[[nodiscard]] Result<ParsedMessage> parse_message(std::string_view text);

// The two ways parse_message reads: the whole message; and the form the page
// API writes for a JSON payload without headers, {"cmd":"<name>","payload":
// <value>} with a plain ASCII name, whose payload alone is read. The second
// gives what the first gives, or nothing (then the first decides).
[[nodiscard]] Result<ParsedMessage> parse_full_message(std::string_view text);
[[nodiscard]] std::optional<ParsedMessage> parse_plain_message(std::string_view text);

// Equal payloads of the same kinds all the way down, member order included: an
// unsigned 5 and a signed 5 compare equal as JSON, but commands read them apart.
[[nodiscard]] bool same_payload(const InvokeBody& a, const InvokeBody& b);

} // namespace vorn::shell::detail
