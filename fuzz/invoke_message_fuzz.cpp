// The invoke message a page posts, as the shell reads it. The shortcut for
// the page API's own form must give exactly what reading the whole message
// gives, and neither may fail in any other way than a refusal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "invoke_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::shell::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
