// Any text as a URL, alone and against a parsed base; the serialisation must
// parse back to itself. The form codec must round-trip its own output.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vorn/core/whatwg_url.h>

namespace whatwg = vorn::core::whatwg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\n');
  const auto url = whatwg::parse(text.substr(0, split));
  const auto pairs = whatwg::form_urlencoded_parse(text);
  if (whatwg::form_urlencoded_parse(whatwg::form_urlencoded_serialize(pairs)) != pairs) std::abort();
  if (!url) return 0;
  const auto again = whatwg::parse(url.value().href());
  if (!again || again.value().href() != url.value().href()) std::abort();
  if (split != std::string_view::npos) {
    if (auto resolved = whatwg::parse(text.substr(split + 1), &url.value())) (void)resolved.value().href();
  }
  return 0;
}
