#pragma once

// The message a page's bridge posts for an invoke: {"cmd": name, "payload":
// value or "bytes": Base64, "headers": {name: text}}. Its payload may nest at
// most 128 levels; deeper input is refused while it is read.
//
// Thread-safety: free functions, any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/shell/ipc.h"
#include "vorn/shell/result.h"

namespace vorn::shell::detail {

struct ParsedMessage {
  std::string command;
  InvokeBody payload;
  std::map<std::string, std::string> headers;
};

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
