// A cache file as found on disk: anything that loads must answer questions,
// hand out only safe selectors and write a cache that loads back to the same
// bytes. Inputs beginning with "P" are payloads given a sound header, so the
// index checks behind the hash are reached too (truncated tables, indices
// past what they index, texts past the pattern block). Read from memory and
// from a file, a cache must load the same.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

  // One file a process, removed when it ends.
  static const struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vorn-engine-cache-fuzz-" + std::to_string(getpid()) + ".bin");
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } scratch;
  const auto& path = scratch.path;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto from_file = cb::Engine::load_file(path);
  if (engine.has_value() != from_file.has_value()) std::abort();
  if (!engine) return 0;

  for (const auto* e : {&*engine, &*from_file}) {
    (void)e->check("https://ads.example.com/x.js", "https://site.example/", cb::RequestType::script);
    (void)e->check("https://track.example/collect", "https://www.site.example/", cb::RequestType::ping);
    (void)e->check("https://ads.example.com/", "https://site.example/", cb::RequestType::document);
    (void)e->check("https://re.example/Caf\xc3\xa9/1.gif", "https://site.example/", cb::RequestType::image);
    for (const auto& s : e->cosmetic("https://www.site.example/").hide_selectors)
      if (!cb::safe_selector(s)) std::abort();
  }
  const auto again = engine->serialize();
  if (from_file->serialize() != again) std::abort();
  const auto reloaded = cb::Engine::deserialize(again);
  if (!reloaded || reloaded->serialize() != again) std::abort();
  return 0;
}
