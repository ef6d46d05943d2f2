// The invoke message a page posts, as the shell reads it. The shortcut for
// the page API's own form must give exactly what reading the whole message
// gives, and neither may fail in any other way than a refusal. Its framing
// behind the page load's token: the calls of a batch, joined again, are the
// text they came from, and a text without the token is nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "invoke_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::shell::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static const std::string token(32, 'a');
  if (!std::holds_alternative<WithoutToken>(read_invoke_frame(token, text)) && !text.starts_with(token)) std::abort();
  if (!std::holds_alternative<WithoutToken>(read_invoke_frame("", text))) std::abort();
  const std::string framed = token + std::string(text);
  const auto frame = read_invoke_frame(token, framed);
  if (const auto* batch = std::get_if<CallBatch>(&frame)) {
    std::string joined;
    for (const auto message : batch->messages) joined += "\n" + std::string(message);
    if (joined != text) std::abort();
  } else if (const auto* one = std::get_if<OneCall>(&frame)) {
    if (one->message != text) std::abort();
  } else if (!std::holds_alternative<AnswerWait>(frame)) {
    std::abort();
  }
  const auto full = parse_full_message(text);
  const auto plain = parse_plain_message(text);
  (void)parse_message(text);
  if (!plain) return 0;
  // What the shortcut reads, the whole read reads the same.
  if (!full) std::abort();
  if (full.value().command != plain->command || !same_payload(full.value().payload, plain->payload)) std::abort();
  if (!full.value().headers.empty()) std::abort();
  return 0;
}
