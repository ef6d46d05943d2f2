// A cache file as found on disk: anything that loads must answer questions
// and write a cache that loads back to the same bytes. Inputs beginning with
// "P" are payloads given a sound header, so the index checks behind the hash
// are reached too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <vorn/content_blocking/engine.h>

namespace cb = vorn::content_blocking;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string sealed;
  if (bytes.starts_with('P')) {
    sealed = cb::seal_cache_payload(bytes.substr(1));
    bytes = sealed;
  }
  const auto engine = cb::Engine::deserialize(bytes);
  if (!engine) return 0;
  (void)engine->check("https://ads.example.com/x.js", "https://site.example/", cb::RequestType::script);
  (void)engine->cosmetic("https://site.example/");
  const auto again = engine->serialize();
  const auto reloaded = cb::Engine::deserialize(again);
  if (!reloaded || reloaded->serialize() != again) std::abort();
  return 0;
}
