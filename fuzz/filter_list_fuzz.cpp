// Filter-list text from the network: building must not fail on any rule, the
// engine's questions must answer, and its cache must load back to the same
// bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vorn/content_blocking/engine.h>

namespace cb = vorn::content_blocking;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto engine = cb::Engine::from_lists({text});
  (void)engine.check("https://ads.example.com/banner/ad.js?x=1", "https://www.news.example/", cb::RequestType::script);
  (void)engine.check("https://www.news.example/", "", cb::RequestType::document);
  for (const auto& s : engine.cosmetic("https://www.news.example/a").hide_selectors)
    if (!cb::safe_selector(s)) std::abort();
  const auto bytes = engine.serialize();
  const auto back = cb::Engine::deserialize(bytes);
  if (!back || back->serialize() != bytes) std::abort();
  return 0;
}
