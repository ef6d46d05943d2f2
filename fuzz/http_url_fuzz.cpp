// URL texts from pages, beacon documents and release documents: parsing,
// serialization and reference resolution. A serialized URL must parse back
// to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vorn/core/url.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\n');
  const auto url = vorn::core::parse_url(text.substr(0, split));
  if (!url) return 0;
  const auto again = vorn::core::parse_url(url->text());
  if (!again || again->text() != url->text()) std::abort();
  if (split != std::string_view::npos) {
    if (auto resolved = vorn::core::resolve_url(*url, text.substr(split + 1))) (void)resolved->text();
  }
  return 0;
}
